/*
 * Checks sha256_hex against the two well-known digests for empty input and "abc". It also checks
 * that hex_encode and hex_decode round-trip bytes that include NUL and 0xFF.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace mirvek {
namespace {

TEST(Sha256, KnownDigestsAndHexRoundTrip) {
  EXPECT_EQ(testing::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(testing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string back;
  ASSERT_TRUE(hex_decode(hex_encode(std::string("\x00\xFF\x10", 3)), back));
  EXPECT_EQ(back, std::string("\x00\xFF\x10", 3));
  // Odd-length text and non-hex digits both make hex_decode fail.
  EXPECT_FALSE(hex_decode("abc", back));
  EXPECT_FALSE(hex_decode("zz", back));
}

}  // namespace
}  // namespace mirvek
