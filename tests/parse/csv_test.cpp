/*
 * Tests two helpers. split_csv_line cuts one line into trimmed fields on a delimiter given as a
 * code point, with double quotes grouping text. detect_delimiter either returns the delimiter that
 * a recognised setting names, or counts candidates in the first line of the text. Each test is a
 * table of cases run through one EXPECT_EQ, which prints the input when it fails.
 */
#include "parse/csv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mirvek::parse {
namespace {

using Strings = std::vector<std::string>;

// A double quote switches quoting on or off and is itself dropped, so a doubled quote adds
// nothing: "x""y" reads as xy. An unclosed quote runs to the end of the line. A trailing delimiter
// adds one empty field, and an empty line is one empty field. A multi-byte delimiter such as
// U+00A6 works, and non-breaking spaces are trimmed like spaces. Bytes that are not valid UTF-8
// pass through unchanged. The last two cases put quotes and delimiters on both sides of 16-byte
// offsets.
TEST(SplitCsvLine, QuotesToggleAndFieldsAreTrimmed) {
  struct Case {
    std::string_view line;
    char32_t delimiter;
    Strings fields;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"(a;"b;c";d)", U';', {"a", "b;c", "d"}},
           {"a;b;", U';', {"a", "b", ""}},
           {R"("x""y")", U';', {"xy"}},
           {"", U';', {""}},
           {";;", U';', {"", "", ""}},
           {R"( " padded " ; b )", U';', {"padded", "b"}},
           {R"(a;"open;rest;of)", U';', {"a", "open;rest;of"}},
           {"2024-05-01 10:15:00;DEPOSIT;120,00", U',', {"2024-05-01 10:15:00;DEPOSIT;120", "00"}},
           {"a\tb\t c", U'\t', {"a", "b", "c"}},
           {"\xC2\xA0"
            "caf\xC3\xA9\xC2\xA6"
            "b\xC2\xA0",
            U'\u00A6',
            {"caf\xC3\xA9", "b"}},
           {"x\xff;y", U';', {"x\xff", "y"}},
           // Several quoted fields in one line, each pieced on its own.
           {R"("a";"b c";"d""e";f;" g ")", U';', {"a", "b c", "de", "f", "g"}},
           {"\"a\xC2\xA6\"\xC2\xA6\"b\"\xC2\xA6 c", U'\u00A6', {"a\xC2\xA6", "b", "c"}},
           // Quotes and delimiters on either side of sixteen-byte boundaries.
           {R"(abcdefghijklmnopqrst;"uv;wxyzabcdefghijklmnop";q)",
            U';',
            {"abcdefghijklmnopqrst", "uv;wxyzabcdefghijklmnop", "q"}},
           {"0123456789abcde;0123456789abcdef;0123456789abcdefg;",
            U';',
            {"0123456789abcde", "0123456789abcdef", "0123456789abcdefg", ""}},
       }) {
    EXPECT_EQ(split_csv_line(c.line, c.delimiter), c.fields) << c.line;
  }
}

// The recognised settings are ",", ";", "|", the two characters \t, and lower-case "tab". "TAB", a
// literal tab character and unknown words all fall back to counting. Ties go to ',' over ';', '|'
// over tab, and tab over ';'. With no candidate, or when the first line is empty or blank, the
// result is ';'. A comma with a digit on both sides is not counted, so "1,2,3" gives ';'. ",5 5,
// a,b" still gives ',' because commas at the ends of numbers count.
TEST(DetectDelimiter, FixedSettingsAndFirstLineCounts) {
  struct Case {
    std::string_view text;
    std::string_view setting;
    char delimiter;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a;b;c", ",", ','},
           {"a,b,c", ";", ';'},
           {"a,b", "|", '|'},
           {"a,b", "\\t", '\t'},
           {"a,b", "tab", '\t'},
           {"a,b,c", "TAB", ','},
           {"a|b|c", "\t", '|'},
           {"a,b;c,d", "auto", ','},
           {"a;b,c", "auto", ','},
           {"a\tb|c", "auto", '|'},
           {"a;b\tc", "auto", '\t'},
           {"plain words", "auto", ';'},
           {"", "auto", ';'},
           {"\na,b,c\n", "auto", ';'},
           {"  \r\na,b,c", "auto", ';'},
           {"a|b|c\r\nx;y;z;w;v", "auto", '|'},
           {"a;b;c;d\n,,,,,,", "whatever", ';'},
           {"\"a;b;c\",d", "auto", ';'},  // quotes are not considered
           // A comma between two digits is a decimal comma, not a delimiter.
           {"21/08/2024 02:42:49 Prelievo EUR 707,21 operatore=Giulia", "auto", ';'},
           {"2024-05-01 10:00:00;Versamento contanti 10,50", "auto", ';'},
           {"Versamento 10,50\tresto 0,50", "auto", '\t'},
           {"1,2,3", "auto", ';'},
           {",5 5, a,b", "auto", ','},           // a comma at either end of a number still counts
           {"Data,Importo\n1,50", "auto", ','},  // the header line decides
           {"10,50", ",", ','},                  // a fixed setting is never second-guessed
       }) {
    // The text and the setting are both printed so that a failing case can be found.
    EXPECT_EQ(detect_delimiter(c.text, c.setting), c.delimiter) << "'" << c.text << "' / " << c.setting;
  }
}

}  // namespace
}  // namespace mirvek::parse
