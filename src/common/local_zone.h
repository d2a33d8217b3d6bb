#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"

namespace mirvek {

// A wall-clock date and time without an offset.
struct LocalDateTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// The local time zone as a function from wall-clock time to instants. Daylight-saving gaps give
// no instant and overlaps give two (earlier first): they are reported, never guessed.
class LocalZone {
 public:
  virtual ~LocalZone() = default;
  virtual std::vector<Instant> resolve(const LocalDateTime& local) const = 0;
  // The instant when the wall time maps to exactly one; none in a gap or an overlap. Same answer
  // as resolve(), without building a list (log readers ask this millions of times).
  virtual std::optional<Instant> resolve_one(const LocalDateTime& local) const;
  // Offset from UTC, in seconds, in force at `t`.
  virtual std::int32_t offset_at(Instant t) const = 0;
  LocalDateTime to_local(Instant t) const;

  // The process zone: from_environment() as it was at the first call.
  static const LocalZone& current();
  // TZ when set (a leading ':' is ignored), else the system's zone, else UTC; read now.
  static std::shared_ptr<const LocalZone> from_environment();

  // A zone from the time-zone database by name ("Europe/Rome"); nullptr when unknown.
  static std::shared_ptr<const LocalZone> named(const std::string& name);
  // A zone with one fixed offset (seconds east of UTC).
  static std::shared_ptr<const LocalZone> fixed(std::int32_t offset_secs);
};

// Converts a civil date-time taken as UTC to an instant.
Instant utc_instant(const LocalDateTime& utc);
// The civil UTC date-time of an instant.
LocalDateTime utc_civil(Instant t);

}  // namespace mirvek
