/*
 * Tests read_file_bytes. It returns the whole file, embedded NUL bytes included, or os_error_text
 * of the errno: ENOENT when missing, ELOOP for a link it will not follow, EISDIR for a folder.
 */
#include "common/file_bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/os_error.h"
#include "support/test_support.h"

namespace mirvek {
namespace {

using mirvek::testing::TempDir;

TEST(ReadFileBytes, GivesTheWholeFileOrTheSystemsTextNeverALink) {
  TempDir dir;
  // The length 13 is given explicitly, so the NUL and the "tail" after it are written and must
  // come back.
  mirvek::testing::write_file(dir / "state.json", std::string("{\"a\":1}\n\0tail", 13));
  std::filesystem::create_symlink(dir / "state.json", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  const auto whole = read_file_bytes(dir / "state.json");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(*whole, std::string("{\"a\":1}\n\0tail", 13));
  struct Case {
    std::filesystem::path path;
    int err;
  };
  for (const auto& c : std::initializer_list<Case>{
           {dir / "missing", ENOENT}, {dir / "link", ELOOP}, {dir / "folder", EISDIR}}) {
    const auto r = read_file_bytes(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), os_error_text(c.err)) << c.path;
  }
}

}  // namespace
}  // namespace mirvek
