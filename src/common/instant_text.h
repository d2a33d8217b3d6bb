#pragma once
// Every instant text this system writes, and the strict RFC 3339 reader of such texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/calendar.h"
#include "common/inline_text.h"
#include "common/local_zone.h"
#include "common/time.h"

namespace mirvek {

// An instant text, kept in place: the longest for years 0000-9999 is
// "2024-05-01T08:15:00.123456789+00:00".
using InstantText = InlineText<35>;

// True for the instants written with a four-digit year: 0000-01-01T00:00:00Z up to the end of 9999.
constexpr bool in_four_digit_years(Instant t) {
  return t.secs >= days_from_civil(0, 1, 1) * kSecsPerDay &&
         t.secs < days_from_civil(10000, 1, 1) * kSecsPerDay;
}

// Every text here writes a year by one rule: four places, a sign counting as one ("-001"), more
// digits when the year has them.

// The texts written from a date and time, each by its format: %Y is the year (above), %m %d %H %M
// %S two digits each, any other character as it is.

// A wall-clock time, "2024-05-01 08:15:00": the application log's lines and the simulator's
// movements. The date reader takes the movements back by this same constant.
inline constexpr std::string_view kLocalTimeFormat = "%Y-%m-%d %H:%M:%S";
// The UTC hour an instant falls in, "2024-05-01T08:": part of every Connector snapshot's id, so
// it never changes form.
inline constexpr std::string_view kHourKeyFormat = "%Y-%m-%dT%H:";

// `t` written by `format` (above).
std::string civil_text(std::string_view format, const LocalDateTime& t);

// "2024-05-01 08:15:00" (kLocalTimeFormat).
inline std::string local_time_text(const LocalDateTime& t) { return civil_text(kLocalTimeFormat, t); }
// "2024-05-01T08:" (kHourKeyFormat) of `t` in UTC.
inline std::string hour_key_text(Instant t) { return civil_text(kHourKeyFormat, utc_civil(t)); }

// "2024-05-01T08:15:00+00:00" (fraction only when non-zero: 3, 6 or 9 digits).
InstantText instant_text(Instant t);
// The UTC calendar date, "2024-05-01".
std::string business_date_text(Instant t);
// The wall-clock time in `zone` with that zone's offset, "2023-11-14T18:43:20-03:30" (fraction as
// in instant_text).
std::string local_rfc3339(Instant t, const LocalZone& zone);

// The fields of an RFC 3339 date-time as written (a second of 60 kept as it is).
struct Rfc3339Fields {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_secs = 0;
};

// The parts of a time text that every reader takes the same way. Each reads at `i` and, when it
// matches, moves `i` past what it read.

// The digits of a fraction of a second (after its '.'): at least one; the first nine count.
constexpr bool read_fraction_digits(std::string_view s, std::size_t& i, std::uint32_t& nanos) {
  std::size_t n = 0;
  std::uint32_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n < 9) v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
    ++n;
    ++i;
  }
  if (n == 0) return false;
  for (; n < 9; ++n) v *= 10;
  nanos = v;
  return true;
}

// An offset "+hh:mm" or "-hh:mm" (hh 00-23, mm 00-59), as seconds east of UTC.
constexpr bool read_offset(std::string_view s, std::size_t& i, std::int32_t& secs) {
  if (i + 6 > s.size() || (s[i] != '+' && s[i] != '-')) return false;
  auto digit = [&](std::size_t k) { return s[k] >= '0' && s[k] <= '9'; };
  if (!digit(i + 1) || !digit(i + 2) || s[i + 3] != ':' || !digit(i + 4) || !digit(i + 5)) return false;
  const int hh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  const int mm = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  if (hh > 23 || mm > 59) return false;
  secs = (hh * 3600 + mm * 60) * (s[i] == '-' ? -1 : 1);
  i += 6;
  return true;
}

// An RFC 3339 date-time at the start of `s`: "T", "t" or a blank between date and time, an
// optional fraction, and the offset Z, z or +hh:mm / -hh:mm, naming a real day and time. Returns
// the length read (0: none).
std::size_t match_rfc3339(std::string_view s, Rfc3339Fields& f);

// `text` read whole by match_rfc3339; a leap second is held as the last second of its minute.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace mirvek
