#pragma once
// Small scanning helpers shared by the value and row parsers (internal to the module).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"

namespace mirvek::parse::detail {

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// trim_view, answering at once for the usual text that starts and ends on a visible ASCII
// character (nothing to trim there).
inline std::string_view quick_trim(std::string_view s) {
  if (!s.empty()) {
    const auto a = static_cast<unsigned char>(s.front());
    const auto b = static_cast<unsigned char>(s.back());
    if (a < 0x80 && b < 0x80 && !is_ascii_space(static_cast<char>(a)) && !is_ascii_space(static_cast<char>(b))) {
      return s;
    }
  }
  return trim_view(s);
}

inline bool is_ascii_text(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t block;
    std::memcpy(&block, s.data() + i, 8);
    if ((block & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// True when matching lower-case ASCII words against `s` with only its ASCII letters folded gives
// the same answer as matching them against to_lower(s). Under the full Unicode mapping only two
// non-ASCII characters lower-case to ASCII letters: U+0130 (to "i" and a combining dot) and the
// Kelvin sign U+212A (to "k"); every other one stays non-ASCII, as does each invalid byte (it
// becomes U+FFFD), so the runs of ASCII letters are the same. Very long texts take the full
// mapping anyway, as the mapping's own limits decide for those.
inline bool lowers_like_ascii(std::string_view s) {
  if (s.size() > (std::size_t{1} << 20)) return false;
  // Plain ASCII, eight bytes at a time, is the usual case.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t block;
    std::memcpy(&block, s.data() + i, 8);
    if ((block & 0x8080808080808080ull) != 0) break;
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0xC4) continue;
    if (b == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) return false;
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      return false;
    }
  }
  return true;
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A fixed set of lower-case ASCII words (two letters or more), each with a rank. `lowest_rank`
// answers which is the lowest rank of any word found inside a text, folding ASCII letters as it
// goes, so the caller never lower-cases a copy. Words are looked up by their first two letters.
class WordIndex {
 public:
  struct Word {
    std::string_view text;
    std::size_t rank;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit WordIndex(std::vector<Word> words) : words_(std::move(words)) {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      const std::string_view t = words_[w].text;
      slots_[slot(t[0], t[1])] |= std::uint64_t{1} << w;
    }
  }

  // Lowest rank of a word occurring in `text` once its ASCII letters are lower-cased; kNone when
  // no word occurs. Stops early once `floor` is reached (no lower rank exists).
  std::size_t lowest_rank(std::string_view text, std::size_t floor = 0) const {
    std::size_t best = kNone;
    const std::size_t n = text.size();
    if (n < 2) return best;
    std::size_t next = kCodes[static_cast<unsigned char>(text[0])];
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t here = next;
      next = kCodes[static_cast<unsigned char>(text[i + 1])];
      std::uint64_t hits = slots_[here * 27 + next];
      while (hits != 0) {
        const auto w = static_cast<std::size_t>(__builtin_ctzll(hits));
        hits &= hits - 1;
        const Word& word = words_[w];
        if (word.rank >= best || n - i < word.text.size()) continue;
        std::size_t k = 2;
        while (k < word.text.size() && ascii_lower(text[i + k]) == word.text[k]) ++k;
        if (k == word.text.size()) {
          best = word.rank;
          if (best <= floor) return best;
        }
      }
    }
    return best;
  }

 private:
  // Letters a-z (either case) get codes 1-26; every other byte shares code 0, which no word uses.
  static constexpr std::array<std::uint8_t, 256> kCodes = [] {
    std::array<std::uint8_t, 256> codes{};
    for (int c = 'a'; c <= 'z'; ++c) {
      codes[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 1);
      codes[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::uint8_t>(c - 'a' + 1);
    }
    return codes;
  }();
  static std::size_t slot(char a, char b) {
    return std::size_t{kCodes[static_cast<unsigned char>(a)]} * 27 + kCodes[static_cast<unsigned char>(b)];
  }

  std::vector<Word> words_;
  std::array<std::uint64_t, 27 * 27> slots_{};
};

}  // namespace mirvek::parse::detail
