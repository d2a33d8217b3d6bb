#pragma once
// The log-folder reader: the fallback source that turns the machine's log files into records and
// remembers, in logs-state.json, which files it has already read.
//
// Reading and remembering are two steps: read_logs returns the records together with the state
// change, and commit_logs_state writes that change only once the caller has queued the records,
// so a crash or a failed queue write in between never marks unqueued rows as read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_zone.h"
#include "common/result.h"
#include "common/time.h"
#include "parse/payload.h"

namespace mirvek::config {
struct LogsConfig;
}

namespace mirvek::logs {

inline constexpr std::string_view kStateFileName = "logs-state.json";
inline constexpr std::string_view kStateTempName = "logs-state.tmp";

inline constexpr std::string_view kLogsDisabled = "La sorgente log è disattivata";
inline constexpr std::string_view kLogsFolderMissing = "Indica la cartella dei log di Cashlogy";
inline constexpr std::string_view kNoLogFiles = "Nessun file trovato in {} con pattern {}";
inline constexpr std::string_view kInvalidJson = "JSON non valido: {}";

// What the state remembers of one file read: its name (last path component), size and
// whole-second modification time.
struct LogFileMark {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const LogFileMark&) const = default;
};

// The entries one read adds to logs-state.json, in the order the files were read.
struct LogsStateUpdate {
  std::vector<LogFileMark> files;
};

struct LogsReadResult {
  std::vector<parse::SnapshotPayload> snapshots;
  std::vector<parse::EventPayload> events;
  std::vector<std::string> warnings;  // one "JSON non valido: {}" per JSON file that fails to parse
  std::uint64_t files = 0;            // files listed, skipped ones included
  std::uint64_t rows = 0;             // CSV data lines, JSON elements, non-blank text lines
  std::uint64_t skipped = 0;          // unchanged files plus rows that gave no event
  // Present when `watch` is on and at least one file was read: hand it to commit_logs_state
  // after the records are safely queued. Nothing is written by read_logs itself.
  std::optional<LogsStateUpdate> state_update;
};

// Where the reader keeps its state and how it tells the time; empty or null members mean the
// data folder, the system clock and the process zone.
struct LogsReadEnv {
  std::filesystem::path data_folder;
  const Clock* clock = nullptr;
  const LocalZone* zone = nullptr;
};

Result<LogsReadResult> read_logs(const config::LogsConfig& config);
Result<LogsReadResult> read_logs(const config::LogsConfig& config, const LogsReadEnv& env);

// Records the files of `update` in logs-state.json (through logs-state.tmp, replaced in one
// rename) under a process-wide lock. The current file is read again under the lock, so entries
// written meanwhile by another read are kept; members other than "files" are kept as they are.
// A top level or "files" member that is not an object is replaced by an empty object.
// The data folder is not created here.
Status commit_logs_state(const LogsStateUpdate& update);
Status commit_logs_state(const LogsStateUpdate& update, const std::filesystem::path& data_folder);

}  // namespace mirvek::logs
