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

// A little-endian UTF-16 or UTF-32 file (by its mark) finishes each line feed with NUL bytes: at
// the file's end they are dropped, and nothing else is.
TEST(LineFeedPadding, OnlyTheNulBytesOfALastLittleEndianLineFeedAreDropped) {
  using namespace std::string_view_literals;
  EXPECT_EQ(line_feed_padding("\xFF\xFE"
                              "a\0"sv),
            1u);
  EXPECT_EQ(line_feed_padding("\xFF\xFE\0\0"
                              "a\0\0\0"sv),
            3u);
  EXPECT_EQ(line_feed_padding("\xFE\xFF\0a"sv), 0u);
  EXPECT_EQ(line_feed_padding("\xEF\xBB\xBF"
                              "a"sv),
            0u);
  EXPECT_EQ(line_feed_padding("\xFF"sv), 0u);
  struct Case {
    std::string_view text;
    std::size_t padding;
    bool feed_before;
    std::string_view kept;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\0\n\0"sv, 1, false, "a\0\n"sv},
           {"\0"sv, 1, true, ""sv},                 // the line feed ended the piece before
           {"\0"sv, 1, false, "\0"sv},              // no line feed at all
           {"a\0\nb\0"sv, 1, false, "a\0\nb\0"sv},  // an unfinished last line
           {"a\0\0\0\n\0\0\0"sv, 3, false, "a\0\0\0\n"sv},
           {"a\0\0\0\n\0"sv, 3, false, "a\0\0\0\n\0"sv},  // a line feed cut short
           {"a\n\0"sv, 0, false, "a\n\0"sv},
       }) {
    EXPECT_EQ(without_line_feed_padding(c.text, c.padding, c.feed_before), c.kept)
        << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace mirvek::logs
