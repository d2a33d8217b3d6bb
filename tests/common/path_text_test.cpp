/*
 * Checks that path_text turns a path's bytes into UTF-8 text. An invalid byte becomes U+FFFD (EF
 * BF BD), and valid multibyte sequences are kept.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mirvek {
namespace {

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text(std::filesystem::path("/a/\xff"
                                            "b")),
            "/a/\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(path_text(std::filesystem::path("/caff\xC3\xA8")), "/caff\xC3\xA8");
}

}  // namespace
}  // namespace mirvek
