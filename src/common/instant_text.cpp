/*
 * Writes instants as the system's texts and reads RFC 3339 texts back. instant_text has a
 * fixed-width path for four-digit years that reuses a per-thread cached day text, and falls back
 * to utc_civil for other years. business_date_text, local_rfc3339 and civil_text share put_date,
 * put_time and put_fraction, so each of them writes a year the same way. match_rfc3339 checks the
 * fixed positions one field at a time, and parse_rfc3339 turns a whole-text match into an Instant.
 */
#include "common/instant_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace mirvek {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes `value` with at least `width` digits (zero-padded) at `out`; returns the end.
char* put_number(char* out, std::int64_t value, int width) {
  char buf[24];
  int n = 0;
  const bool negative = value < 0;
  // Negating in unsigned arithmetic keeps the minimum int64 value from overflowing.
  std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) *out++ = '-';
  // The width counts digits only, and the sign goes before the padding: put_number(-5, 3) writes
  // "-005".
  for (int k = n; k < width; ++k) *out++ = '0';
  while (n > 0) *out++ = buf[--n];
  return out;
}

// The one rule for a year in every text: four places, a sign counting as one ("-005"), more
// digits when the year has them.
char* put_year(char* out, std::int64_t year) { return put_number(out, year, year < 0 ? 3 : 4); }

// "YYYY-MM-DD" of any date.
char* put_date(char* out, const LocalDateTime& c) {
  out = put_year(out, c.year);
  *out++ = '-';
  out = put_number(out, c.month, 2);
  *out++ = '-';
  return put_number(out, c.day, 2);
}

// "hh:mm:ss".
char* put_time(char* out, unsigned hour, unsigned minute, unsigned second) {
  out = put_number(out, hour, 2);
  *out++ = ':';
  out = put_number(out, minute, 2);
  *out++ = ':';
  return put_number(out, second, 2);
}

char* put_two(char* out, unsigned v) {
  *out++ = static_cast<char>('0' + v / 10);
  *out++ = static_cast<char>('0' + v % 10);
  return out;
}

// put_date's text of a day since the epoch in a four-digit year, the only ones records are
// written for. Records come in runs of the same day, so the text of the last day asked for on this
// thread is kept.
void put_day_text(char* out, std::int64_t days) {
  // The minimum value is never a writable day, so the first call on each thread always fills the
  // cache.
  thread_local std::int64_t last_days = std::numeric_limits<std::int64_t>::min();
  thread_local std::array<char, 10> last_text{};
  if (days != last_days) {
    std::int64_t y;
    unsigned month, day;
    civil_from_days(days, y, month, day);
    // Only asked for writable instants: the year has four digits.
    const auto year = static_cast<unsigned>(y);
    // The year is written as two halves of two digits each: 2024 gives "20" and then "24". This
    // holds only because the year is known to have four digits.
    char* p = put_two(put_two(last_text.data(), year / 100), year % 100);
    *p++ = '-';
    p = put_two(p, month);
    *p++ = '-';
    put_two(p, day);
    last_days = days;
  }
  // All ten bytes are copied each time, because callers advance exactly 10 bytes.
  std::memcpy(out, last_text.data(), last_text.size());
}

// ".123", ".123456" or ".123456789": the fewest of 3, 6 or 9 digits that hold the fraction;
// nothing when it is zero.
char* put_fraction(char* p, std::uint32_t nanos) {
  if (nanos == 0) return p;
  *p++ = '.';
  // For example, 123000000 gives ".123", 123456000 gives ".123456", and 5 gives ".000000005".
  if (nanos % 1000000 == 0) return put_number(p, nanos / 1000000, 3);
  if (nanos % 1000 == 0) return put_number(p, nanos / 1000, 6);
  return put_number(p, nanos, 9);
}

}  // namespace

