#include "logs/log_file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "logs/fixture.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

TEST(QuotedPath, EscapesBackslashesQuotesAndControls) {
  struct Case {
    std::string_view path;
    std::string_view quoted;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"C:\\Logs\\a.log", "\"C:\\\\Logs\\\\a.log\""},
           {"/logs/it's.log", "\"/logs/it's.log\""},
           {"/logs/say \"hi\".log", "\"/logs/say \\\"hi\\\".log\""},
           {"/logs/a\nb\t.log", "\"/logs/a\\nb\\t.log\""},
           {"/logs/\x01.log", "\"/logs/\\u{1}.log\""},
           {"/logs/caff\xE8.log", "\"/logs/caff\xEF\xBF\xBD.log\""},
       }) {
    EXPECT_EQ(quoted_path(std::filesystem::path(std::string(c.path))), c.quoted);
  }
}

// A file opened inside its folder on the listing's word for its size reads what is there now, and
// anything swapped in for it that is not a regular file is refused as a checked open refuses it,
// at once, however much it could give.
TEST(LogFilePiecesAt, ReadsWhatIsThereAndRefusesWhatIsNotAFileWithoutBlocking) {
  const mirvek::testing::TempDir dir;
  // Rows enough to fill several pieces of 64 bytes.
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "2024-01-01 10:00:" + std::to_string(10 + i) + ";Vendita;1,00\n";
    return text;
  }();
  UniqueFd writer;  // a FIFO's writer, kept open for the case
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::uint64_t listed;
    std::optional<std::string> read;  // the bytes read; none when it must be refused as open refuses it
    bool fifo = false;
  };
  const std::vector<Case> cases{
      {"as listed", [&](const auto& f) { mirvek::testing::write_file(f, lines); }, lines.size(), lines},
      {"grown since", [&](const auto& f) { mirvek::testing::write_file(f, lines); }, 30, lines},
      {"cut since", [&](const auto& f) { mirvek::testing::write_file(f, "ab\n"); }, 4000,
       std::string("ab\n")},
      {"emptied since", [&](const auto& f) { mirvek::testing::write_file(f, ""); }, 10, std::string()},
      {"FIFO without writer", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, 10, {}, true},
      {"FIFO with a writer and nothing written",
       [&](const auto& f) {
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         writer.reset(::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(writer.valid());
       },
       10,
       {},
       true},
      {"FIFO holding more than listed",
       [&](const auto& f) {
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         writer.reset(::open(f.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(writer.valid());
         ASSERT_EQ(::write(writer.get(), lines.data(), 200), 200);
       },
       10,
       {},
       true},
      {"folder", [](const auto& f) { std::filesystem::create_directory(f); }, 4096, {}},
      {"link to an endless device",
       [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); },
       10,
       {}},
  };
  const UniqueFd folder_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder_fd.valid());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "cassa_" + std::to_string(++n) + ".csv";
    const auto path = dir / name;
    c.make(path);
    Result<std::string> got = fail(std::string("not read"));
    auto work = [&] {
      got = read_all_pieces(LogFilePieces::open_at(folder_fd.get(), dir.path(), name, c.listed, 64));
    };
    if (c.fifo) {
      ASSERT_TRUE(mirvek::testing::finishes_without_fifo_peer(work, {path}));
    } else {
      work();
    }
    if (c.read) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.read);
    } else {
      // The same refusal, in the same words, as a read that asks the file's kind first.
      const auto checked = read_log_file(path);
      ASSERT_FALSE(checked);
      ASSERT_FALSE(got) << "read " << got->size() << " bytes";
      EXPECT_EQ(got.error(), checked.error());
    }
    writer.reset();
  }
}

}  // namespace
}  // namespace mirvek::logs
