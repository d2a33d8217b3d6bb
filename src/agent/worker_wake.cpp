/*
 * A counter under a mutex, bumped by notify and watched by wait, so a notify sent before the wait
 * begins still ends it.
 */
#include "agent/worker_wake.h"

namespace mirvek::agent {

void WorkerWake::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  changed_.notify_all();
}

std::uint64_t WorkerWake::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool WorkerWake::wait(std::uint64_t seen, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
}

}  // namespace mirvek::agent
