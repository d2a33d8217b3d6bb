// The byte scans against their scalar twins on any bytes: every mask the native operations give
// equals the scalar one, and the scans built on them find what a byte-by-byte walk finds.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/lines.h"
#include "common/simd.h"
#include "common/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek;
  if (size < 3) return 0;
  // The first three bytes pick the byte to look for and a range; the rest is the text.
  const char c = static_cast<char>(data[0]);
  const auto lo = std::min(data[1], data[2]);
  const auto hi = std::max(data[1], data[2]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  for (std::size_t i = 0; i + simd::kBlockBytes <= text.size(); ++i) {
    const auto native = simd::load(text.data() + i);
    const auto scalar = simd::scalar::load(text.data() + i);
    FUZZ_CHECK(simd::equal(native, c) == simd::scalar::equal(scalar, c));
    FUZZ_CHECK(simd::at_most(native, hi) == simd::scalar::at_most(scalar, hi));
    FUZZ_CHECK(simd::in_range(native, lo, hi) == simd::scalar::in_range(scalar, lo, hi));
    FUZZ_CHECK(simd::high_bit(native) == simd::scalar::high_bit(scalar));
    char native_hex[32], scalar_hex[32];
    simd::hex_digits(reinterpret_cast<const unsigned char*>(text.data() + i), native_hex);
    simd::scalar::hex_digits(reinterpret_cast<const unsigned char*>(text.data() + i), scalar_hex);
    FUZZ_CHECK(std::memcmp(native_hex, scalar_hex, 32) == 0);
  }

  std::size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  FUZZ_CHECK(ascii_prefix_length(text) == ascii);

  std::vector<std::size_t> feeds;
  for_each_line_feed(text, [&](std::size_t at) {
    feeds.push_back(at);
    return true;
  });
  std::size_t k = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    FUZZ_CHECK(k < feeds.size() && feeds[k] == i);
    ++k;
  }
  FUZZ_CHECK(k == feeds.size());
  return 0;
}
