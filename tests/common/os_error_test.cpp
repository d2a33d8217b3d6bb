/*
 * Checks that os_error_text gives the system's message for an errno followed by its number, "(os
 * error 2)" for ENOENT.
 */
#include "common/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace mirvek {
namespace {

TEST(OsError, CarriesMessageAndCode) {
  const std::string t = os_error_text(ENOENT);
  EXPECT_NE(t.find("No such file or directory"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("(os error 2)")) << t;
}

}  // namespace
}  // namespace mirvek
