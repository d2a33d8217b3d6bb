/*
 * Maps wall-clock times to instants and back, through a fixed offset or through the date library's
 * time-zone database. TzdbZone asks the database once per offset period and keeps that period in a
 * per-thread cache, one for wall times and one for instants, so later calls in the same period
 * skip the database. The process zone is chosen from TZ, then the system zone, then UTC.
 */
#include "common/local_zone.h"

#include <date/tz.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/calendar.h"

namespace mirvek {

namespace {

// Seconds of the wall time counted as if it were UTC; nanoseconds travel separately.
std::int64_t local_secs(const LocalDateTime& l) {
  return days_from_civil(l.year, l.month, l.day) * kSecsPerDay + l.hour * 3600 + l.minute * 60 + l.second;
}

class FixedZone final : public LocalZone {
 public:
  explicit FixedZone(std::int32_t offset) : offset_(offset) {}
  std::vector<Instant> resolve(const LocalDateTime& l) const override {
    // The offset is seconds east, so it is subtracted: with 3600, a wall time of 10:00 gives 09:00
    // UTC.
    return {Instant{local_secs(l) - offset_, l.nanos}};
  }
  std::optional<Instant> resolve_one(const LocalDateTime& l) const override {
    return Instant{local_secs(l) - offset_, l.nanos};
  }
  std::int32_t offset_at(Instant) const override { return offset_; }

 private:
  std::int32_t offset_;
};

class TzdbZone final : public LocalZone {
 public:
  explicit TzdbZone(const date::time_zone* zone) : zone_(zone) {}

  std::vector<Instant> resolve(const LocalDateTime& l) const override {
    using namespace std::chrono;
    const std::int64_t ls = local_secs(l);
    std::vector<Instant> out;
    // Log readers resolve millions of nearby times: a period known to map one to one is reused.
    Period& cached = local_cache();
    // The window is in wall-clock seconds, begin inclusive and end exclusive.
    if (cached.zone == zone_ && ls >= cached.begin && ls < cached.end) {
      out.push_back(Instant{ls - cached.offset, l.nanos});
      return out;
    }
    try {
      const date::local_seconds lt{seconds{ls}};
      const auto info = zone_->get_info(lt);
      switch (info.result) {
        case date::local_info::unique: {
          // With a period from instant B to E and offset 3600, the window becomes [B+3600+86400,
          // E+3600-86400), and a wall time inside it resolves as ls - 3600 without the database.
          const std::int64_t off = info.first.offset.count();
          out.push_back(Instant{ls - off, l.nanos});
          // Keep a day's margin from both transitions, so no gap or overlap can fall inside.
          cached = Period{zone_, clamp_add(info.first.begin.time_since_epoch().count(), off + kSecsPerDay),
                          clamp_add(info.first.end.time_since_epoch().count(), off - kSecsPerDay), off};
          break;
        }
        case date::local_info::ambiguous:
          out.push_back(Instant{ls - info.first.offset.count(), l.nanos});
          out.push_back(Instant{ls - info.second.offset.count(), l.nanos});
          break;
        // A gap leaves the list empty and the cache as it was.
        default:
          break;
      }
    } catch (...) {
      // Out of the database's range: no instant rather than a guess.
    }
    return out;
  }

  std::optional<Instant> resolve_one(const LocalDateTime& l) const override {
    const std::int64_t ls = local_secs(l);
    const Period& cached = local_cache();
    if (cached.zone == zone_ && ls >= cached.begin && ls < cached.end)
      return Instant{ls - cached.offset, l.nanos};
    // On a miss the base calls resolve(), which refills the cache when the time is unique.
    return LocalZone::resolve_one(l);
  }

  std::int32_t offset_at(Instant t) const override {
    Period& cached = sys_cache();
    if (cached.zone == zone_ && t.secs >= cached.begin && t.secs < cached.end) {
      return static_cast<std::int32_t>(cached.offset);
    }
    try {
      const date::sys_seconds st{std::chrono::seconds{t.secs}};
      const auto info = zone_->get_info(st);
      // Instants map one to one onto offsets, so the period's own bounds are cached with no
      // margin.
      cached = Period{zone_, info.begin.time_since_epoch().count(), info.end.time_since_epoch().count(),
                      info.offset.count()};
      return static_cast<std::int32_t>(info.offset.count());
    } catch (...) {
      // Outside the database's range the offset is 0 and the cache is left as it was.
      return 0;
    }
  }

 private:
  struct Period {
    const date::time_zone* zone = nullptr;
    std::int64_t begin = 0, end = 0, offset = 0;
  };
  // Per thread, so readers on several threads never share or lock it.
  static Period& local_cache() {
    thread_local Period p;
    return p;
  }
  static Period& sys_cache() {
    thread_local Period p;
    return p;
  }
  static std::int64_t clamp_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Saturates toward the sign of b, so a bound near the int64 limits stays at the limit instead
    // of wrapping.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
  }

  const date::time_zone* zone_;
};

}  // namespace

std::shared_ptr<const LocalZone> LocalZone::from_environment() {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz != '\0') {
    // A leading ':' is dropped, so ':Europe/Rome' is looked up as 'Europe/Rome'.
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (auto z = LocalZone::named(name)) return z;
    // These names give UTC even when the database lacks them; any other unknown name falls through
    // to the system zone.
    if (name == "UTC" || name == "UTC0" || name == "GMT") return LocalZone::fixed(0);
  }
  try {
    if (const auto* z = date::current_zone()) return std::make_shared<TzdbZone>(z);
  } catch (...) {
  }
  return LocalZone::fixed(0);
}

std::optional<Instant> LocalZone::resolve_one(const LocalDateTime& local) const {
  const std::vector<Instant> found = resolve(local);
  if (found.size() == 1) return found.front();
  return std::nullopt;
}

LocalDateTime LocalZone::to_local(Instant t) const {
  // Shifts the instant by the offset in force at it and reads the shifted value's civil fields as
  // UTC.
  const std::int64_t secs = t.secs + offset_at(t);
  Instant shifted{secs, t.nanos};
  return utc_civil(shifted);
}

const LocalZone& LocalZone::current() {
  static const std::shared_ptr<const LocalZone> zone = from_environment();
  return *zone;
}

std::shared_ptr<const LocalZone> LocalZone::named(const std::string& name) {
  try {
    const auto* z = date::locate_zone(name);
    if (z != nullptr) return std::make_shared<TzdbZone>(z);
  } catch (...) {
  }
  return nullptr;
}

std::shared_ptr<const LocalZone> LocalZone::fixed(std::int32_t offset_secs) {
  return std::make_shared<FixedZone>(offset_secs);
}

Instant utc_instant(const LocalDateTime& utc) { return Instant{local_secs(utc), utc.nanos}; }

LocalDateTime utc_civil(Instant t) {
  std::int64_t days = t.secs / kSecsPerDay;
  std::int64_t rem = t.secs % kSecsPerDay;
  // Division truncates toward zero, so a negative remainder moves into the previous day: secs -1
  // gives days 0, rem -1, then rem 86399, days -1.
  if (rem < 0) {
    rem += kSecsPerDay;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  LocalDateTime out;
  out.year = y;
  out.month = m;
  out.day = d;
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>((rem % 3600) / 60);
  out.second = static_cast<unsigned>(rem % 60);
  out.nanos = t.nanos;
  return out;
}

}  // namespace mirvek
