#pragma once
// The character test of is_amount_field, sixteen bytes at a time where SSE2 is there.
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "parse/text_scan.h"

namespace mirvek::parse::detail {

// False when `field` holds '/' or ':'; else whether it holds an ASCII digit (the answer of
// amount_chars_reference).
inline bool scan_amount_chars(std::string_view field) {
  bool digit = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: any '/' or ':' refuses the field; note whether a digit was seen.
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (; i + 16 <= field.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data() + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, colon))) != 0)
      return false;
    const __m128i d = _mm_sub_epi8(v, zero);
    digit = digit || _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)) != 0;
  }
#endif
  for (char c : field.substr(i)) {
    if (c == '/' || c == ':') return false;
    digit = digit || is_digit(c);
  }
  return digit;
}

}  // namespace mirvek::parse::detail
