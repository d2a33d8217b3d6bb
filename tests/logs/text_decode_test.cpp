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

}  // namespace
}  // namespace mirvek::logs
