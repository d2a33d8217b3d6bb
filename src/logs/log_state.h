#pragma once
// What the log-folder reader remembers of the folder: logs-state.json, held in memory for the life
// of the process and written whole, with one atomic write, per commit; and what only this process
// knows: files whose records are already queued but not yet committed (a failed queue write, a
// commit still to come), and files read while their last line was still unfinished.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace mirvek::logs {

inline constexpr std::string_view kStateFileName = "logs-state.json";
inline constexpr std::string_view kStateTempName = "logs-state.tmp";

// What the state remembers of one file read: its name (see state_name), size and whole-second
// modification time.
struct LogFileMark {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const LogFileMark&) const = default;
};

// The name of a file in logs-state.json: its last path component as text. A name that is not valid
// UTF-8 would lose its odd bytes in that text, so two such names could share an entry; it gets the
// text followed by "/" and the hexadecimal digits of its bytes instead. No file name holds a "/",
// so this never meets the name of another file.
std::string state_name(const std::filesystem::path& path);
// The same for a file named `file_name` (the name's bytes, without a folder).
std::string state_name_for(std::string_view file_name);

// How the reader takes one listed file.
struct FilePlan {
  bool skip = false;             // unchanged since it was read: not opened
  bool last_line_counts = true;  // a last line without a line feed gives a record
  // Records come only from this physical line on (1-based); the lines before it were queued already.
  std::uint64_t from_line = 1;
};

class LogsState {
 public:
  // Brings the copy in memory up to logs-state.json in `data_folder`: the file is read and parsed
  // only when it is not the one this state last read or wrote. Anything unreadable, not UTF-8 or
  // not JSON reads as {"files": {}}; valid JSON is taken as it is, whatever its type.
  void refresh(const std::filesystem::path& data_folder);

  // How to read the file `mark` describes. With `skip_unchanged`, a file whose entry matches, or
  // whose records this process has already queued at this size and time, is skipped. With
  // `hold_last_line`, a last line without a line feed counts only once the file is seen unchanged
  // a second time (it may still be being written); otherwise it always counts.
  FilePlan plan(const LogFileMark& mark, bool skip_unchanged, bool hold_last_line) const;

  // Every record of the file is now in the queue (in memory or in its file). `held_line`: the
  // physical line number of an unfinished last line that gave no record yet, 0 when none.
  void handed(const LogFileMark& mark, std::uint64_t held_line);

  // True when some file handed over in this process is still waiting for its commit.
  bool commit_waiting() const;

  // Writes every file handed over and not yet committed into logs-state.json (through
  // logs-state.tmp, one rename), with the entries already there kept as they are; a top level or
  // "files" member that is not an object is replaced by an empty object. When the write fails the
  // entries stay in memory and go out with the next commit. The data folder is not created.
  Status commit(const std::filesystem::path& data_folder);

  // Commits and state-file writes done so far, and flushes of the queue recorded by the caller.
  std::uint64_t commits() const;
  void count_queue_flush();
  std::uint64_t queue_flushes() const;

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Handed {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t held_line = 0;
  };
  static FileId identity(const std::filesystem::path& file);
  void load(const std::filesystem::path& data_folder);

  mutable std::mutex mutex_;
  Json doc_;
  std::filesystem::path folder_;                    // whose file doc_ holds; empty before the first refresh
  FileId file_id_;                                  // of logs-state.json as last read or written
  std::vector<LogFileMark> unsaved_;                // set in doc_ but not yet written (a failed write)
  std::unordered_map<std::string, Handed> handed_;  // handed over, not yet committed
  std::vector<std::string> waiting_;                // names handed over since the last commit
  std::uint64_t commits_ = 0;
  std::uint64_t flushes_ = 0;
};

}  // namespace mirvek::logs
