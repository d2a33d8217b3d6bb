#include "logs/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "logs/fixture.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

namespace fs = std::filesystem;

// A listing of the files named in `names` (written with `contents`), in that order, as the
// folder walk holds it.
LogListing listing_of(const mirvek::testing::TempDir& dir, const std::vector<std::string>& names,
                      const std::vector<std::string>& contents) {
  LogListing listing;
  listing.folder = dir.path();
  listing.dir.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < names.size(); ++i) {
    mirvek::testing::write_file(dir / names[i], contents[i]);
    listing.files.push_back(ListedFile{names[i], contents[i].size(), 0, {}});
  }
  return listing;
}

constexpr std::size_t kPiece = 1024;

// How far the read-ahead thread has asked about files, so a test takes a file only once the thread
// has come to it: the walk itself never waits for that, it reads a file the thread has not reached.
class Progress {
 public:
  std::optional<PieceCut> saw(std::size_t index, std::optional<PieceCut> answer) {
    std::lock_guard lock(mutex_);
    furthest_ = std::max(furthest_, index + 1);
    changed_.notify_all();
    return answer;
  }
  void wait_past(std::size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return furthest_ > index; });
  }
  // False when the thread did not come past `index` within `limit`.
  bool comes_past(std::size_t index, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return furthest_ > index; });
  }
  std::size_t furthest() {
    std::lock_guard lock(mutex_);
    return furthest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t furthest_ = 0;  // the highest index asked about, plus one
};

// The walk gets each wanted small file whole, in listing order, exactly as a read of its own
// would give it, and never finds the thread more than its window ahead; files it does not want,
// files too large to read ahead and files before the first are left to the walk.
TEST(ReadAhead, GivesWantedSmallFilesWholeInOrderAndStaysWithinItsWindow) {
  const mirvek::testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> contents;
  constexpr std::size_t kFiles = 3 * kReadAheadFiles;
  for (std::size_t i = 0; i < kFiles; ++i) {
    names.push_back("cassa_" + std::to_string(i) + ".csv");
    contents.push_back("Data;Tipo\n2024-01-01 10:00:00;Vendita " + std::to_string(i) + "\n");
  }
  contents[9] = "";                                                  // empty
  contents[kFiles - 1] = std::string(kReadAheadFileBytes + 1, 'x');  // too large to read ahead
  const LogListing listing = listing_of(dir, names, contents);
  const std::size_t fds_before = mirvek::testing::open_fd_count();

  Progress progress;
  {
    ReadAhead ahead(listing, 2, kPiece, [&](std::size_t i) {
      // Every fifth file is left out by the walk.
      return progress.saw(i, i % 5 == 3 ? std::nullopt : std::optional(PieceCut::line_feed));
    });
    // Left alone, the thread fills its window and stops there, holding none of the files open.
    progress.wait_past(2 + kReadAheadFiles - 1);
    EXPECT_FALSE(progress.comes_past(2 + kReadAheadFiles, std::chrono::milliseconds(200)));
    EXPECT_LE(mirvek::testing::open_fd_count(), fds_before + 1);  // the last one, perhaps, still being read
    for (std::size_t i = 0; i < kFiles; ++i) {
      SCOPED_TRACE(i);
      if (i >= 2 && i != kFiles - 1) progress.wait_past(i);
      auto got = ahead.take(i);
      // Never further ahead than the window beyond the file the walk has just asked for (or
      // beyond the first file to read ahead).
      EXPECT_LE(progress.furthest(), std::max<std::size_t>(i + 1, 2) + kReadAheadFiles);
      const bool expected = i >= 2 && i % 5 != 3 && i != kFiles - 1;
      ASSERT_EQ(got.has_value(), expected);
      if (!expected) continue;
      auto bytes = read_all_pieces(std::move(*got));
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, contents[i]);
    }
  }
  // Whole files are closed once read, and whatever was left is closed with the thread.
  EXPECT_EQ(mirvek::testing::open_fd_count(), fds_before);
}

