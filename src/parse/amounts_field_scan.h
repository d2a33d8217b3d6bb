#pragma once
// The character test of is_amount_field, sixteen bytes at a time.
#include <cstddef>
#include <string_view>

#include "common/simd.h"
#include "parse/text_scan.h"

namespace mirvek::parse::detail {

// False when `field` holds '/' or ':'; else whether it holds an ASCII digit (the answer of
// amount_chars_reference).
inline bool scan_amount_chars(std::string_view field) {
  bool digit = false;
  std::size_t i = 0;
  // Any '/' or ':' refuses the field; note whether a digit was seen.
  for (; i + simd::kBlockBytes <= field.size(); i += simd::kBlockBytes) {
    const simd::Block b = simd::load(field.data() + i);
    if ((simd::equal(b, '/') | simd::equal(b, ':')) != 0) return false;
    digit = digit || simd::in_range(b, '0', '9') != 0;
  }
  for (char c : field.substr(i)) {
    if (c == '/' || c == ':') return false;
    digit = digit || is_digit(c);
  }
  return digit;
}

}  // namespace mirvek::parse::detail
