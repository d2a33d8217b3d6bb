#pragma once
// What the log-folder reader remembers of the folder: logs-state.json, held in memory for the life
// of the process and written whole, with one atomic write, per commit; and what only this process
// knows: files whose records are already queued but not yet committed (a failed queue write, a
// commit still to come), and files whose last line had no line feed, with the time each was first
// seen at its size and time. What is held stays within one entry per file, whatever the number of
// cycles.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/time.h"
#include "logs/listing.h"

namespace mirvek::logs {

inline constexpr std::string_view kStateFileName = "logs-state.json";
inline constexpr std::string_view kStateTempName = "logs-state.tmp";

// What the state remembers of one file read: its name (the listed file's id_name), size and whole-second
// modification time.
struct LogFileMark {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const LogFileMark&) const = default;
};

// A last line without a line feed may still be being written: a till's program that writes
// through a block buffer stops in the middle of a line until its next flush, which on a quiet till
// can be many minutes away, and such a half line read as a row gives a record that never happened
// (a deposit of 1,00 for one of 1.500,00, a date read as an amount). So that line waits for its line
// feed. Some writers never end their last line, though, and its row must still go out; it does once
// the file has been quiet for kUnfinishedLineQuietMillis: an hour without a byte is far beyond the
// flush of any writer that flushes on a timer or on a pause (the system's write-back, a share's
// write-behind, logging libraries), and a till quiet for that long has usually closed its file.
// Quiet counts either way:
// - on the agent's steady clock, since this process first saw the file at its present size and time;
// - or by the file's own modification time against the wall clock, which a restart does not reset.
//   A shared folder whose clock runs ahead of ours makes the file look younger (the line waits
//   longer, up to the steady-clock hour); one whose clock runs behind releases the line early by
//   that much. Accepted: a clock an hour off is rare, and the line still waits out the writer's
//   flush on the steady clock in every process that saw it change.
// No other file's arrival releases the line: a folder of tills (names differing in a digit) or of
// daily files gains files while another file's writer is still in the middle of a line.
inline constexpr std::int64_t kUnfinishedLineQuietMillis = 60 * 60'000;

// How far a file was read into the queue: its first `lines` physical lines, which are its first
// `bytes` bytes (always ending just after a line feed), whose SHA-256 is `sha256` (64 lowercase hex
// digits). A file that still begins with those bytes only grew, and is read from the line after.
struct LogCheckpoint {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const LogCheckpoint&) const = default;
};

// How the reader takes one listed file.
struct FilePlan {
  bool skip = false;  // unchanged since it was read: not opened
  // A last line without a line feed may be held back until its file has settled; without this it
  // always counts.
  bool hold_last_line = false;
  // With hold_last_line: the file has kept its listed size and time long enough (see
  // kUnfinishedLineQuietMillis), so that line counts, if the file is read at its listed size.
  bool last_line_counts = true;
  // Records come only from this physical line on (1-based); the lines before it were queued already.
  std::uint64_t from_line = 1;
  // The file was queued up to this point: if it still begins with the same bytes, records come only
  // from the line after it; if not (rewritten, edited in place), the file is read whole.
  std::optional<LogCheckpoint> resume;
};

// What the walk tells the state of one file read, once all its records are in the queue.
struct HandedFile {
  LogFileMark mark;
  // The physical line (1-based) of a last line without a line feed, read at the listed size, that
  // is not blank; 0 when there is none.
  std::uint64_t tail_line = 0;
  bool tail_held = false;  // that line gave no record yet
  Instant seen_at;         // the steady clock just after the listing that gave `mark`
  bool commit = false;     // to be written into logs-state.json (`watch` on, nothing held back)
  // With `watch` on: how far the file is now queued, written into its entry by the same commit, held
  // last line or not (a held line lies past it).
  std::optional<LogCheckpoint> checkpoint;
};

