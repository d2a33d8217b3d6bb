#pragma once
// What a reading state's commits did, seen through its test seam: the writes of logs-state.json,
// and the flushes of the queue before them. A read cycle flushes the queue and then commits; a
// flush that made new records durable shows as a commit given a higher durable count than the
// commit before it (or than the queue's count when the watch began). Header only: the binaries
// that use it link the logs library.
#include <cstdint>
#include <mutex>

#include "logs/log_state.h"

namespace mirvek::testing {

class CommitWatch {
 public:
  // Watches `state` until destroyed; `durable` is the queue's durable count now.
  explicit CommitWatch(logs::LogsState& state, std::uint64_t durable = 0) : state_(state), last_(durable) {
    state_.TEST_watch_commits([this](std::uint64_t now, bool writes) {
      std::lock_guard lock(mutex_);
      if (now > last_) ++flushes_;
      last_ = now;
      if (writes) ++writes_;
    });
  }
  ~CommitWatch() { state_.TEST_watch_commits(nullptr); }
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  // Commits that wrote logs-state.json (or tried to).
  std::uint64_t writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Flushes of the queue that made new records durable before a commit.
  std::uint64_t flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  logs::LogsState& state_;
  mutable std::mutex mutex_;
  std::uint64_t last_;
  std::uint64_t writes_ = 0;
  std::uint64_t flushes_ = 0;
};

}  // namespace mirvek::testing