InstantText instant_text(Instant t) {
  char buf[64];
  char* p = buf;
  if (in_four_digit_years(t)) {
    // Four-digit years: the date has a fixed width.
    std::int64_t days = t.secs / kSecsPerDay;
    // C++ division truncates toward zero, so a negative remainder is moved up to a floor division.
    // For example, secs -1 gives days -1 and rem 86399, which is 23:59:59 of the day before the
    // epoch.
    std::int64_t rem = t.secs % kSecsPerDay;
    if (rem < 0) {
      rem += kSecsPerDay;
      days -= 1;
    }
    put_day_text(p, days);
    p += 10;
    const auto secs = static_cast<unsigned>(rem);
    *p++ = 'T';
    p = put_two(p, secs / 3600);
    *p++ = ':';
    p = put_two(p, secs % 3600 / 60);
    *p++ = ':';
    p = put_two(p, secs % 60);
  } else {
    const LocalDateTime c = utc_civil(t);
    p = put_date(p, c);
    *p++ = 'T';
    p = put_time(p, c.hour, c.minute, c.second);
  }
  p = put_fraction(p, t.nanos);
  // instant_text always writes UTC with a "+00:00" offset, never "Z".
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return InstantText(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

std::string business_date_text(Instant t) {
  char buf[32];
  const char* end = put_date(buf, utc_civil(t));
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::string local_rfc3339(Instant t, const LocalZone& zone) {
  const LocalDateTime local = zone.to_local(t);
  char buf[80];
  char* p = put_date(buf, local);
  *p++ = 'T';
  p = put_time(p, local.hour, local.minute, local.second);
  p = put_fraction(p, local.nanos);
  const std::int32_t offset = zone.offset_at(t);
  // The offset is made absolute and reduced to whole minutes, and any seconds are dropped. For
  // example, -12600 gives 210 minutes, which is written as "-03:30".
  const std::int64_t minutes = (offset < 0 ? -static_cast<std::int64_t>(offset) : offset) / 60;
  *p++ = offset < 0 ? '-' : '+';
  p = put_number(p, minutes / 60, 2);
  *p++ = ':';
  p = put_number(p, minutes % 60, 2);
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

std::string civil_text(std::string_view format, const LocalDateTime& t) {
  std::string out;
  out.reserve(format.size() + 8);
  char number[24];
  for (std::size_t j = 0; j < format.size(); ++j) {
    // A '%' as the last character has no specifier, so it is copied as it is.
    if (format[j] != '%' || j + 1 == format.size()) {
      out += format[j];
      continue;
    }
    const char spec = format[++j];
    char* end = nullptr;
    switch (spec) {
      case 'Y':
        end = put_year(number, t.year);
        break;
      case 'm':
        end = put_number(number, t.month, 2);
        break;
      case 'd':
        end = put_number(number, t.day, 2);
        break;
      case 'H':
        end = put_number(number, t.hour, 2);
        break;
      case 'M':
        end = put_number(number, t.minute, 2);
        break;
      case 'S':
        end = put_number(number, t.second, 2);
        break;
      // An unknown specifier such as "%x" is kept as both characters.
      default:
        out += '%';
        out += spec;
        continue;
    }
    out.append(number, end);
  }
  return out;
}

std::size_t match_rfc3339(std::string_view s, Rfc3339Fields& f) {
  auto two = [&](std::size_t at, unsigned& out) {
    if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
    out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
    return true;
  };
  // Twenty characters is the shortest form: nineteen for the date and time, plus the 'Z'.
  if (s.size() < 20) return 0;
  for (std::size_t k = 0; k < 4; ++k)
    if (!is_digit(s[k])) return 0;
  f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (s[4] != '-' || !two(5, f.month) || s[7] != '-' || !two(8, f.day)) return 0;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return 0;
  if (!two(11, f.hour) || s[13] != ':' || !two(14, f.minute) || s[16] != ':' || !two(17, f.second)) return 0;
  // The day is checked against the length of its month in that year, using days_in_month.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return 0;
  // A second of 60 passes here and is kept in the fields; parse_rfc3339 decides what it means.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return 0;
  std::size_t i = 19;
  f.nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!read_fraction_digits(s, i, f.nanos)) return 0;
  }
  if (i >= s.size()) return 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    f.offset_secs = 0;
    return i + 1;
  }
  // read_offset leaves i just past the offset, so i is the length that was matched.
  return read_offset(s, i, f.offset_secs) ? i : 0;
}

std::optional<Instant> parse_rfc3339(std::string_view text) {
  Rfc3339Fields f;
  // Any characters after a valid date-time make the matched length differ from the text's size, so
  // the text is refused.
  if (match_rfc3339(text, f) != text.size() || text.empty()) return std::nullopt;
  const std::int64_t secs = days_from_civil(f.year, f.month, f.day) * kSecsPerDay + f.hour * 3600 +
                            f.minute * 60 + std::min(f.second, 59u) - f.offset_secs;
  return Instant{secs, f.nanos};
}

}  // namespace mirvek
