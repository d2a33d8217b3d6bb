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

}  // namespace mirvek::parse::detail
