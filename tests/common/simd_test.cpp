// The byte-scan operations: the scalar twin gives the masks a reader would write down by hand, and
// the operations the build uses (SSE2 or the twin) give the same masks on every byte value.
#include "common/simd.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace mirvek {
namespace {

// The block mixes target bytes with near misses. Bit i of each mask stands for byte i of the
// block, lowest bit first.
TEST(Simd, ScalarTwinMasksNameTheMatchingBytes) {
  //                     0    1    2    3    4    5    6    7    8    9    10   11   12   13   14   15
  const std::string b = {'a', '\n',   'Z',    '0', '9', '"',  '\\', 0x1F,
                         ' ', '\x80', '\xFF', '/', ':', '\n', 0,    '~'};
  const auto block = simd::scalar::load(b.data());
  struct Case {
    const char* what;
    simd::Mask got;
    simd::Mask want;
  };
  // at_most(0x1F) catches both line feeds, 0x1F and the NUL at 14, but not the space at 8.
  // high_bit catches only 0x80 and 0xFF.
  const Case cases[] = {
      {"line feeds", simd::scalar::equal(block, '\n'), (1u << 1) | (1u << 13)},
      {"controls", simd::scalar::at_most(block, 0x1F), (1u << 1) | (1u << 7) | (1u << 13) | (1u << 14)},
      {"digits", simd::scalar::in_range(block, '0', '9'), (1u << 3) | (1u << 4)},
      {"high bit", simd::scalar::high_bit(block), (1u << 9) | (1u << 10)},
      {"a byte that is absent", simd::scalar::equal(block, 'q'), 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // first_of gives the index of the lowest set bit: 13 when bits 13 and 14 are set.
  EXPECT_EQ(simd::first_of((1u << 13) | (1u << 14)), 13u);

  const unsigned char bytes[16] = {0x00, 0x01, 0x0F, 0x10, 0x7F, 0x80, 0x9A, 0xAB,
                                   0xBC, 0xCD, 0xDE, 0xEF, 0xF0, 0xFE, 0xFF, 0x5A};
  // hex_digits writes 32 lowercase digits for 16 bytes. The 33rd zeroed char ends the string for
  // std::string.
  char hex[33] = {};
  simd::scalar::hex_digits(bytes, hex);
  EXPECT_EQ(std::string(hex), "00010f107f809aabbccddeeff0feff5a");
}

TEST(Simd, BuildsOperationsEqualTheScalarTwinOnEveryByteValue) {
  // Sixteen blocks hold the 256 byte values; the same bytes shifted by seven mix the blocks.
  std::string bytes;
  // Because 7 and 256 share no factor, (i*7+3)%256 takes each byte value exactly once over the
  // first 256 positions (3, 10, 17, ...). The last seven repeat the start.
  for (int i = 0; i < 256 + 7; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) % 256));
  // Probes sit at the edges: 0x1F and 0x20 around the control limit, and 0x7F and 0x80 around the
  // high bit.
  const std::array<unsigned char, 8> probes = {0x00, 0x1F, 0x20, '"', '\\', '\n', 0x7F, 0xFF};
  // The ranges include a one-value range, the full range and a two-value range across the control
  // limit.
  const std::array<std::pair<unsigned char, unsigned char>, 5> ranges = {
      {{0, 0}, {'0', '9'}, {0x80, 0xFF}, {0, 0xFF}, {0x1F, 0x20}}};
  // Every start offset is tried, unaligned ones included. With 263 bytes and 16-byte blocks that
  // is offsets 0 through 247.
  for (std::size_t at = 0; at + simd::kBlockBytes <= bytes.size(); ++at) {
    const auto native = simd::load(bytes.data() + at);
    const auto scalar = simd::scalar::load(bytes.data() + at);
    for (const unsigned char p : probes) {
      EXPECT_EQ(simd::equal(native, static_cast<char>(p)), simd::scalar::equal(scalar, static_cast<char>(p)))
          << "at " << at << " byte " << int{p};
      EXPECT_EQ(simd::at_most(native, p), simd::scalar::at_most(scalar, p))
          << "at " << at << " max " << int{p};
    }
    for (const auto& [lo, hi] : ranges) {
      EXPECT_EQ(simd::in_range(native, lo, hi), simd::scalar::in_range(scalar, lo, hi))
          << "at " << at << " range " << int{lo} << "-" << int{hi};
    }
    EXPECT_EQ(simd::high_bit(native), simd::scalar::high_bit(scalar)) << "at " << at;
    char native_hex[32], scalar_hex[32];
    simd::hex_digits(reinterpret_cast<const unsigned char*>(bytes.data() + at), native_hex);
    simd::scalar::hex_digits(reinterpret_cast<const unsigned char*>(bytes.data() + at), scalar_hex);
    // Only the 32 digits are compared, because these buffers hold no terminator.
    EXPECT_EQ(std::string_view(native_hex, 32), std::string_view(scalar_hex, 32)) << "at " << at;
  }
}

}  // namespace
}  // namespace mirvek
