#include "parse/kinds_index.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "parse/kinds.h"

namespace mirvek::parse {

namespace {

using detail::kKindRules;

// The words that make a free-text field the line's description. Each is also a kind word.
constexpr std::array<std::string_view, 8> kMovementWords{"versament", "deposit", "prelievo", "stacker",
                                                         "resto",     "dispens", "rettific", "adjust"};

// Every movement word is a kind word, once, so it has one place in the index.
// Compared by reference, character by character: GCC 12 refuses copying the table's views in a
// constant expression.
constexpr bool same_text(const std::string_view& a, const std::string_view& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

constexpr bool movement_words_are_kind_words() {
  for (const std::string_view& m : kMovementWords) {
    std::size_t found = 0, same = 0;
    for (const detail::KindRule& rule : kKindRules) {
      for (const std::string_view& w : rule.words) found += same_text(w, m);
    }
    for (const std::string_view& other : kMovementWords) same += same_text(other, m);
    if (found != 1 || same != 1) return false;
  }
  return true;
}
static_assert(movement_words_are_kind_words());

// The kind words ranked by rule, and which of them (by place) are movement words.
struct KindIndex {
  detail::WordIndex words;
  std::uint64_t movement = 0;
};

const KindIndex& kind_index() {
  static const KindIndex index = [] {
    std::vector<detail::WordIndex::Word> words;
    std::uint64_t movement = 0;
    for (std::size_t r = 0; r < kKindRules.size(); ++r) {
      for (std::string_view w : kKindRules[r].words) {
        if (w.empty()) continue;
        if (std::find(kMovementWords.begin(), kMovementWords.end(), w) != kMovementWords.end()) {
          movement |= std::uint64_t{1} << words.size();
        }
        words.push_back({w, r});
      }
    }
    return KindIndex{detail::WordIndex(std::move(words)), movement};
  }();
  return index;
}

}  // namespace

std::string_view classify_kind(std::string_view text) {
  // The text is folded on the fly where that equals the full Unicode mapping; otherwise it is
  // lower-cased first. The earliest rule with a hit anywhere wins.
  const detail::WordIndex& index = kind_index().words;
  const std::size_t best =
      detail::lowers_like_ascii(text) ? index.lowest_rank(text) : index.lowest_rank(to_lower(text));
  return best < kKindRules.size() ? kKindRules[best].kind : kKindOther;
}

namespace detail {

KindAndMovement classify_kind_and_movement(std::string_view text) {
  const KindIndex& index = kind_index();
  std::size_t best = WordIndex::kNone;
  std::size_t first_movement = WordIndex::kNone;
  index.words.for_each_hit(text, [&](std::size_t pos, std::size_t w) {
    best = std::min(best, index.words.word(w).rank);
    if (first_movement == WordIndex::kNone && ((index.movement >> w) & 1) != 0) first_movement = pos;
    return best > 0 || first_movement == WordIndex::kNone;
  });
  return {best < kKindRules.size() ? kKindRules[best].kind : kKindOther, first_movement};
}

bool names_movement(std::string_view field) {
  const KindIndex& index = kind_index();
  bool found = false;
  auto look = [&](std::string_view text) {
    index.words.for_each_hit(text, [&](std::size_t, std::size_t w) {
      found = ((index.movement >> w) & 1) != 0;
      return !found;
    });
  };
  if (lowers_like_ascii(field)) {
    look(field);
  } else {
    look(to_lower(field));
  }
  return found;
}

}  // namespace detail

}  // namespace mirvek::parse
