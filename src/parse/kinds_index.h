#pragma once
// The word index behind classify_kind: the kind words looked up at every position of a text in
// one pass, folding ASCII letters on the fly. It answers as detail::classify_kind_reference does.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "parse/text_scan.h"

namespace mirvek::parse::detail {

// True when matching lower-case ASCII words against `s` with only its ASCII letters folded gives
// the same answer as matching them against to_lower(s). Under the full Unicode mapping only two
// non-ASCII characters lower-case to ASCII letters: U+0130 (to "i" and a combining dot) and the
// Kelvin sign U+212A (to "k"); every other one stays non-ASCII, as does each invalid byte (it
// becomes U+FFFD), so the runs of ASCII letters are the same. Very long texts take the full
// mapping anyway, as the mapping's own limits decide for those.
inline bool lowers_like_ascii(std::string_view s) {
  if (s.size() > (std::size_t{1} << 20)) return false;
  // Plain ASCII is the usual case.
  for (std::size_t i = ascii_prefix_length(s); i < s.size(); ++i) {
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

// A fixed set of lower-case ASCII words (four letters or more), each with a rank. `lowest_rank`
// answers which is the lowest rank of any word found inside a text, folding ASCII letters as it
// goes, so the caller never lower-cases a copy. Every position of the text is looked up by its
// first four bytes, folded, in a small collision-free table of the words' first four letters:
// one table probe per byte, and a word is compared further only where its start matches.
class WordIndex {
 public:
  struct Word {
    std::string_view text;
    std::size_t rank;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit WordIndex(std::vector<Word> words) : words_(std::move(words)) {
    if (words_.size() > 64) throw std::invalid_argument("too many words");
    std::vector<std::uint32_t> keys;
    for (const Word& w : words_) {
      if (w.text.size() < 4) throw std::invalid_argument("word shorter than four letters");
      for (char c : w.text) {
        if (c < 'a' || c > 'z') throw std::invalid_argument("word not in lower-case ASCII letters");
      }
      keys.push_back(key_of(w.text.data()));
    }
    // An odd multiplier that gives every distinct start a slot of its own.
    std::uint32_t m = 0x9E3779B1u;
    for (int tries = 0;; ++tries, m += 0x6A09E668u) {
      if (tries == 1 << 16) throw std::logic_error("no collision-free word table");
      m |= 1u;
      std::array<std::uint32_t, kSlots> taken{};
      bool clash = false;
      for (std::uint32_t k : keys) {
        std::uint32_t& cell = taken[(k * m) >> kShift];
        if (cell != 0 && cell != k) {
          clash = true;
          break;
        }
        cell = k;
      }
      if (!clash) break;
    }
    multiplier_ = m;
    for (std::size_t w = 0; w < words_.size(); ++w) {
      Slot& slot = slots_[(keys[w] * m) >> kShift];
      slot.key = keys[w];
      slot.words |= std::uint64_t{1} << w;
    }
  }

  // Lowest rank of a word occurring in `text` once its ASCII letters are lower-cased; kNone when
  // no word occurs. Stops early once `floor` is reached (no lower rank exists).
  std::size_t lowest_rank(std::string_view text, std::size_t floor = 0) const {
    std::size_t best = kNone;
    for_each_hit(text, [&](std::size_t, std::size_t w) {
      best = std::min(best, words_[w].rank);
      return best > floor;
    });
    return best;
  }

  // Calls `hit(position, word index)` for each occurrence, in order of position, while it
  // returns true.
  template <class Hit>
  void for_each_hit(std::string_view text, Hit&& hit) const {
    const std::size_t n = text.size();
    if (n < 4) return;
    const char* p = text.data();
    for (std::size_t i = 0; i + 4 <= n; ++i) {
      const std::uint32_t key = key_of(p + i);
      const Slot& slot = slots_[(key * multiplier_) >> kShift];
      if (slot.key != key) [[likely]]
        continue;
      for (std::uint64_t hits = slot.words; hits != 0; hits &= hits - 1) {
        const auto w = static_cast<std::size_t>(__builtin_ctzll(hits));
        const std::string_view word = words_[w].text;
        if (n - i < word.size()) continue;
        std::size_t k = 4;
        while (k < word.size() && ascii_lower(p[i + k]) == word[k]) ++k;
        if (k == word.size() && !hit(i, w)) return;
      }
    }
  }

  const Word& word(std::size_t w) const { return words_[w]; }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr unsigned kShift = 24;
  struct Slot {
    std::uint32_t key = 0;  // four lower-case letters; 0 (never a key) marks a free slot
    std::uint64_t words = 0;
  };
  // Four bytes with their ASCII letters lower-cased. Setting bit 5 lower-cases A-Z and turns no
  // other byte into a letter, so keys equal exactly when the four characters match.
  static std::uint32_t key_of(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v | 0x20202020u;
  }

  std::vector<Word> words_;
  std::uint32_t multiplier_ = 1;
  std::array<Slot, kSlots> slots_{};
};

// classify_kind over a text that lowers like ASCII, in the same pass finding where the first
// word naming a movement for a description starts (kNone when none does).
struct KindAndMovement {
  std::string_view kind;
  std::size_t first_movement = WordIndex::kNone;
};
KindAndMovement classify_kind_and_movement(std::string_view ascii_folding_text);

// True when the lower-cased field holds one of the words naming a movement for a description.
bool names_movement(std::string_view field);

}  // namespace mirvek::parse::detail
