#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace mirvek {
namespace {

TEST(Utf8, ValidationAndOneReplacementPerMaximalBadSequence) {
  EXPECT_TRUE(is_valid_utf8("plain \xE2\x82\xAC"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xE2\x82"
            "x",
            r + "x"},                    // truncated 3-byte sequence: one replacement
           {"\xF0\x9F\x98", r},          // truncated 4-byte sequence at end
           {"\xC0\xAF", r + r},          // invalid lead bytes each replaced
           {"\xED\xA0\x80", r + r + r},  // surrogate: lead then two stray continuations
           {"caf\xC3\xA9", "caf\xC3\xA9"},
       }) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

// Every Latin-1 byte is its own code point; appended after what the text already holds.
TEST(Utf8, Latin1BytesAppendAsTheirCodePoints) {
  std::string out = "x";
  append_latin1(out, "caf\xE9 \x7F\x80\xA0\xFF");
  EXPECT_EQ(out, "xcaf\xC3\xA9 \x7F\xC2\x80\xC2\xA0\xC3\xBF");
  EXPECT_TRUE(is_valid_utf8(out));
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string decoded;
  append_latin1(decoded, all);
  std::string expected;
  for (char32_t cp = 0; cp < 256; ++cp) append_utf8(expected, cp);
  EXPECT_EQ(decoded, expected);
}

TEST(Utf8, CharacterCountsAndPrefixes) {
  EXPECT_EQ(testing::utf8_length("\xC3\xA8"
                                 "abc"),
            4u);
  EXPECT_EQ(utf8_prefix("\xC3\xA8"
                        "abcdefg",
                        3),
            "\xC3\xA8"
            "ab");
  EXPECT_EQ(utf8_prefix("ab", 6), "ab");
}

TEST(Utf8, DecodingAcceptsExactlyWhatValidationAcceptsAndRoundTrips) {
  // Every lead byte with continuation bytes from around each range edge: one definition of a
  // valid sequence for the decoder and the validator, and each accepted one written back as read.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    std::vector<std::string> seqs{std::string(1, static_cast<char>(lead))};
    for (std::size_t i = 1; i < need; ++i) {
      std::vector<std::string> longer;
      for (const std::string& s : seqs) {
        for (unsigned char e : edges) longer.push_back(s + static_cast<char>(e));
      }
      seqs = std::move(longer);
    }
    for (const std::string& s : seqs) {
      char32_t cp = 0;
      const std::size_t n = utf8_sequence_at(s, 0, cp);
      ASSERT_EQ(n == s.size(), is_valid_utf8(s)) << std::hex << lead << " " << s.size();
      if (n != s.size()) {
        ASSERT_EQ(n, 0u);
        std::size_t pos = 0;
        ASSERT_EQ(decode_utf8_at(s, pos), U'\xFFFD');
        ASSERT_EQ(pos, 1u);
        continue;
      }
      std::string back;
      append_utf8(back, cp);
      ASSERT_EQ(back, s) << std::hex << static_cast<std::uint32_t>(cp);
      // A valid sequence cut anywhere leaves exactly its start to be held back.
      for (std::size_t cut = 1; cut < s.size(); ++cut) {
        ASSERT_EQ(utf8_cut_tail_length("ab" + s.substr(0, cut)), cut) << std::hex << lead;
      }
      ASSERT_EQ(utf8_cut_tail_length("ab" + s), 0u);
    }
  }
  char32_t cp = 0;
  EXPECT_EQ(utf8_sequence_at("x\xE2\x82\xAC", 1, cp), 3u);
  EXPECT_EQ(cp, U'\x20AC');
  EXPECT_EQ(utf8_sequence_at("\xE2\x82", 0, cp), 0u);  // cut short by the end of the text
}

TEST(Utf8, TheCutTailIsWhatALeadByteStillWaitsFor) {
  struct Case {
    std::string bytes;
    std::size_t tail;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", 0},
           {"abc", 0},
           {"\xC3", 1},
           {"a\xE2\x82", 2},
           {"a\xF0\x9F\x98", 3},
           {"a\xF0\x9F\x98\x80", 0},
           {"\xC3"
            "b",
            0},                      // the lead already met a byte that ends it: not the reader's to hold
           {"\x80\x80\x80", 0},      // no lead within reach
           {"\xF0\x80\x80\x80", 0},  // four bytes in: whole, valid or not
           {"a\xFF", 1},             // judged by the lead byte alone
       }) {
    EXPECT_EQ(utf8_cut_tail_length(c.bytes), c.tail) << c.bytes.size();
  }
}

TEST(Utf8, LongAsciiRunsAreCheckedToTheFirstOtherByteWhereverItFalls) {
  // Every place of a bad or multi-byte sequence after and inside the blocks scanned at once.
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string ascii(at, 'a');
    const std::string tail(7, 'z');
    EXPECT_EQ(ascii_prefix_length(ascii + tail), at + tail.size());
    EXPECT_EQ(ascii_prefix_length(ascii + "\xC3\xA8" + tail), at) << at;
    EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA8" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xC3" + tail)) << at;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xFF")) << at;
  }
}

}  // namespace
}  // namespace mirvek
