#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "config/data_lock.h"
#include "support/test_support.h"

namespace mirvek::config {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::read_file;
using mirvek::testing::TempDir;
using mirvek::testing::write_file;

TEST(DataLock, OneHolderAtATimeAndTheOthersReadItsNote) {
  TempDir dir;
  const fs::path folder = dir / "Mirvek" / "Trevalcor";
  auto first = claim_data_folder(folder);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock.held());
  struct stat st {};
  ASSERT_EQ(::lstat((folder / "agent.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 022, 0u);

  // Each claim opens the file afresh, so a second one in this process contends like another process.
  auto busy = claim_data_folder(folder);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(busy->lock.held());
  EXPECT_EQ(busy->holder_note, "");

  ASSERT_TRUE(first->lock.set_note("/run/user/1000/mirvek-cashlogy-agent/instance.sock-and-more"));
  ASSERT_TRUE(first->lock.set_note("/run/a.sock"));
  EXPECT_EQ(claim_data_folder(folder)->holder_note, "/run/a.sock");
  EXPECT_FALSE(busy->lock.set_note("x"));

  first->lock = DataFolderLock();  // released, as when the holder ends
  auto next = claim_data_folder(folder);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->lock.held());
}

TEST(DataLock, AFolderOrLockFileThatCannotBeUsedIsAnErrorNotAClaim) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> plant;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"folder under a file", [&](const fs::path&) { write_file(dir / "file", "x"); }, "Impossibile creare "},
      {"link", [&](const fs::path& f) { fs::create_symlink(dir / "victim", f / "agent.lock"); }, ""},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "agent.lock").c_str(), 0600), 0); }, ""},
      {"folder", [](const fs::path& f) { fs::create_directory(f / "agent.lock"); }, ""},
  };
  write_file(dir / "victim", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.name == "folder under a file" ? dir / "file" / "data" : dir / c.name;
    if (c.name != "folder under a file") fs::create_directories(folder);
    c.plant(folder);
    const auto claim = claim_data_folder(folder);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().starts_with(c.error_start.empty() ? (folder / "agent.lock").string() : c.error_start))
        << claim.error();
  }
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

}  // namespace
}  // namespace mirvek::config
