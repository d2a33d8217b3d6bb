/*
 * Tests write_file_atomic, write_file_atomic_with and temp_path_for. A write goes to a temporary
 * file beside the target and then replaces the target, creating the target's folder when it is
 * missing. The tests pin the temporary's name, the error prefixes when a link, FIFO or folder sits
 * in the way, the refusal of targets with no folder or no file name, and that concurrent readers
 * and writers only ever see whole contents. Each test works in its own TempDir.
 */
#include "common/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace mirvek {
namespace {

using mirvek::testing::TempDir;

// The last extension is replaced by .tmp, or .tmp is appended when there is none. A leading-dot
// name such as .cfg counts as having none, and "a.b.c" loses only "c".
TEST(AtomicWrite, TemporaryNames) {
  struct Case {
    std::string target, tmp;
  };
  for (const auto& c : std::initializer_list<Case>{{"/d/config.json", "/d/config.tmp"},
                                                   {"/d/token.dat", "/d/token.tmp"},
                                                   {"/d/data", "/d/data.tmp"},
                                                   {"/d/.cfg", "/d/.cfg.tmp"},
                                                   {"/d/a.b.c", "/d/a.b.tmp"}}) {
    EXPECT_EQ(temp_path_for(c.target).string(), c.tmp);
  }
}

TEST(AtomicWrite, ReplacesWithModeCreatesFolderAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "sub/queue.jsonl";
  const auto tmp = dir / "sub/queue.jsonl.tmp";
  // The "sub" folder does not exist before this first write. The second write replaces the first,
  // and the result keeps mode 0600 with no temporary left over.
  ASSERT_TRUE(write_file_atomic(target, tmp, "one", 0600, "queue ").has_value());
  ASSERT_TRUE(write_file_atomic(target, tmp, "two\n", 0600, "queue ").has_value());
  EXPECT_EQ(mirvek::testing::read_file(target), "two\n");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // Masking with 0777 keeps only the permission bits of st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Empty content still produces a file, with size zero.
  ASSERT_TRUE(write_file_atomic(dir / "empty", dir / "empty.tmp", "").has_value());
  EXPECT_EQ(std::filesystem::file_size(dir / "empty"), 0u);
}

TEST(AtomicWrite, RefusesToFollowALinkAtTheTemporaryPath) {
  TempDir dir;
  mirvek::testing::write_file(dir / "victim", "keep");
  // The temporary path is a link to "victim". The write must fail with "write: " and leave the
  // victim's content as it was.
  std::filesystem::create_symlink(dir / "victim", dir / "config.tmp");
  const auto r = write_file_atomic(dir / "config.json", dir / "config.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(dir / "victim"), "keep");
}

TEST(AtomicWrite, AFifoAtTheTemporaryPathFailsAtOnceWithoutBlocking) {
  TempDir dir;
  mirvek::testing::write_file(dir / "config.json", "old");
  // An ordinary open for writing on a FIFO waits for a reader. Here the write must return an error
  // at once, and the target keeps "old".
  ASSERT_EQ(::mkfifo((dir / "config.tmp").c_str(), 0600), 0);
  const auto r = write_file_atomic(dir / "config.json", dir / "config.tmp", "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(dir / "config.json"), "old");
}

TEST(AtomicWrite, ErrorsCarryThePrefixAndLeaveTheTargetUnchanged) {
  TempDir dir;
  const auto target = dir / "config.json";
  mirvek::testing::write_file(target, "old");
  // A folder where the temporary file should go makes the write fail, even for root.
  std::filesystem::create_directory(dir / "config.tmp");
  // The caller's prefix "queue " comes before "write: ", and the message ends with a closing
  // parenthesis.
  const auto r = write_file_atomic(target, temp_path_for(target), "new", 0644, "queue ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("queue write: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
  EXPECT_EQ(mirvek::testing::read_file(target), "old");
}

TEST(AtomicWrite, AFailedReplaceLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder at the target cannot be replaced by a file.
  const auto target = dir / "state.json";
  // The target is a folder that holds "inside", so the rename fails with "replace: ". The
  // temporary is removed afterwards, and the folder stays.
  std::filesystem::create_directories(target / "inside");
  const auto r = write_file_atomic(target, temp_path_for(target), "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("replace: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST(AtomicWrite, ATargetWithoutFolderOrNameIsRefusedInItsOwnWordsAndNothingIsTouched) {
  TempDir dir;
  // Relative targets would land in the working folder: make that the test's own.
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder becomes the test's own, so anything a relative target created would show up
  // in dir; it is restored before the emptiness check.
  std::filesystem::current_path(dir.path());
  struct Case {
    std::filesystem::path target, tmp;
    std::string_view own_text;
    std::string error;
  };
  // A bare name, the empty path, root, a trailing slash and an invalid UTF-8 name (shown with the
  // replacement character) are all refused in the common wording without the "queue " prefix. A
  // non-empty own_text replaces the whole message.
  const std::initializer_list<Case> cases{
      {"queue.jsonl", "queue.tmp", "", R"(Percorso del file non valido: "queue.jsonl")"},
      {"", "state.tmp", "", R"(Percorso del file non valido: "")"},
      {"/", "/state.tmp", "", R"(Percorso del file non valido: "/")"},
      {dir / "sub/", dir / "sub.tmp", "",
       "Percorso del file non valido: \"" + (dir / "sub/").string() + "\""},
      {"stato\xff.json", "stato.tmp", "", "Percorso del file non valido: \"stato\xEF\xBF\xBD.json\""},
      // A caller with a wording of its own (the configuration's files) gets exactly that.
      {"config.json", "config.tmp", "Percorso di configurazione non valido",
       "Percorso di configurazione non valido"},
  };
  for (const auto& c : cases) {
    const auto r = write_file_atomic(c.target, c.tmp, "x", 0644, "queue ", c.own_text);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(r.error(), c.error) << c.target;
    // The callback form refuses the same targets with the same words.
    const auto w = write_file_atomic_with(
        c.target, c.tmp, [](int) { return 0; }, 0644, "", c.own_text);
    ASSERT_FALSE(w.has_value()) << c.target;
    EXPECT_EQ(w.error(), c.error) << c.target;
  }
  std::filesystem::current_path(before);
  // The folder staying empty and no /state.tmp existing show that no refused case touched the
  // disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(std::filesystem::exists("/state.tmp"));
}

TEST(AtomicWrite, ConcurrentReaderSeesOldOrNewNeverPartial) {
  TempDir dir;
  const auto target = dir / "state.json";
  // Two 200000-byte contents; the reader counts any read that equals neither of them.
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(write_file_atomic(target, dir / "state.tmp", a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string s = mirvek::testing::read_file(target);
      if (s != a && s != b) ++bad;
    }
  });
  // 40 writes alternating between the two contents: even passes write b, odd passes write a.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(write_file_atomic(target, dir / "state.tmp", i % 2 ? a : b).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Writers in one process that share a temporary file (one target, or two targets whose names
// differ only in the extension) take turns: every write succeeds and each target always holds one
// writer's content whole.
TEST(AtomicWrite, WritersSharingATemporaryFileTakeTurns) {
  TempDir dir;
  const std::filesystem::path targets[2] = {dir / "config.json", dir / "config.dat"};
  // config.json and config.dat map to the same config.tmp, which this test relies on.
  ASSERT_EQ(temp_path_for(targets[0]), temp_path_for(targets[1]));
  std::vector<std::string> contents;
  // Four 300000-byte contents of 'a' to 'd'. Writer w writes contents[w] to targets[w % 2], so two
  // writers share each target and all four share one temporary.
  for (char c : std::string("abcd")) contents.emplace_back(300000, c);
  const auto whole = [&](const std::string& s) {
    return std::find(contents.begin(), contents.end(), s) != contents.end();
  };

  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0}, torn_reads{0};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& target : targets) {
        // A target may not exist yet before its first write, so only existing targets are read.
        if (std::filesystem::exists(target) && !whole(mirvek::testing::read_file(target))) ++torn_reads;
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t w = 0; w < contents.size(); ++w) {
    writers.emplace_back([&, w] {
      const auto& target = targets[w % 2];
      for (int i = 0; i < 25; ++i) {
        if (!write_file_atomic(target, temp_path_for(target), contents[w])) ++failed_writes;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(torn_reads.load(), 0);
  for (const auto& target : targets) EXPECT_TRUE(whole(mirvek::testing::read_file(target)));
  // Once every writer has finished, the shared temporary is gone.
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(targets[0])));
}

}  // namespace
}  // namespace mirvek
