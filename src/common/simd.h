#pragma once
// Byte scans sixteen bytes at a time. Every hot-path scan goes through these few operations: with
// SSE2 they are single instructions, and their scalar twin gives the same masks byte by byte, so a
// build without SSE2 (MIRVEK_NO_SIMD) gives the same answers and is built and tested too.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(MIRVEK_NO_SIMD)
#include <emmintrin.h>
#define MIRVEK_SIMD_SSE2 1
#endif

namespace mirvek::simd {

inline constexpr std::size_t kBlockBytes = 16;

// Bit i stands for byte i of a block.
using Mask = std::uint32_t;

// Index of the first byte a non-zero mask names.
inline std::size_t first_of(Mask m) { return static_cast<std::size_t>(std::countr_zero(m)); }

namespace scalar {

struct Block {
  unsigned char bytes[kBlockBytes];
};

inline Block load(const char* p) {
  Block b;
  std::memcpy(b.bytes, p, kBlockBytes);
  return b;
}

template <class Test>
Mask mask_of(const Block& b, Test test) {
  Mask m = 0;
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    if (test(b.bytes[i])) m |= Mask{1} << i;
  }
  return m;
}

inline Mask equal(const Block& b, char c) {
  return mask_of(b, [c](unsigned char x) { return x == static_cast<unsigned char>(c); });
}
// Bytes at most `max`, compared as unsigned.
inline Mask at_most(const Block& b, unsigned char max) {
  return mask_of(b, [max](unsigned char x) { return x <= max; });
}
// Bytes from `lo` to `hi`, compared as unsigned.
inline Mask in_range(const Block& b, unsigned char lo, unsigned char hi) {
  return mask_of(b, [lo, hi](unsigned char x) { return x >= lo && x <= hi; });
}
// Bytes with the high bit set (not ASCII).
inline Mask high_bit(const Block& b) {
  return mask_of(b, [](unsigned char x) { return x >= 0x80; });
}

// The sixteen bytes at `in` as 32 lower-case hex digits at `out`, high digit first.
inline void hex_digits(const unsigned char* in, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
}

}  // namespace scalar

#if defined(MIRVEK_SIMD_SSE2)
namespace sse2 {

struct Block {
  __m128i v;
};

inline Block load(const char* p) { return Block{_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }

inline Mask movemask(__m128i v) { return static_cast<Mask>(_mm_movemask_epi8(v)); }

inline Mask equal(const Block& b, char c) { return movemask(_mm_cmpeq_epi8(b.v, _mm_set1_epi8(c))); }
inline Mask at_most(const Block& b, unsigned char max) {
  const __m128i capped = _mm_min_epu8(b.v, _mm_set1_epi8(static_cast<char>(max)));
  return movemask(_mm_cmpeq_epi8(capped, b.v));
}
inline Mask in_range(const Block& b, unsigned char lo, unsigned char hi) {
  // Shifted down by `lo`, the range starts at zero and one unsigned bound is enough.
  const __m128i shifted = _mm_sub_epi8(b.v, _mm_set1_epi8(static_cast<char>(lo)));
  const __m128i capped = _mm_min_epu8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo)));
  return movemask(_mm_cmpeq_epi8(capped, shifted));
}
inline Mask high_bit(const Block& b) { return movemask(b.v); }

inline void hex_digits(const unsigned char* in, char* out) {
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const auto to_hex = [](__m128i nibbles) {
    // '0' + n, plus the gap up to 'a' where n is above nine.
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
  };
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
  const __m128i low = _mm_and_si128(bytes, low_nibble);
  // High digit first: interleave the high and low nibbles of each byte.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), to_hex(_mm_unpacklo_epi8(high, low)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kBlockBytes), to_hex(_mm_unpackhi_epi8(high, low)));
}

}  // namespace sse2
namespace native = sse2;
#else
namespace native = scalar;
#endif

// What the scans use: SSE2 where the build has it, the scalar twin otherwise.
using native::at_most;
using native::Block;
using native::equal;
using native::hex_digits;
using native::high_bit;
using native::in_range;
using native::load;

}  // namespace mirvek::simd
