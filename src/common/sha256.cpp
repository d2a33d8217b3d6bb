/*
 * Converts bytes to lowercase hex and back. The encoder hands every whole 32-byte run to the block
 * routine, which calls the SIMD digit step once per 16-byte half, and then writes the remaining
 * tail one byte at a time.
 */
#include "common/sha256.h"

#include "common/simd.h"

namespace mirvek {

// 32 bytes as 64 lowercase hex digits.
void hex_lower_32(const unsigned char* in, char* out) {
  simd::hex_digits(in, out);
  simd::hex_digits(in + simd::kBlockBytes, out + 2 * simd::kBlockBytes);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  // For example, 70 bytes go through this loop twice, giving 64 bytes and 128 digits, and the loop
  // below writes the last 6 bytes.
  for (; i + 32 <= bytes.size(); i += 32) hex_lower_32(in + i, out.data() + 2 * i);
  for (; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 0xF];
  }
  return out;
}

bool hex_decode(std::string_view hex, std::string& out) {
  // Rejecting odd lengths first keeps hex[i + 1] inside the text.
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    result.push_back(static_cast<char>((hi << 4) | lo));
  }
  // Written only on success, so on failure `out` keeps its old contents.
  out = std::move(result);
  return true;
}

}  // namespace mirvek
