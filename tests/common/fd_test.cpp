/*
 * Tests read_file_all, open_regular_file and read_file_prefix. Each returns 0 on success or an
 * errno value, and on failure leaves the output empty. Whether a final link is opened depends on
 * FinalLink, and only regular files are opened.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/test_support.h"

namespace mirvek {
namespace {

using mirvek::testing::TempDir;

// The whole-file reader opens only regular files, never blocks on a FIFO, and refuses a final link
// unless told to follow it.
TEST(ReadFileAll, OnlyRegularFilesAndLinksAsAsked) {
  TempDir dir;
  mirvek::testing::write_file(dir / "plain", "contenuto");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path path;
    FinalLink links;
    int err;  // 0: read whole
  };
  // A refused final link gives ELOOP, even when dangling. A followed dangling link gives ENOENT, a
  // FIFO or /dev/null gives EINVAL as not regular, and a folder gives EISDIR.
  for (const auto& c : std::initializer_list<Case>{
           {dir / "plain", FinalLink::refuse, 0},
           {dir / "link", FinalLink::refuse, ELOOP},
           {dir / "link", FinalLink::follow, 0},
           {dir / "dangling", FinalLink::refuse, ELOOP},
           {dir / "dangling", FinalLink::follow, ENOENT},
           {dir / "fifo", FinalLink::refuse, EINVAL},
           {dir / "link-to-fifo", FinalLink::follow, EINVAL},
           {dir / "folder", FinalLink::follow, EISDIR},
           {"/dev/null", FinalLink::follow, EINVAL},
           {dir / "missing", FinalLink::refuse, ENOENT},
       }) {
    // Starting from "stale" shows that a failure clears the output rather than leaving old text.
    std::string out = "stale";
    struct stat st {};
    EXPECT_EQ(read_file_all(c.path, out, c.links, &st), c.err) << c.path;
    EXPECT_EQ(out, c.err == 0 ? "contenuto" : "") << c.path;
    if (c.err == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
    }
  }
  // What was opened is put back to blocking reads.
  UniqueFd fd;
  ASSERT_EQ(open_regular_file(dir / "plain", FinalLink::refuse, fd), 0);
  // The file is checked for a cleared O_NONBLOCK flag after opening.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadFilePrefix, ReadsAtMostTheBoundAndTellsWhetherTheEndWasReached) {
  TempDir dir;
  mirvek::testing::write_file(dir / "ten", "0123456789");
  struct Case {
    std::size_t bound;
    std::string bytes;
    bool complete;
  };
  // Bounds below, at and above the 10-byte size: complete is true only once the bound reaches 10.
  for (const auto& c : std::initializer_list<Case>{
           {4, "0123", false}, {9, "012345678", false}, {10, "0123456789", true}, {64, "0123456789", true}}) {
    std::string out;
    // Preset to the opposite of the expected value, so the call must set it.
    bool complete = !c.complete;
    ASSERT_EQ(read_file_prefix(dir / "ten", out, c.bound, complete), 0) << c.bound;
    EXPECT_EQ(out, c.bytes) << c.bound;
    EXPECT_EQ(complete, c.complete) << c.bound;
  }
  // A sparse file far larger than the bound costs only the bound.
  const auto big = dir / "big";
  {
    const UniqueFd f(::open(big.c_str(), O_WRONLY | O_CREAT, 0600));
    // 1 << 32 makes a 4 GiB sparse file. Reading it with a 1 MiB bound gives 1 MiB of zeros and
    // complete stays false.
    ASSERT_EQ(::ftruncate(f.get(), 1LL << 32), 0);
  }
  std::string out;
  bool complete = true;
  ASSERT_EQ(read_file_prefix(big, out, 1 << 20, complete), 0);
  EXPECT_EQ(out, std::string(1 << 20, '\0'));
  EXPECT_FALSE(complete);
}

}  // namespace
}  // namespace mirvek
