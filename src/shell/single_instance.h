#pragma once
// One running agent per user. The first launch holds a lock file and listens on a socket in a
// folder only this user can enter; a later launch finds the lock taken, knocks on the socket and
// leaves. Decided before QApplication exists, so a later launch needs no display.
#include <QObject>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

class QSocketNotifier;

namespace mirvek::shell {

struct InstanceGuard {
  int lock_fd = -1;    // held (flock) for the life of the process
  int listen_fd = -1;  // -1 when the hand-over socket could not be made
};

// The per-user folder: $XDG_RUNTIME_DIR/mirvek-cashlogy-agent when that is a private folder of
// this user, else /tmp/mirvek-cashlogy-agent-<uid>; created 0700 and refused when another user
// owns it or others can enter it.
Result<std::filesystem::path> instance_dir();

enum class InstanceRole { First, Later };

struct InstanceClaim {
  InstanceRole role;
  InstanceGuard guard;  // First only
};

// First launch: the guard. Later launch: tries to reach the first one every 25 ms for up to
// `wait` (40 tries in 1000 ms), hands over, and reports Later. When the folder itself cannot be
// used the launch runs as First without a guard, so the agent still starts.
InstanceClaim claim_instance(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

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
