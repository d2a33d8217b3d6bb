#pragma once
// Small scanning helpers shared by the readers of this module (internal to it).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/simd.h"
#include "common/text.h"
#include "common/utf8.h"

namespace mirvek::parse::detail {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// trim_view, answering at once for the usual text that starts and ends on a visible ASCII
// character (nothing to trim there).
inline std::string_view quick_trim(std::string_view s) {
  if (!s.empty()) {
    const auto a = static_cast<unsigned char>(s.front());
    const auto b = static_cast<unsigned char>(s.back());
    if (a < 0x80 && b < 0x80 && !is_ascii_space(static_cast<char>(a)) &&
        !is_ascii_space(static_cast<char>(b))) {
      return s;
    }
  }
  return trim_view(s);
}

inline bool is_ascii_text(std::string_view s) { return ascii_prefix_length(s) == s.size(); }

// Position of the first byte equal to `a` or `b` at or after `from`; line.size() when none.
inline std::size_t find_byte(std::string_view line, std::size_t from, char a, char b) {
  std::size_t i = from;
  for (; i + simd::kBlockBytes <= line.size(); i += simd::kBlockBytes) {
    const simd::Block chunk = simd::load(line.data() + i);
    if (const simd::Mask mask = simd::equal(chunk, a) | simd::equal(chunk, b); mask != 0) {
      return i + simd::first_of(mask);
    }
  }
  for (; i < line.size(); ++i) {
    if (line[i] == a || line[i] == b) return i;
  }
  return line.size();
}

}  // namespace mirvek::parse::detail
