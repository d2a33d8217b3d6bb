/*
 * Pins the text forms of times: instant_text (RFC 3339 in UTC), business_date_text, hour_key_text,
 * local_time_text, civil_text and local_rfc3339. Year rules are checked from below year 0 to past
 * the int range. It also tests the parsing helpers read_fraction_digits and read_offset, including
 * where they stop and what they leave untouched on failure.
 */
#include "common/instant_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/local_zone.h"
#include "common/time.h"

namespace mirvek {
namespace {

// Builds an Instant from UTC calendar fields.
Instant utc(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
            std::uint32_t ns = 0) {
  return utc_instant(LocalDateTime{y, mo, d, h, mi, s, ns});
}

TEST(InstantText, UtcWithFractionOnlyWhenNeeded) {
  struct Case {
    Instant at;
    std::string_view text;
    std::string_view date;
  };
  // The fraction appears only when non-zero, in groups of 3, 6 or 9 digits: 500000000 ns is
  // ".500", 123456000 is ".123456" and 1 is ".000000001". Years are padded to four digits, and
  // 10000 uses five.
  for (const auto& c : std::initializer_list<Case>{
           {Instant{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01"},
           {utc(2024, 5, 1, 8, 15), "2024-05-01T08:15:00+00:00", "2024-05-01"},
           {utc(2024, 5, 1, 8, 15, 0, 500000000), "2024-05-01T08:15:00.500+00:00", "2024-05-01"},
           {utc(2024, 5, 1, 8, 15, 0, 123456000), "2024-05-01T08:15:00.123456+00:00", "2024-05-01"},
           {utc(2024, 5, 1, 8, 15, 0, 1), "2024-05-01T08:15:00.000000001+00:00", "2024-05-01"},
           {utc(9, 1, 2, 3, 4, 5), "0009-01-02T03:04:05+00:00", "0009-01-02"},
           {utc(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59+00:00", "9999-12-31"},
           {utc(1969, 12, 31, 23, 59, 59, 250000000), "1969-12-31T23:59:59.250+00:00", "1969-12-31"},
           {utc(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00+00:00", "0000-01-01"},
           {utc(10000, 1, 1, 0, 0, 1), "10000-01-01T00:00:01+00:00", "10000-01-01"},
           {utc(2024, 5, 1, 23, 59, 59), "2024-05-01T23:59:59+00:00", "2024-05-01"},
           {utc(2024, 5, 2, 0, 0, 0), "2024-05-02T00:00:00+00:00", "2024-05-02"},
       }) {
    EXPECT_EQ(instant_text(c.at), c.text);
    EXPECT_EQ(business_date_text(c.at), c.date);
  }
}

// The hour key goes into every Connector snapshot's id and the local time into every application
// log line and simulator movement: their forms are pinned here, edges of the calendar included
// (a year before 0000 counts its sign in the four places).
TEST(InstantText, HourKeyAndLocalTimeKeepTheirForms) {
  struct Case {
    Instant at;
    std::string_view hour_key;
    std::string_view local_time;  // of `at` in UTC
  };
  // The hour key stops after the hour and its colon, so 09:59:59.999999999 still keys as "09:".
  // Instant{-1, 0} is the last second of 1969.
  for (const auto& c : std::initializer_list<Case>{
           {utc(2024, 5, 1, 8, 15), "2024-05-01T08:", "2024-05-01 08:15:00"},
           {utc(2024, 5, 1, 9, 59, 59, 999999999), "2024-05-01T09:", "2024-05-01 09:59:59"},
           {utc(2024, 5, 1, 10, 0, 0), "2024-05-01T10:", "2024-05-01 10:00:00"},
           {utc(2024, 2, 29, 23, 30, 1), "2024-02-29T23:", "2024-02-29 23:30:01"},
           {Instant{0, 0}, "1970-01-01T00:", "1970-01-01 00:00:00"},
           {Instant{-1, 0}, "1969-12-31T23:", "1969-12-31 23:59:59"},
           {utc(9, 1, 2, 3, 4, 5), "0009-01-02T03:", "0009-01-02 03:04:05"},
           {utc(0, 1, 1, 0, 0, 0), "0000-01-01T00:", "0000-01-01 00:00:00"},
           {utc(-1, 12, 31, 5, 6, 7), "-001-12-31T05:", "-001-12-31 05:06:07"},
           {utc(-12345, 1, 2, 3, 4, 5), "-12345-01-02T03:", "-12345-01-02 03:04:05"},
           {utc(9999, 12, 31, 23, 59, 59), "9999-12-31T23:", "9999-12-31 23:59:59"},
           {utc(10000, 1, 1, 0, 0, 1), "10000-01-01T00:", "10000-01-01 00:00:01"},
       }) {
    EXPECT_EQ(hour_key_text(c.at), c.hour_key) << c.at.secs;
    EXPECT_EQ(local_time_text(utc_civil(c.at)), c.local_time) << c.at.secs;
  }
}

// Every writer of a date text writes the year by one rule, inside four-digit years and outside them,
// up to years past the range of an int (a file's time may lie there).
TEST(InstantText, EveryWriterWritesTheYearByOneRule) {
  const auto utc_zone = LocalZone::fixed(0);
  struct Case {
    std::int64_t year;
    std::string_view text;
  };
  // Negative years take the sign as one of the four places, so -1 is "-001"; years past four
  // digits or past the int32 range are written in full.
  for (const auto& c : std::initializer_list<Case>{{-2147483649, "-2147483649"},
                                                   {-12345, "-12345"},
                                                   {-5, "-005"},
                                                   {-1, "-001"},
                                                   {0, "0000"},
                                                   {9, "0009"},
                                                   {2024, "2024"},
                                                   {9999, "9999"},
                                                   {10000, "10000"},
                                                   {2147483647, "2147483647"},
                                                   {2147483648, "2147483648"}}) {
    const Instant at = utc(c.year, 3, 4, 5, 6, 7);
    const std::string date = fmt::format("{}-03-04", c.text);
    EXPECT_EQ(business_date_text(at), date) << c.year;
    EXPECT_EQ(std::string_view(instant_text(at)), date + "T05:06:07+00:00") << c.year;
    // With a fixed zero offset the local form equals the UTC form, "+00:00" included.
    EXPECT_EQ(local_rfc3339(at, *utc_zone), date + "T05:06:07+00:00") << c.year;
    EXPECT_EQ(civil_text("%Y-%m-%d", utc_civil(at)), date) << c.year;
    EXPECT_EQ(local_time_text(utc_civil(at)), date + " 05:06:07") << c.year;
  }
}

TEST(InstantText, FractionAndOffsetReaders) {
  struct Fraction {
    std::string_view text;
    std::optional<std::uint32_t> nanos;  // nullopt: no fraction here
    std::size_t end;
  };
  // Digits from i are scaled to nanoseconds, so "5" gives 500000000, and reading stops at the
  // first non-digit. With no digit the call returns false and leaves both nanos and i untouched.
  for (const auto& c : std::initializer_list<Fraction>{
           {"5", 500000000, 1},
           {"123+", 123000000, 3},
           {"000000001Z", 1, 9},
           {"1234567891234", 123456789, 13},  // the digits past nine are read and dropped
           {"", std::nullopt, 0},
           {"Z", std::nullopt, 0},
       }) {
    std::size_t i = 0;
    std::uint32_t nanos = 7;
    EXPECT_EQ(read_fraction_digits(c.text, i, nanos), c.nanos.has_value()) << c.text;
    EXPECT_EQ(nanos, c.nanos.value_or(7)) << c.text;
    EXPECT_EQ(i, c.end) << c.text;
  }
  struct Offset {
    std::string_view text;
    std::optional<std::int32_t> secs;
  };
  // An offset needs a sign, a two-digit hour below 24, a colon and a two-digit minute below 60.
  // "-03:30" is -(3·3600 + 30·60) = -12600. On success i moves past the six characters; on failure
  // i and secs are left untouched.
  for (const auto& c : std::initializer_list<Offset>{
           {"+00:00", 0},
           {"-03:30", -12600},
           {"+23:59x", 86340},
           {"+24:00", std::nullopt},
           {"+05:60", std::nullopt},
           {"+0530", std::nullopt},
           {"+05:3", std::nullopt},
           {"05:30", std::nullopt},
           {"Z", std::nullopt},
       }) {
    std::size_t i = 0;
    std::int32_t secs = 7;
    EXPECT_EQ(read_offset(c.text, i, secs), c.secs.has_value()) << c.text;
    EXPECT_EQ(secs, c.secs.value_or(7)) << c.text;
    EXPECT_EQ(i, c.secs ? 6u : 0u) << c.text;
  }
}

}  // namespace
}  // namespace mirvek
