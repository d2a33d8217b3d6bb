#pragma once
// Cutting text into lines: the one splitter every reader of line-based text uses.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/simd.h"

namespace mirvek {

// Calls fn(offset) for each line feed of `text`, in order, until fn returns false; false when
// stopped early. Log lines are short, so the feeds of 64 bytes are found at once instead of one
// search call per line.
template <class Fn>
bool for_each_line_feed(std::string_view text, Fn&& fn) {
  const char* const base = text.data();
  std::size_t i = 0;
  for (; i + 4 * simd::kBlockBytes <= text.size(); i += 4 * simd::kBlockBytes) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const simd::Mask bits = simd::equal(simd::load(base + i + simd::kBlockBytes * k), '\n');
      mask |= static_cast<std::uint64_t>(bits) << (simd::kBlockBytes * k);
    }
    for (; mask != 0; mask &= mask - 1) {
      if (!fn(i + static_cast<std::size_t>(std::countr_zero(mask)))) return false;
    }
  }
  for (; i < text.size(); ++i) {
    if (base[i] == '\n' && !fn(i)) return false;
  }
  return true;
}

// Calls fn(line, number) for every line of `text`: cut at each line feed, a carriage return right
// before it dropped, the line feed at the very end making no empty last line. Numbers count every
// physical line from 1. fn returns false to stop early.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  std::uint64_t number = 0;
  const bool finished = for_each_line_feed(text, [&](std::size_t end) {
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return fn(line, ++number);
  });
  if (finished && pos < text.size()) fn(text.substr(pos), ++number);
}

}  // namespace mirvek
