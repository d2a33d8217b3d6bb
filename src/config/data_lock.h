#pragma once
// One process at a time owns a data folder: the one that runs the worker (or the command harness)
// holds an exclusive lock on <folder>/agent.lock for its whole life. Without it, two processes
// would each rewrite the queue and the configuration from their own memory and lose records.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/result.h"

namespace mirvek::config {

inline constexpr std::string_view kDataLockName = "agent.lock";

// The held lock; released when destroyed or when the process ends (also by a crash). The
// descriptor is not inherited by programs this process starts. Move-only.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

  bool held() const { return fd_.valid(); }
  // Leaves one line for a process that finds the folder taken (where to reach this one);
  // replaces any line left before.
  Status set_note(std::string_view note);

 private:
  UniqueFd fd_;
};

struct DataFolderClaim {
  DataFolderLock lock;      // held() when this process now owns the folder
  std::string holder_note;  // otherwise: the holder's note, "" when none, or the file is another user's
};

// Creates `folder` when missing and takes its lock without waiting. Another process holding it is
// not an error: the claim comes back without the lock. Errors: "Impossibile creare {}: {}" when the
// folder cannot be made; "{lock file}: {system text}" when the lock file cannot be opened or
// locked, or is not a regular file.
Result<DataFolderClaim> claim_data_folder(const std::filesystem::path& folder);

}  // namespace mirvek::config
