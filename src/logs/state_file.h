#pragma once
// logs-state.json for a caller that keeps no LogsState: the entries one read adds, and their
// merge into the file under a process-wide lock.
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "logs/log_state.h"

namespace mirvek::logs {

// The entries one read adds to logs-state.json, in the order the files were read.
struct LogsStateUpdate {
  std::vector<LogFileMark> files;
};

// Records the files of `update` in logs-state.json (through logs-state.tmp, replaced in one
// rename) under a process-wide lock, for a caller of read_logs that keeps no LogsState. The
// current file is read again under the lock, so entries written meanwhile by another read are kept; members
// other than "files" are kept as they are. A top level or "files" member that is not an object is replaced by
// an empty object. The data folder is not created here.
Status commit_logs_state(const LogsStateUpdate& update, const std::filesystem::path& data_folder);

}  // namespace mirvek::logs
