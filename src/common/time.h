#pragma once
#include <compare>
#include <cstdint>

namespace mirvek {

// An instant in UTC: whole seconds since the Unix epoch plus nanoseconds (0..999'999'999).
// Not std::chrono::sys_time<nanoseconds>, which ends in 2262.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

// Difference a - b in whole milliseconds (saturating is unnecessary for realistic ranges).
std::int64_t millis_between(Instant a, Instant b);
Instant add_millis(Instant t, std::int64_t ms);

// Anything that reads the clock takes it from here, so tests can fix or advance time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
};

// The process clock (the system clock).
const Clock& system_clock();

// A monotonic clock as instants (not the wall clock: changes of the system time move nothing).
const Clock& steady_clock();

}  // namespace mirvek
