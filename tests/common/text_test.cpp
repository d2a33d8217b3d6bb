#include "common/text.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace mirvek {
namespace {

TEST(Trim, RemovesEveryWhiteSpaceCodePointAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"  abc \t\r\n", "abc"},
           {"\xC2\xA0"
            "12,50"
            "\xE2\x80\x83",
            "12,50"},                               // NBSP, EM SPACE
           {"\xE3\x80\x80x y\xE2\x80\xA8", "x y"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR
           {"\xC2\x85"
            "a"
            "\x0B\x0C",
            "a"},  // NEL, VT, FF
           {"\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a"},  // ZERO WIDTH SPACE is not White_Space
           {"", ""},
           {" \t ", ""},
           {"\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are not trimmed
       }) {
    EXPECT_EQ(trim(c.in), c.out) << c.in;
  }
}

TEST(Trim, KnowsExactlyTwentyFiveCodePoints) {
  int count = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) count += is_white_space(cp) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(ToLower, UsesFullMappingWhateverTheProcessLocale) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"VERSAMENTO", "versamento"},
           {"\xC3\x89"
            "RogAZIONE",
            "\xC3\xA9"
            "rogazione"},                             // É
           {"\xC4\xB0", "i\xCC\x87"},                 // İ -> i + combining dot (full mapping)
           {"I", "i"},                                // root locale: no Turkish dotless i
           {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
           {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret capital outside the BMP
       }) {
    EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace mirvek
