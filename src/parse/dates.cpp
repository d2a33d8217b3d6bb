#include "parse/dates.h"

#include <array>
#include <cstdint>

#include "common/instant_text.h"
#include "parse/dates_detail.h"
#include "parse/dates_read.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace detail {

// The dotted notation is only read with a time, but the date alone is no amount either.
bool is_dotted_date(std::string_view field) {
  const std::string_view t = detail::quick_trim(field);
  if (t.size() < 8 || t.size() > 10) return false;
  std::size_t i = 0;
  unsigned day = 0, month = 0;
  if (!read_digits(t, i, 2, day) || i >= t.size() || t[i] != '.') return false;
  ++i;
  if (!read_digits(t, i, 2, month) || i >= t.size() || t[i] != '.') return false;
  ++i;
  std::int64_t year = 0;
  if (!read_year(t, i, YearRule::FourDigits, year) || i != t.size()) return false;
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

}  // namespace detail

std::optional<Instant> parse_datetime(std::string_view text, const LocalZone& zone) {
  return detail::parse_datetime_as<true>(text, zone);
}

std::optional<FoundDate> find_datetime(std::string_view text, const LocalZone& zone) {
  return detail::find_datetime_as<true>(text, zone);
}

std::optional<CivilDate> read_ymd_date(std::string_view text) {
  detail::DateFields f;
  if (!detail::read_pattern_as<true>(text, detail::kPatterns[detail::kIsoDatePattern],
                                     detail::YearRule::Lenient, f))
    return std::nullopt;
  return CivilDate{f.year, f.month, f.day};
}

std::optional<std::string_view> find_date_substring(std::string_view text) {
  return detail::find_date_substring_as<true>(text);
}

bool reads_as_date(std::string_view text) {
  const std::string_view t = detail::strip_date_text(text);
  if (t.empty()) return false;
  // Every notation opens with a number (a year may carry a sign) and separates its date parts
  // with two of '-', '/' or '.': a quick no for plain amounts.
  // (White space left inside the quotes is skipped by the reader.)
  const std::string_view inner = detail::quick_trim(t);
  if (inner.empty() || (!detail::is_digit(inner.front()) && inner.front() != '+' && inner.front() != '-'))
    return false;
  std::size_t separators = 0;
  for (char c : t) separators += c == '-' || c == '/' || c == '.';
  if (separators < 2) return false;
  detail::DateFields f;
  if (detail::match_rfc3339_at(t, f) == t.size()) return true;
  return detail::read_table<true>(t, detail::YearRule::Lenient,
                                  [](const detail::DateFields&) { return true; });
}

Instant default_instant(CivilDate date, unsigned hour, unsigned minute, unsigned second, const Clock& clock,
                        const LocalZone& zone) {
  const auto found =
      zone.resolve_one(LocalDateTime{date.year, date.month, date.day, hour, minute, second, 0});
  if (found) return *found;
  return clock.now();
}

}  // namespace mirvek::parse
