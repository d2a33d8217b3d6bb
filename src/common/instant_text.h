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
  return t.secs >= days_from_civil(0, 1, 1) * 86400 && t.secs < days_from_civil(10000, 1, 1) * 86400;
}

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

// An RFC 3339 date-time at the start of `s`: "T", "t" or a blank between date and time, an
// optional fraction, and the offset Z, z or +hh:mm / -hh:mm, naming a real day and time. Returns
// the length read (0: none).
std::size_t match_rfc3339(std::string_view s, Rfc3339Fields& f);

// `text` read whole by match_rfc3339; a leap second is held as the last second of its minute.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace mirvek
