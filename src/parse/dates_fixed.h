#pragma once
// Fast readers of the usual date shapes. Each answers only where the general reader of
// dates_detail.h would give the same fields, and leaves every other text to it.
#include <cstddef>
#include <string_view>

#include "common/calendar.h"
#include "parse/dates_detail.h"
#include "parse/text_scan.h"

namespace mirvek::parse::detail {

enum class Canonical { Read, Refused, NotCanonical };

// The usual case of read_pattern: `s` written exactly in the pattern's own shape (four-digit
// year, two-digit fields, one plain space). The general reader would read the same values from
// such a text, so the answer is the same; any other shape is left to the general reader.
inline Canonical read_canonical(std::string_view s, std::string_view format, DateFields& f) {
  std::size_t i = 0;
  bool has_hour = false, has_minute = false;
  for (std::size_t j = 0; j < format.size(); ++j) {
    const char c = format[j];
    if (c != '%') {
      if (i >= s.size() || s[i] != c) return Canonical::NotCanonical;
      ++i;
      continue;
    }
    const char spec = format[++j];
    if (spec == 'Y') {
      if (i + 4 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1]) || !is_digit(s[i + 2]) ||
          !is_digit(s[i + 3]))
        return Canonical::NotCanonical;
      f.year = (s[i] - '0') * 1000 + (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
      i += 4;
      continue;
    }
    if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return Canonical::NotCanonical;
    const auto v = static_cast<unsigned>((s[i] - '0') * 10 + (s[i + 1] - '0'));
    i += 2;
    switch (spec) {
      case 'm':
        if (v < 1 || v > 12) return Canonical::Refused;
        f.month = v;
        break;
      case 'd':
        if (v < 1 || v > 31) return Canonical::Refused;
        f.day = v;
        break;
      case 'H':
        if (v > 23) return Canonical::Refused;
        f.hour = v;
        has_hour = true;
        break;
      case 'M':
        if (v > 59) return Canonical::Refused;
        f.minute = v;
        has_minute = true;
        break;
      case 'S':
        if (v > 60) return Canonical::Refused;
        f.second = v;
        break;
      default:
        return Canonical::NotCanonical;
    }
  }
  // Past the pattern's end the general reader skips no white space, so more text refuses the
  // pattern either way; that case is left to it as well.
  if (i != s.size()) return Canonical::NotCanonical;
  if (!fields_in_range(f)) return Canonical::Refused;
  f.has_time = has_hour && has_minute;
  return Canonical::Read;
}

// The usual log time stamp "YYYY-MM-DD HH:MM:SS" (kIsoDateTimePattern), read straight from fixed positions at
// the start of `s`. True only when the fields are in range, the date is real, and the text is one the general
// readers take as exactly this pattern's 19 characters: nothing after them that could extend it into an RFC
// 3339 time (a fraction, "Z" or an offset). Anything else is left to them.
inline bool plain_datetime_at(std::string_view s, DateFields& f) {
  if (s.size() < 19) return false;
  const char* p = s.data();
  auto d = [&](int i) { return static_cast<unsigned>(p[i] - '0'); };
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (!is_digit(p[i])) return false;
  }
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
  if (s.size() > 19) {
    const char next = p[19];
    if (next == '.' || next == 'Z' || next == 'z' || next == '+' || next == '-') return false;
  }
  f.year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
  f.month = d(5) * 10 + d(6);
  f.day = d(8) * 10 + d(9);
  f.hour = d(11) * 10 + d(12);
  f.minute = d(14) * 10 + d(15);
  f.second = d(17) * 10 + d(18);
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 60) return false;
  if (f.day > days_in_month(f.year, f.month)) return false;
  f.has_time = true;
  return true;
}

}  // namespace mirvek::parse::detail
