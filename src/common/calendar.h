/*
 * Everything here is constexpr, so the static_asserts at the end check the conversions at compile
 * time against known dates. Years are signed 64-bit, so dates before 1970 give negative day
 * numbers.
 */
#pragma once
// The proleptic Gregorian calendar: leap years, month lengths and day numbers since 1970-01-01.
#include <cstdint>

namespace mirvek {

inline constexpr std::int64_t kSecsPerDay = 86400;

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days in month `m` (1-12) of year `y`.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Precondition: m is 1 to 12, because the table is read at m - 1 without a check.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 for a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // is the last day of its year: 2024-02-29 is counted in 2023.
  y -= m <= 2;
  // This is floor division for negative years: year -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // This is the same floor division on day numbers, so day -1 (1969-12-31) lands in the era
  // before, as the assert below checks.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // The month index counts from March: mp 0 gives month 3, and mp 10 and 11 give months 1 and 2,
  // which then add one to the year below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2024, 2, 29) == 19782);
static_assert(days_in_month(2024, 2) == 29 && days_in_month(1900, 2) == 28 && days_in_month(2000, 2) == 29);
static_assert([] {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(-1, y, m, d);
  return y == 1969 && m == 12 && d == 31;
}());

}  // namespace mirvek
