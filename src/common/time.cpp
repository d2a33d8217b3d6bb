#include "common/time.h"

#include <chrono>

namespace mirvek {

std::int64_t millis_between(Instant a, Instant b) {
  return (a.secs - b.secs) * 1000 +
         (static_cast<std::int64_t>(a.nanos) - static_cast<std::int64_t>(b.nanos)) / 1000000;
}

Instant add_millis(Instant t, std::int64_t ms) {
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

// Howard Hinnant's civil calendar algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

Instant SystemClock::now() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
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
    return Instant{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace mirvek
