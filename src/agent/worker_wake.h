#pragma once
// The worker's wake-up call, kept apart from the worker so that the state can hold one without
// reaching the worker's loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mirvek::agent {

// Ends the worker's sleep early. Whoever changes what the schedule is made of (the configuration)
// or asks a loop to stop calls notify, from any thread; a notification sent while the worker is
// busy ends its next wait at once, so none is missed.
class WorkerWake {
 public:
  void notify();
  // Notifications so far: the worker notes it before a pass and waits against it.
  std::uint64_t count() const;
  // Blocks until the count differs from `seen` or `timeout` has passed; true when woken.
  bool wait(std::uint64_t seen, std::chrono::nanoseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

}  // namespace mirvek::agent
