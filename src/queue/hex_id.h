#pragma once
// Record ids of 64 lowercase hex digits (a SHA-256: every id the agent makes) packed into their 32
// bytes, and the hash of a packed id. Pure functions, safe from any thread. Kept so, an id is half
// the size and compares in a few words; both the queue's index and the memory of sent ids do.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace mirvek::agent {

using PackedId = std::array<std::uint8_t, 32>;

namespace hex_id_detail {
// The value of each lowercase hex digit; 0xFF for every other byte.
inline constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();
}  // namespace hex_id_detail

// 64 lowercase hex digits as their 32 bytes; false for any other id.
inline bool pack_id(std::string_view id, PackedId& key) {
  using hex_id_detail::kHexValue;
  if (id.size() != 64) return false;
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(id[2 * i])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(id[2 * i + 1])];
    bad |= (hi | lo) & 0xF0;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad == 0;
}

// A 64-bit finaliser: every input bit reaches every output bit.
inline std::uint64_t mix_bits(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

inline std::uint64_t hash_packed_id(const PackedId& key) {
  std::uint64_t w[4];
  std::memcpy(w, key.data(), sizeof w);
  return mix_bits(w[0] ^ mix_bits(w[1] ^ mix_bits(w[2] ^ mix_bits(w[3]))));
}

}  // namespace mirvek::agent
