#pragma once
// Records the server keeps refusing alone, set aside beside the queue in queue.too-large.jsonl:
// they stop holding up the records behind them, and are kept whole, as their queue lines, for
// whoever looks after the shop to hand on. Nothing there is final: the push offers them again now
// and then, and a record the server takes leaves the file.
//
// Each record is appended as one line and flushed, so setting one aside costs that record's bytes,
// whatever the file already holds; a record the server takes leaves by a rewrite of the file. The
// ids the file holds are read once and then kept in memory; they are read again only when the file
// is no longer as this object left it (another file in its place, or a change made by hand), so an
// id is never written twice.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "queue/queue_line.h"

namespace mirvek::agent {

inline constexpr std::string_view kQueueTooLargeFileName = "queue.too-large.jsonl";
// The most the file holds: a record that would take it past this is not set aside (it stays queued).
inline constexpr std::size_t kQueueTooLargeCap = std::size_t{64} << 20;

// The file beside one queue. Not safe for two threads at once: its owner (the agent state) lets
// one push at a time use it.
class TooLargeFile {
 public:
  TooLargeFile() = default;
  TooLargeFile(const TooLargeFile&) = delete;
  TooLargeFile& operator=(const TooLargeFile&) = delete;

  // Reads which records the file beside `queue_path` holds, so that count() tells from the start.
  // A file that is missing holds none; one that cannot be read is read again at the next call.
  void load(const std::filesystem::path& queue_path);

  // Adds the queue line of the record `id` (without its line feed) to queue.too-large.jsonl beside
  // `queue_path`, unless a line of that record is there already. On success the line is on the
  // storage device (a file this call created: its folder synced too); on failure the file is as it
  // was. A last line without its line feed (a cut write, a hand edit) is ended first, so the new
  // line never joins it. The file is no more readable than the queue file, nor than it already
  // was. Fails ("queue set aside: {}") when the file cannot be opened, written or made durable, or
  // would pass kQueueTooLargeCap.
  Status add(const std::filesystem::path& queue_path, std::string_view id, std::string_view line);

  // The records the file holds, as their lines, in file order, each id once (none when the file
  // is missing). Fails ("queue set aside: {}") when it cannot be read.
  Result<std::vector<QueueLine>> records(const std::filesystem::path& queue_path);

  // Takes the lines of the record `id` out of the file, which is replaced whole through a
  // temporary file (a kill leaves the old file or the new one); nothing when it holds none.
  Status remove(const std::filesystem::path& queue_path, std::string_view id);

  // How many records the file held when this object last read or wrote it; any thread may ask.
  std::size_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  // Whether the file opened as `info` is the one whose ids are known, as this object left it.
  bool known(const std::filesystem::path& target, const struct stat& info) const;
  void note(const std::filesystem::path& target, const struct stat& info);
  // Reads the file's ids again when it is not as this object left it. 0 or the errno.
  int follow(const std::filesystem::path& target, const struct stat& info);

  std::filesystem::path target_;  // the file whose ids are known; empty: none yet
  std::unordered_set<std::string> ids_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
  std::atomic<std::size_t> count_{0};
};

}  // namespace mirvek::agent