// What changed after the listing: a file that grew past a piece still reads whole, in pieces; a
// file gone gives the error a read of its own gives; a file given back as it was read ahead and
// read again from its start (as a read that checks its encoding first does) gives the same bytes.
TEST(ReadAhead, FilesChangedSinceTheListingReadAsTheyAreNow) {
  const mirvek::testing::TempDir dir;
  const std::vector<std::string> names{"a.csv", "b.csv", "c.csv", "d.csv"};
  const std::vector<std::string> contents{"first\n", "second\n", "third\n", "fourth\n"};
  const LogListing listing = listing_of(dir, names, contents);
  std::string grown;
  for (int i = 0; i < 100; ++i) grown += "line " + std::to_string(i) + " of a file that grew\n";
  mirvek::testing::write_file(dir / "b.csv", grown);
  fs::remove(dir / "c.csv");
  const auto gone =
      read_all_pieces(LogFilePieces::open_at(listing.dir.get(), listing.folder, "c.csv", 6, kPiece));
  ASSERT_FALSE(gone);

  Progress progress;
  ReadAhead ahead(listing, 1, kPiece, [&](std::size_t i) { return progress.saw(i, PieceCut::line_feed); });
  EXPECT_FALSE(ahead.take(0).has_value());
  progress.wait_past(3);
  auto b = ahead.take(1);
  ASSERT_TRUE(b.has_value());
  auto b_bytes = read_all_pieces(std::move(*b));
  ASSERT_TRUE(b_bytes) << b_bytes.error();
  EXPECT_EQ(*b_bytes, grown);

  auto c = ahead.take(2);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->has_value());
  EXPECT_EQ(c->error(), gone.error());

  auto d = ahead.take(3);
  ASSERT_TRUE(d.has_value() && d->has_value());
  LogFilePieces& pieces = **d;
  auto first = pieces.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "fourth\n");
  ASSERT_TRUE(pieces.at_end());
  ASSERT_TRUE(pieces.rewind(4));
  auto again = pieces.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "four");
  auto end = pieces.next();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
}

// Bytes the allocator has handed out and not got back, over every thread.
std::uint64_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Files listed small that grew to many pieces before the thread came to them: each is read ahead
// up to a piece, so the window is counted by the bytes it holds, not by the sizes listed. Measured
// in the allocator's own figures each time the thread is about to read a file, what it holds then
// stays under the budget, so with that file no more than the budget and one piece is ever held.
TEST(ReadAhead, FilesThatGrewAfterTheListingAreCountedByTheBytesHeld) {
  constexpr std::size_t kBigPiece = 256u << 10;
  const std::uint64_t base = heap_in_use();
  {
    std::vector<char> probe(1u << 20, 'x');
    if (heap_in_use() < base + (1u << 20)) GTEST_SKIP() << "the allocator's figures are not this allocator's";
  }
  const mirvek::testing::TempDir dir;
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < kReadAheadFiles; ++i) {
    names.push_back("cassa_" + std::to_string(i) + ".log");
    contents.push_back("2024-01-01 10:00:00;Versamento;1,00\n");
  }
  const LogListing listing = listing_of(dir, names, contents);
  // Each grows to a few pieces after the listing.
  std::string grown;
  while (grown.size() < 3 * kBigPiece)
    grown += "2024-01-01 10:00:00;Versamento;1,00;una riga che si allunga\n";
  for (const auto& name : names) mirvek::testing::write_file(dir / name, grown);

  Progress progress;
  std::mutex mutex;
  std::uint64_t before_read = heap_in_use();
  std::uint64_t most_held = 0;        // the most held by the read-ahead as it came to a file
  std::atomic<bool> walking = false;  // from then on, the walk's own file is held too: not counted
  {
    ReadAhead ahead(listing, 0, kBigPiece, [&](std::size_t i) {
      if (!walking) {
        std::lock_guard lock(mutex);
        const std::uint64_t now = heap_in_use();
        most_held = std::max(most_held, now > before_read ? now - before_read : 0);
      }
      return progress.saw(i, PieceCut::line_feed);
    });
    // Left alone, it reads ahead as far as its budget lets it; given the time to go on, it would
    // come to the last file only by holding far more than the budget.
    progress.wait_past(kReadAheadBytes / kBigPiece - 1);
    (void)progress.comes_past(kReadAheadFiles - 1, std::chrono::milliseconds(300));
    walking = true;
    for (std::size_t i = 0; i < kReadAheadFiles; ++i) {
      auto got = ahead.take(i);
      if (!got) continue;  // the walk came first: it reads the file itself
      auto bytes = read_all_pieces(std::move(*got));
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, grown) << i;
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_GE(most_held, kReadAheadBytes / 2) << "the grown files were held";
  EXPECT_LT(most_held, kReadAheadBytes + kBigPiece);
}

}  // namespace
}  // namespace mirvek::logs
