#include "parse/amounts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace mirvek::parse {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseAmountCents, WorkedExamplesWithDecimalAfterOneOrTwoDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> cents;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"12,50", 1250},
           {"1.234,56", 123456},
           {"1,234.56", 123456},
           {"1.234.56", 123456},
           {"1.234", 123400},
           {"1,234", 123400},
           {"1,5", 150},  // one digit after a lone mark is a decimal, not 15 euro
           {"12.5", 1250},
           {"0,07", 7},
           {",50", 50},
           {"5,", 500},
           {"12,3456", 12345600},  // four digits after: grouping
           {"12.345,678", 1234567},
           {"1.999,995", 199999},  // third decimal cut, not rounded
           {"\xE2\x82\xAC 35,50", 3550},
           {"EUR -5,00", -500},
           {"(5,00)", -500},
           {"( 12,00 )", -1200},
           {"(-3)", -300},
           {"5-", 500},
           // A trailing "-" leaves one or two decimals decimal.
           {"1,5-", 150},
           {"12,5-", 1250},
           {"12,50-", 1250},
           {"12.50-", 1250},
           {"1,5--", 150},
           {"\xE2\x82\xAC 20,5 -", 2050},
           {"-1,5-", -150},  // the leading "-" alone makes it negative
           {"(1,5-)", -150},
           {"1.234-", 123400},  // three digits after: still grouping
           {"1,234-", 123400},
           {"12,345-", 1234500},
           {"5,-", 500},  // no digit after the mark: grouping
           {"1\xC2\xA0"
            "234,56",
            123456},  // non-breaking space as grouping
           {"  7  ", 700},
           {"2024-05-01", 2024050100},
           {"99999999999999999999999", kMax},
           {"-99999999999999999999999", -kMax},
           {"92233720368547758,07", kMax},
           {"1234567890123,45", 123456789012345},    // thirteen whole digits
           {"12345678901234,56", 1234567890123456},  // fourteen
           {"0000000000000001234567,8", 123456780},  // leading zeros carry no weight
           {"abc", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {".", std::nullopt},
           {",-", std::nullopt},
           {"()", std::nullopt},
       }) {
    EXPECT_EQ(parse_amount_cents(c.text), c.cents) << c.text;
  }
}

TEST(ParseAmountCents, VeryLongDigitRunSaturates) {
  EXPECT_EQ(parse_amount_cents(std::string(5000, '9')), kMax);
  EXPECT_EQ(parse_amount_cents("(" + std::string(400, '1') + ",50)"), -kMax);
}

TEST(FieldAmounts, DatesAndTimesAreNeverMoney) {
  struct Case {
    std::vector<std::string> fields;
    std::vector<std::int64_t> amounts;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{"2024-05-01 10:15", "DEPOSIT", "120,00"}, {12000}},
           {{"2024-05-01", "01-05-2024", "5,00"}, {500}},
           {{"\"2024-05-01\"", "3"}, {300}},
           {{"\" 01-05-2024\"", "4"}, {400}},  // white space inside the quotes
           {{"01/05/2024", "10:15", "x", "7"}, {700}},
           {{"0,00", "abc", "-2,50"}, {0, -250}},
           {{"2024-05-01-7"}, {20240501700}},
           // A bare dotted date is a date, whatever its padding; only real days count.
           {{"01.05.2024", "DEPOSIT"}, {}},
           {{"1.5.2024", "9"}, {900}},
           {{" 29.02.2024 ", "9"}, {900}},
           {{"31.12.0000", "9"}, {900}},
           {{"29.02.2023"}, {2902202300}},  // no such day: an amount as before
           {{"32.01.2024"}, {3201202400}},
           {{"01.13.2024"}, {113202400}},
           {{"01.05.24"}, {10524}},  // two-digit year: not this notation
           {{"01.05.20245"}, {1052024500}},
           {{"001.05.2024"}, {105202400}},
           {{"20,5-", "1,5-"}, {2050, 150}},
           {{}, {}},
       }) {
    EXPECT_EQ(field_amounts(c.fields), c.amounts) << (c.fields.empty() ? "" : c.fields.front());
  }
}

TEST(ExtractTotals, PicksRunsByPositionAndFallsBackToTheSum) {
  struct Case {
    std::string_view reply;
    std::size_t t, r, s;
    std::optional<Totals> totals;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"#0#125000#95000#30000#", 1, 2, 3, Totals{125000, 95000, 30000}},
           {"#0#125000#95000#30000#", 0, 2, 3, Totals{125000, 95000, 30000}},
           {"#0#125000#95000#30000#", 5, 6, 7, Totals{0, 0, 0}},
           {"#ER:CLAIM#", 1, 2, 3, std::nullopt},
           {"#-5#--5#12-3#-#7#", 0, 1, 2, Totals{-5, 7, 0}},
           {"#9223372036854775808#1#2#", 0, 0, 1, Totals{1, 1, 2}},
           {"#0#9223372036854775807#1#", 0, 1, 2,
            Totals{std::numeric_limits<std::int64_t>::min(), kMax, 1}},  // two's-complement sum
           {"", 0, 1, 2, std::nullopt},
       }) {
    EXPECT_EQ(extract_totals(c.reply, c.t, c.r, c.s), c.totals) << c.reply << " " << c.t;
  }
}

}  // namespace
}  // namespace mirvek::parse
