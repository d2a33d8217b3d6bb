/*
 * claim_data_folder creates the folder and a regular agent.lock file that is not writable by group
 * or others. It returns a claim whose lock either holds the file or does not; a claim that does
 * not hold it gets the holder's note read from the file. Only the holder can set a note, and a new
 * note fully replaces the old one. Assigning a default-constructed DataFolderLock releases the
 * hold. A lock path that is a link, FIFO or folder, or a folder that cannot be created, gives an
 * error instead of a claim. The cross-user cases run only as root.
 */
#include "config/data_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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
  // Neither group nor others may write the lock file.
  EXPECT_EQ(st.st_mode & 022, 0u);

  // Each claim opens the file afresh, so a second one in this process contends like another process.
  auto busy = claim_data_folder(folder);
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(busy->lock.held());
  // Before any note is set, the holder's note reads as empty.
  EXPECT_EQ(busy->holder_note, "");

  ASSERT_TRUE(first->lock.set_note("/run/user/1000/mirvek-cashlogy-agent/instance.sock-and-more"));
  // A shorter note after a longer one must read back exactly, with no tail left over from the
  // first.
  ASSERT_TRUE(first->lock.set_note("/run/a.sock"));
  EXPECT_EQ(claim_data_folder(folder)->holder_note, "/run/a.sock");
  // A claim that does not hold the lock cannot write a note.
  EXPECT_FALSE(busy->lock.set_note("x"));

  first->lock = DataFolderLock();  // released, as when the holder ends
  auto next = claim_data_folder(folder);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->lock.held());
}

TEST(DataLock, TheNoteInAnotherUsersLockFileIsNotFollowed) {
  // Skipped unless running as root, since changing a file's owner needs it.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  TempDir dir;
  auto holder = claim_data_folder(dir.path());
  ASSERT_TRUE(holder && holder->lock.held());
  ASSERT_TRUE(holder->lock.set_note("/elsewhere/instance.sock"));
  // Hands the lock file to another user. The note in a file owned by someone other than the
  // claimant is then not reported.
  ASSERT_EQ(::chown((dir / "agent.lock").c_str(), 65534, 65534), 0);
  const auto busy = claim_data_folder(dir.path());
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_FALSE(busy->lock.held());
  EXPECT_EQ(busy->holder_note, "");
}

// In a folder shared by users, another user's lock file (readable, not writable) still tells
// whether that user's agent runs, and one left behind does not shut anyone out.
TEST(DataLock, AnotherUsersLockFileIsTestedAndTakenThroughAReadOnlyDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir;
  // Others can read the folder but not write it, so the other user can open the root-owned lock
  // file only for reading.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // This claim is a temporary that ends with the statement, so root's hold is released but its
  // file stays behind.
  ASSERT_TRUE(claim_data_folder(dir.path())->lock.held());  // root's file, left behind
  // A forked child switches to another user and group, claims the folder, and reports by exit
  // code: 0 if it holds the lock, 1 if not, 2 on error, 9 if it could not switch. A child that
  // does not exit normally gives -1.
  const auto claim_as_nobody = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
      const auto claim = claim_data_folder(dir.path());
      ::_exit(!claim ? 2 : claim->lock.held() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // A left-behind file owned by another user can still be taken through a read-only descriptor.
  EXPECT_EQ(claim_as_nobody(), 0) << "taken";
  const auto holder = claim_data_folder(dir.path());
  ASSERT_TRUE(holder && holder->lock.held());
  // While root holds the lock, the other user's claim sees it as held.
  EXPECT_EQ(claim_as_nobody(), 1) << "seen as held";
}

TEST(DataLock, AFolderOrLockFileThatCannotBeUsedIsAnErrorNotAClaim) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> plant;
    std::string error_start;
  };
  // An empty error_start means the error must start with the lock file's own path.
  const std::vector<Case> cases = {
      {"folder under a file", [&](const fs::path&) { write_file(dir / "file", "x"); }, "Impossibile creare "},
      {"link", [&](const fs::path& f) { fs::create_symlink(dir / "victim", f / "agent.lock"); }, ""},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "agent.lock").c_str(), 0600), 0); }, ""},
      {"folder", [](const fs::path& f) { fs::create_directory(f / "agent.lock"); }, ""},
  };
  write_file(dir / "victim", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case nests the folder under a regular file so that creating it fails; every other
    // case gets its own folder.
    const fs::path folder = c.name == "folder under a file" ? dir / "file" / "data" : dir / c.name;
    if (c.name != "folder under a file") fs::create_directories(folder);
    c.plant(folder);
    const auto claim = claim_data_folder(folder);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(
        claim.error().starts_with(c.error_start.empty() ? (folder / "agent.lock").string() : c.error_start))
        << claim.error();
  }
  // The victim file is unchanged, so the link case neither followed nor wrote through the link.
  EXPECT_EQ(read_file(dir / "victim"), "keep");
}

}  // namespace
}  // namespace mirvek::config
