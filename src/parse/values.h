#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/instant_text.h"
#include "common/local_zone.h"
#include "common/time.h"

namespace mirvek::parse {

// Movement kinds.
inline constexpr std::string_view kKindStacker = "STACKER";
inline constexpr std::string_view kKindDispenseChange = "DISPENSE_CHANGE";
inline constexpr std::string_view kKindDispenseCash = "DISPENSE_CASH";
inline constexpr std::string_view kKindDeposit = "DEPOSIT";
inline constexpr std::string_view kKindAdjust = "ADJUST";
inline constexpr std::string_view kKindOther = "OTHER";

// A calendar date without a time (the default date of rows and lines without one of their own).
struct CivilDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

// The kind named by the words of `text` (Italian, Spanish or English); kKindOther when none.
// The result is one of the constants above.
std::string_view classify_kind(std::string_view text);

// Euro amount text to cents; none when the text holds no digit. Saturates at +-INT64_MAX.
std::optional<std::int64_t> parse_amount_cents(std::string_view text);

// A date or date-time in any of the known notations. Wall-clock times are placed in `zone`;
// a time with an offset is converted through that offset. Years outside 0000-9999 are not read.
std::optional<Instant> parse_datetime(std::string_view text, const LocalZone& zone);
std::optional<Instant> parse_datetime(std::string_view text);  // the process zone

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

// The amounts of the fields that look like money, in field order: a field needs an ASCII digit
// and must be neither a date nor a time.
std::vector<std::int64_t> field_amounts(std::span<const std::string> fields);

// The test field_amounts applies to one field, and the same scan without building a list.
bool is_amount_field(std::string_view field);
template <class Fields, class Sink>
void for_each_field_amount(const Fields& fields, Sink&& sink) {
  for (const auto& field : fields) {
    if (is_amount_field(field)) sink(parse_amount_cents(field).value_or(0));
  }
}

struct Totals {
  std::int64_t total = 0;
  std::int64_t recycler = 0;
  std::int64_t stacker = 0;
  bool operator==(const Totals&) const = default;
};

// The totals of a Connector totals reply, picked by position among its integer runs.
std::optional<Totals> extract_totals(std::string_view text, std::size_t total_index,
                                     std::size_t recycler_index, std::size_t stacker_index);

// `date` at the wall-clock time in `zone`; the clock's current time when that wall time is in a
// daylight-saving gap or overlap.
Instant default_instant(CivilDate date, unsigned hour, unsigned minute, unsigned second, const Clock& clock,
                        const LocalZone& zone);

}  // namespace mirvek::parse
