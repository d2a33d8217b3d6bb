#include "logs/text_decode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mirvek::logs {
namespace {

TEST(DecodeText, Utf8KeptLatin1FallbackAndForcedUtf8) {
  struct Case {
    std::string_view bytes;
    std::string_view encoding;
    std::string_view text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"\xE8", "auto", "\xC3\xA8"},
           {"\xE8", "UTF-8", "\xEF\xBF\xBD"},
           {"\xE8", "utf8", "\xC3\xA8"},
           {"\xE8", "latin1", "\xC3\xA8"},
           {"caff\xC3\xA8", "auto", "caff\xC3\xA8"},
           {"caff\xC3\xA8 \x80", "auto", "caff\xC3\x83\xC2\xA8 \xC2\x80"},  // one bad byte: the line Latin-1
           // Each line on its own: a Latin-1 line or a line cut inside a character leaves the
           // UTF-8 lines around it as they are.
           {"caff\xC3\xA8\ncitt\xE8\r\nNiccol\xC3\xB2\n", "auto",
            "caff\xC3\xA8\ncitt\xC3\xA8\r\nNiccol\xC3\xB2\n"},
           {"Niccol\xC3\xB2\nNiccol\xC3", "auto", "Niccol\xC3\xB2\nNiccol\xC3\x83"},
           {"Niccol\xC3\xB2\nNiccol\xC3", "utf-8", "Niccol\xC3\xB2\nNiccol\xEF\xBF\xBD"},
           {"a\x80z", "Utf-8", "a\xEF\xBF\xBDz"},
           {"\xEF\xBB\xBF"
            "Data;Importo",
            "auto", "Data;Importo"},
           {"\xEF\xBB\xBF"
            "Data;Importo",
            "utf-8", "Data;Importo"},
           {"\xEF\xBB\xBF"
            "caff\xE8",
            "auto", "caff\xC3\xA8"},
           {"x\xEF\xBB\xBF", "auto", "x\xEF\xBB\xBF"},  // only a leading mark is dropped
           {"", "auto", ""},
       }) {
    EXPECT_EQ(decode_text(c.bytes, c.encoding), c.text) << c.encoding;
  }
}

// A file opening on a UTF-16 or UTF-32 byte-order mark is decoded as the mark says under every
// setting; a broken unit becomes U+FFFD and never fails the read.
TEST(DecodeText, Utf16AndUtf32ByTheirMark) {
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    std::string_view bytes;
    std::string_view text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"LE",
            "\xFF\xFE"
            "a\0\xE8\0"sv,
            "a\xC3\xA8"},
           {"BE",
            "\xFE\xFF"
            "\0a\0\xE8"sv,
            "a\xC3\xA8"},
           {"UTF-32 LE",
            "\xFF\xFE\0\0"
            "a\0\0\0\x1E\xD1\x01\0"sv,
            "a\xF0\x9D\x84\x9E"},
           {"a surrogate pair",
            "\xFF\xFE"
            "\x34\xD8\x1E\xDD"sv,
            "\xF0\x9D\x84\x9E"},
           {"a pair in BE",
            "\xFE\xFF"
            "\xD8\x34\xDD\x1E"sv,
            "\xF0\x9D\x84\x9E"},
           {"a first half alone",
            "\xFF\xFE"
            "\x34\xD8"
            "a\0"sv,
            "\xEF\xBF\xBD"
            "a"},
           {"a second half alone",
            "\xFF\xFE"
            "\x1E\xDD"
            "a\0"sv,
            "\xEF\xBF\xBD"
            "a"},
           {"a first half at the end",
            "\xFF\xFE"
            "a\0\x34\xD8"sv,
            "a\xEF\xBF\xBD"},
           {"half a unit at the end",
            "\xFF\xFE"
            "a\0b"sv,
            "a\xEF\xBF\xBD"},
           {"beyond U+10FFFF",
            "\xFF\xFE\0\0"
            "\0\0\x11\0"sv,
            "\xEF\xBF\xBD"},
           {"a surrogate in UTF-32",
            "\xFF\xFE\0\0"
            "\x00\xD8\0\0"sv,
            "\xEF\xBF\xBD"},
           {"CRLF kept for the line cutter",
            "\xFF\xFE"
            "a\0\r\0\n\0b\0"sv,
            "a\r\nb"},
           {"the mark alone", "\xFF\xFE"sv, ""},
           {"a byte 0A in other characters",
            "\xFF\xFE"
            "\x0A\x01\x05\x0A"sv,
            "\xC4\x8A\xE0\xA8\x85"},
           {"a mark later on is a character",
            "\xFF\xFE"
            "\xFF\xFE"sv,
            "\xEF\xBB\xBF"},
           {"FF alone is no mark", "\xFF"sv, "\xC3\xBF"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_text(c.bytes, "auto"), c.text);
    EXPECT_EQ(decode_text(c.bytes, "UTF-8"),
              c.what == std::string_view("FF alone is no mark") ? "\xEF\xBF\xBD" : c.text);
  }
}

// In raw UTF-16 and UTF-32 bytes a line feed is a whole unit: a byte 0A inside another character
// (U+010A, U+0A05, U+0A00) is none.
TEST(LineFeedUnits, OnlyWholeLineFeedUnitsEndLines) {
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    TextUnits units;
    std::string_view bytes;
    std::size_t through;  // bytes up to and through the last line feed
    std::uint64_t feeds;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"bytes", TextUnits::bytes, "a\nb\n\x0A"sv, 5, 3},
           {"LE", TextUnits::utf16le, "a\0\n\0\x0A\x01\x05\x0A"sv, 4, 1},
           {"LE, a feed cut short", TextUnits::utf16le, "a\0\n\0b\0\n"sv, 4, 1},
           {"BE", TextUnits::utf16be, "\0a\0\n\x0A\0\x01\x0A"sv, 4, 1},
           {"UTF-32 LE", TextUnits::utf32le, "\n\0\0\0\x0A\x0A\0\0\n\0\0"sv, 4, 1},
           {"none", TextUnits::utf16le, "\x0A\x0A"sv, 0, 0},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(through_last_line_feed(c.bytes, c.units), c.through);
    EXPECT_EQ(count_line_feeds(c.bytes, c.units), c.feeds);
  }
}

// A file's first bytes read up to a bound lose the character the bound cut: half a unit, or the
// first half of a surrogate pair whose second half lies past the bound.
TEST(CutTail, TheCharacterTheBoundCutIsDropped) {
  using namespace std::string_view_literals;
  struct Case {
    TextUnits units;
    std::string_view bytes;
    std::size_t cut;
  };
  for (const auto& c : std::initializer_list<Case>{
           {TextUnits::bytes, "ab\xC3"sv, 1},
           {TextUnits::bytes, "ab\xC3\xA8"sv, 0},
           {TextUnits::utf16le,
            "\xFF\xFE"
            "a\0b"sv,
            1},
           {TextUnits::utf16le,
            "\xFF\xFE"
            "a\0\x34\xD8"sv,
            2},
           {TextUnits::utf16le,
            "\xFF\xFE"
            "a\0\x34\xD8\x1E"sv,
            3},
           {TextUnits::utf16le,
            "\xFF\xFE"
            "\x34\xD8\x1E\xDD"sv,
            0},
           {TextUnits::utf16be,
            "\xFE\xFF"
            "\xD8\x34"sv,
            2},
           {TextUnits::utf32le,
            "\xFF\xFE\0\0"
            "a\0\0"sv,
            3},
       }) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(cut_tail_length(c.bytes, c.units), c.cut);
  }
}

}  // namespace
}  // namespace mirvek::logs