class LogsState {
 public:
  // Brings the copy in memory up to logs-state.json in `data_folder`: the file is read and parsed
  // only when it is not the one this state last read or wrote. Anything unreadable, not UTF-8 or
  // not JSON reads as {"files": {}}; valid JSON is taken as it is, whatever its type.
  void refresh(const std::filesystem::path& data_folder);

  // How to read the file `mark` describes, as a listing begun at `listed` (steady clock) found it,
  // at `wall` (the wall clock). With `skip_unchanged`, a file whose entry matches, or whose records
  // this process has already queued at this size and time, is skipped, and a file with a checkpoint
  // (in its entry, or handed over since) is planned to resume there. With `hold_last_line`, a last
  // line without a line feed counts only once the file has been quiet long enough (see
  // kUnfinishedLineQuietMillis), or when logs-state.json already records it so; otherwise it
  // always counts.
  FilePlan plan(const LogFileMark& mark, bool skip_unchanged, bool hold_last_line, Instant listed,
                Instant wall = {}) const;

  // Every record of the file is now in the queue (in memory or in its file), as the queue counted
  // them: `appended` is its appended() once they were pushed or found pending.
  void handed(const HandedFile& file, std::uint64_t appended);

  // True when some file handed over in this process is still waiting for its commit.
  bool commit_waiting() const;

  // Writes into logs-state.json every file handed over and not yet committed whose records the
  // queue holds durably (its "mtime" and "size" when nothing was held back, and its checkpoint as
  // "lines", "bytes" and "sha256") (handed with `appended` at most `durable`); the others wait for a later
  // commit. Written through logs-state.tmp, one rename, with the entries already there kept as they
  // are; a top level or "files" member that is not an object is replaced by an empty object. When
  // the write fails the entries stay in memory and go out with the next commit. The data folder is
  // not created.
  Status commit(const std::filesystem::path& data_folder, std::uint64_t durable);

  // Entries held beside logs-state.json: files waiting for their commit or for a later write, and
  // files with an unfinished last line. Asked by the tests and benchmarks that bound them.
  std::size_t held_entries() const {
    std::lock_guard lock(mutex_);
    return handed_.size() + tails_.size() + unsaved_.size();
  }

  // ---- For tests (tests/support/commit_watch.h). ----
  // While set, every call of commit() hands `watch` the queue's durable count it was given and
  // whether it goes on to write logs-state.json, under this state's lock: a test sees each write
  // and, from the count rising, each flush of the queue before one. Set before any cycle runs.
  // Unset in the application: one test of an empty function per commit.
  using TEST_CommitWatch = std::function<void(std::uint64_t durable, bool writes)>;
  void TEST_watch_commits(TEST_CommitWatch watch);

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  // What a commit writes of one file.
  struct Entry {
    LogFileMark mark;
    bool whole = false;  // read to its end with nothing held back: "mtime" and "size" are set
    std::optional<LogCheckpoint> checkpoint;
  };
  struct Handed {
    Entry entry;
    std::uint64_t appended = 0;  // the queue's count once the file's records were in it
  };
  struct Tail {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    Instant since;                    // first seen at this size and time
    std::uint64_t queued_before = 0;  // the lines before this one were queued; 0: none known
  };
  static FileId identity(const std::filesystem::path& file);
  void load(const std::filesystem::path& data_folder);

  mutable std::mutex mutex_;
  Json doc_;
  std::filesystem::path folder_;                    // whose file doc_ holds; empty before the first refresh
  FileId file_id_;                                  // of logs-state.json as last read or written
  std::unordered_map<std::string, Entry> unsaved_;  // set in doc_, not yet written (a failed write)
  std::unordered_map<std::string, Handed> handed_;  // handed over, not yet committed
  std::unordered_map<std::string, Tail> tails_;     // files last read with an unfinished last line
  TEST_CommitWatch test_watch_;
};

}  // namespace mirvek::logs
