#pragma once
// A clock for tests and benchmarks: starts at a given instant and moves only when told. It lives
// here, not beside the product's clocks, since no product module may include the tests' support.
#include <cstdint>
#include <mutex>

#include "common/time.h"

namespace mirvek {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start) : now_(start) {}
  Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(Instant t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance_millis(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    now_ = add_millis(now_, ms);
  }

 private:
  mutable std::mutex mutex_;
  Instant now_;
};

}  // namespace mirvek
