#pragma once
// One running agent per user and per data folder. The first launch holds a lock file and listens
// on a socket in a folder only this user can enter, then holds the data folder's lock for its
// whole life; a later launch finds either lock taken, knocks on the running one's socket and
// leaves. Decided before QApplication exists, so a later launch needs no display.
#include <QObject>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "config/data_lock.h"

class QSocketNotifier;

namespace mirvek::shell {

struct InstanceGuard {
  int lock_fd = -1;             // held (flock) for the life of the process; -1 without a usable folder
  int listen_fd = -1;           // -1 when the hand-over socket could not be made
  config::DataFolderLock data;  // the data folder's lock, held for the life of the process
};

// The per-user folder: $XDG_RUNTIME_DIR/mirvek-cashlogy-agent when that is a private folder of
// this user, else /tmp/mirvek-cashlogy-agent-<uid>; created 0700 and refused when another user
// owns it or others can enter it.
Result<std::filesystem::path> instance_dir();

enum class InstanceRole { First, Later, Failed };

struct InstanceClaim {
  InstanceRole role;
  InstanceGuard guard;  // First, and Failed without the data folder's lock
  std::string error;    // Failed only: why the data folder cannot be claimed
};

// First launch: the guard, with the lock of `data_folder` (created when missing). Later launch,
// when the per-user lock or the data folder's lock is taken: tries to reach the running one every
// 25 ms for up to `wait` (40 tries in 1000 ms), hands over, and reports Later. Another user's agent
// on the same data folder cannot be reached; the launch still reports Later. When the per-user
// folder cannot be used, the data folder's lock alone keeps a second agent from running. Failed:
// the data folder or its lock file cannot be used, so no worker may run; the guard still holds the
// per-user lock and socket (not the data folder's lock), so the application can run on without it.
InstanceClaim claim_instance(const std::filesystem::path& data_folder,
                             std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
// The same with the per-user folder given (or why it cannot be used).
InstanceClaim claim_instance_in(const Result<std::filesystem::path>& instance_folder,
                                const std::filesystem::path& data_folder,
                                std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

// Watches the hand-over socket on the UI thread. Each knock from the same user raises
// `secondInstance`; what the knock carries is never read.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit InstanceServer(int listen_fd, QObject* parent = nullptr);

 signals:
  void secondInstance();

 private:
  void accept_one();
  int listen_fd_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace mirvek::shell
