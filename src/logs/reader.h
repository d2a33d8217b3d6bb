#pragma once
// Words the log reader coins:
//   part: the records of one file, or of a bounded piece of a large one, handed over at a time (LogsPart).
//   handed (over): a file whose records are all queued, told to LogsState::handed ahead of its commit.
//   tail: a file's last line with no line feed yet; it may be held back (no record) until the file settles.
//   settle: a file has settled once it kept its size and time long enough (kUnfinishedLineQuietMillis).
//
// The log-folder reader: the fallback source that turns the machine's log files into records and
// remembers, in logs-state.json, which files it has already read.
//
// Reading and remembering are two steps: the reader hands over the records together with the
// state change, and the change is written (LogsState::commit, or commit_logs_state after
// read_logs) only once the caller has queued the records, so a crash or a failed queue write in
// between never marks unqueued rows as read.
//
// read_logs_each hands the records over a file at a time, a large file in bounded parts, so a
// history of any size is read in bounded memory; the caller commits the files whose records are
// safe in groups. read_logs collects everything of one call.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/result.h"
#include "logs/log_state.h"
#include "logs/state_file.h"
#include "parse/payload.h"

namespace mirvek::config {
struct LogsConfig;
}

namespace mirvek::logs {

inline constexpr std::string_view kLogsDisabled = "La sorgente log è disattivata";
inline constexpr std::string_view kLogsFolderMissing = "Indica la cartella dei log di Cashlogy";
inline constexpr std::string_view kNoLogFiles = "Nessun file trovato in {} con pattern {}";
inline constexpr std::string_view kInvalidJson = "JSON non valido: {}";

// What one read counts and warns about.
struct LogsReadCounts {
  std::vector<std::string> warnings;  // one "JSON non valido: {}" per JSON file that fails to parse
  std::uint64_t files = 0;            // files listed, skipped ones included
  std::uint64_t rows = 0;             // CSV data lines, JSON elements, non-blank text lines
  std::uint64_t skipped = 0;          // unchanged files plus rows that gave no event
};

struct LogsReadResult : LogsReadCounts {
  std::vector<parse::SnapshotPayload> snapshots;
  std::vector<parse::EventPayload> events;
  // Present when `watch` is on and at least one file was read: hand it to commit_logs_state
  // after the records are safely queued. Nothing is written by read_logs itself.
  std::optional<LogsStateUpdate> state_update;
};

// The bounds of one part handed over by read_logs_each.
inline constexpr std::size_t kLogsPartRecords = 16384;  // records
// Bytes of a log file read at once. A JSON document larger than a piece is never held whole: it is
// checked piece by piece, then read again, its array's elements handed out as they come.
inline constexpr std::size_t kLogsPieceBytes = 8u << 20;

// The bounds of what one read holds at once; only tests tune them.
struct LogsReadSizes {
  std::size_t part_records = kLogsPartRecords;
  std::size_t piece_bytes = kLogsPieceBytes;
};

// The reader keeps its state in `env.data_folder` and dates rows by `env.wall` and `env.zone`.
Result<LogsReadResult> read_logs(const config::LogsConfig& config, const Env& env, LogsReadSizes sizes = {});

// Records of one file, or of a part of it, in file order then row order, as read_logs would list
// them. A file's last part (`file_end`) holds at least one record whenever the file gave any, so
// an earlier part of a file is only ever followed by a part that is not empty.
struct LogsPart {
  std::vector<parse::SnapshotPayload> snapshots;
  std::vector<parse::EventPayload> events;
  bool file_end = false;
  // On a file's last part: what the state would record of the file.
  LogFileMark mark;
  // On a file's last part: the physical line number of an unfinished last line that was held back
  // (it gives its record once the file has settled, see LogsState::plan), 0 when none was.
  std::uint64_t held_line = 0;
  // On a file's last part: the physical line number of an unfinished last line read at the file's
  // listed size, held back or not; 0 when there is none. With the time just after the listing on
  // the steady clock, it tells the state since when the file has looked the same.
  std::uint64_t tail_line = 0;
  Instant seen_at;
  // With `watch` on, on a file's last part when no line was held back: the file's entry, to be
  // committed once the records of this part and of the file's earlier parts are safely queued.
  std::optional<LogFileMark> commit;
  // With `watch` on, on a file's last part: how far the file is now read (LogsState::handed).
  std::optional<LogCheckpoint> checkpoint;
  // Set by the sink when it can take no more records: the walk reads no further and the call ends
  // with what it counted so far. A file not ended by then is never handed over, so it is read
  // again by a later call.
  bool stop = false;
};

// Called with each part in turn; it may take the records out. Files left out as unchanged give
// no part; every file read gives at least its last one.
using LogsSink = std::function<void(LogsPart& part)>;

// read_logs, a part at a time. A failure returns the same error text as read_logs, but the parts of
// the files read before it (and of the failing file up to the failure) have been handed over
// already; the failing file's last part never is, so it is never committed.
//
// With `memory` (the process's LogsState, refreshed here from logs-state.json), files are skipped
// and planned by it: a file whose records this process already queued is not read again, and a
// last line without a line feed counts only once its file is seen unchanged (see
// LogsState::plan); the caller reports each file handed over and commits through it. Without it
// the state is read from logs-state.json for this call alone and every last line counts.
Result<LogsReadCounts> read_logs_each(const config::LogsConfig& config, const Env& env, const LogsSink& sink,
                                      LogsReadSizes sizes = {}, LogsState* memory = nullptr);

}  // namespace mirvek::logs
