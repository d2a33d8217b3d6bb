/*
 * Handles Instant arithmetic and the two clocks. Both clocks split a nanosecond count into seconds
 * and nanoseconds, and each accessor returns a function-local static made on first call and shared
 * after that.
 */
#include "common/time.h"

#include <chrono>

namespace mirvek {

std::int64_t millis_between(Instant a, Instant b) {
  return (a.secs - b.secs) * 1000 +
         (static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos)) / 1000000;
}

Instant add_millis(Instant t, std::int64_t ms) {
  // The remainder ms % 1000 keeps the sign of ms, so nanos can leave range. One borrow or carry
  // restores it. For example, {5, 100'000'000} plus -250 ms gives -150'000'000 nanos, which
  // becomes {4, 850'000'000}.
  std::int64_t total_nanos = static_cast<std::int64_t>(t.nanos) + (ms % 1000) * 1000000;
  std::int64_t secs = t.secs + ms / 1000;
  if (total_nanos < 0) {
    total_nanos += 1000000000;
    secs -= 1;
  } else if (total_nanos >= 1000000000) {
    total_nanos -= 1000000000;
    secs += 1;
  }
  return Instant{secs, static_cast<std::uint32_t>(total_nanos)};
}

Instant SystemClock::now() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Before the epoch the remainder is negative. It is shifted so nanos stays within
  // 0..999'999'999.
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  return Instant{secs, static_cast<std::uint32_t>(rem)};
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // steady_clock counts from its own epoch, so these instants compare meaningfully only with
    // each other.
    return Instant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace mirvek
