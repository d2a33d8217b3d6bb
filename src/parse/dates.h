#pragma once
// Dates and date-times in the notations found in Cashlogy texts, read by one table of patterns.
#include <optional>
#include <string_view>

#include "common/local_zone.h"
#include "common/time.h"

namespace mirvek::parse {

// A calendar date without a time (the default date of rows and lines without one of their own).
struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

// A date or date-time in any of the known notations. Wall-clock times are placed in `zone`;
// a time with an offset is converted through that offset. Years outside 0000-9999 are not read.
std::optional<Instant> parse_datetime(std::string_view text, const LocalZone& zone);

// `text` read whole as a date with the pattern "%Y-%m-%d", by the rules parse_datetime reads its
// patterns with (white space before a number skipped, a year of one to four digits or signed);
// none when it does not read or names no real day. No time zone is involved.
std::optional<CivilDate> read_ymd_date(std::string_view text);

// The first piece of `text` that reads as a date or date-time (a view into `text`).
std::optional<std::string_view> find_date_substring(std::string_view text);

// The first date piece of `text` and what parse_datetime reads from it (none when it gives no
// instant): find_date_substring and parse_datetime in one step.
struct FoundDate {
  std::string_view text;
  std::optional<Instant> at;
};
std::optional<FoundDate> find_datetime(std::string_view text, const LocalZone& zone);

// True when the whole text (trimmed, outer double quotes removed) reads as a date or date-time
// in one of the known notations, whatever the time zone.
bool reads_as_date(std::string_view text);

// `date` at the wall-clock time in `zone`; the clock's current time when that wall time is in a
// daylight-saving gap or overlap.
Instant default_instant(CivilDate date, unsigned hour, unsigned minute, unsigned second, const Clock& clock,
                        const LocalZone& zone);

}  // namespace mirvek::parse
