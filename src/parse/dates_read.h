#pragma once
// The date readers, as templates on their fast path: dates.cpp runs them with the fixed-position
// readers of dates_fixed.h first (kFixed = true), and the fuzz target checks those answers against
// the same readers without them (kFixed = false), the general readers, which the application
// never runs on their own.
//
// Everything here has internal linkage (static), as it had inside dates.cpp: each file that uses
// it compiles its own copy, and dates.cpp's readers are inlined as they were (one shared inline
// copy measured 3-5% slower in bench_parse).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/calendar.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "parse/dates.h"
#include "parse/dates_detail.h"
#include "parse/dates_fixed.h"
#include "parse/text_scan.h"

namespace mirvek::parse::detail {

static inline bool writable(Instant t) { return in_four_digit_years(t); }

static inline void skip_white_space(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
        ++i;
        continue;
      }
      return;
    }
    std::size_t next = i;
    const char32_t cp = decode_utf8_at(s, next);
    if (!is_white_space(cp)) return;
    i = next;
  }
}

// Reads `max_digits` digits at most (at least one); false when there is none.
static inline bool read_digits(std::string_view s, std::size_t& i, std::size_t max_digits, unsigned& value) {
  std::size_t n = 0;
  unsigned v = 0;
  while (i < s.size() && n < max_digits && is_digit(s[i])) {
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    ++i;
    ++n;
  }
  value = v;
  return n > 0;
}

static inline bool read_year(std::string_view s, std::size_t& i, YearRule rule, std::int64_t& year) {
  if (rule == YearRule::FourDigits) {
    if (i + 4 > s.size()) return false;
    std::int64_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (!is_digit(s[i + k])) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    i += 4;
    year = v;
    return true;
  }
  bool negative = false;
  bool signed_year = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    signed_year = true;
    ++i;
  }
  std::size_t n = 0;
  std::int64_t v = 0;
  while (i < s.size() && is_digit(s[i]) && (signed_year || n < 4)) {
    // Years past 9999 are refused later; cap the value so long runs cannot overflow.
    if (v < 100000) v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n == 0) return false;
  year = negative ? -v : v;
  return true;
}

template <bool kFixedFirst>
static bool read_pattern_as(std::string_view s, const DatePattern& pattern, YearRule rule, DateFields& f) {
  const std::string_view format = pattern.format;
  // Patterns with a fraction or an offset always take the general route.
  if (kFixedFirst && pattern.fixed_width) {
    const Canonical quick = read_canonical(s, format, f);
    if (quick != Canonical::NotCanonical) return quick == Canonical::Read;
    f = DateFields{};
  }
  std::size_t i = 0;
  bool has_hour = false, has_minute = false;
  for (std::size_t j = 0; j < format.size();) {
    const char c = format[j];
    if (c == ' ') {
      skip_white_space(s, i);
      ++j;
      continue;
    }
    if (c != '%') {
      if (i >= s.size() || s[i] != c) return false;
      ++i;
      ++j;
      continue;
    }
    const char spec = format[j + 1];
    if (spec == '.') {  // %.f: optional fraction
      j += 3;
      if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
        ++i;
        (void)read_fraction_digits(s, i, f.nanos);  // a digit follows: it reads
      }
      continue;
    }
    if (spec == ':') {  // %:z: sign, hh, ':', mm
      j += 3;
      if (!read_offset(s, i, f.offset_secs)) return false;
      f.has_offset = true;
      continue;
    }
    j += 2;
    skip_white_space(s, i);
    unsigned v = 0;
    switch (spec) {
      case 'Y':
        if (!read_year(s, i, rule, f.year)) return false;
        break;
      case 'm':
        if (!read_digits(s, i, 2, v) || v < 1 || v > 12) return false;
        f.month = v;
        break;
      case 'd':
        if (!read_digits(s, i, 2, v) || v < 1 || v > 31) return false;
        f.day = v;
        break;
      case 'H':
        if (!read_digits(s, i, 2, v) || v > 23) return false;
        f.hour = v;
        has_hour = true;
        break;
      case 'M':
        if (!read_digits(s, i, 2, v) || v > 59) return false;
        f.minute = v;
        has_minute = true;
        break;
      case 'S':
        if (!read_digits(s, i, 2, v) || v > 60) return false;
        f.second = v;
        break;
      default:
        return false;
    }
  }
  if (i != s.size()) return false;
  if (!fields_in_range(f)) return false;
  f.has_time = has_hour && has_minute;
  return true;
}

// An RFC 3339 date-time with its offset at the start of `s`, by the strict reader of
// common/instant_text.h. Returns the length read (0: none).
static inline std::size_t match_rfc3339_at(std::string_view s, DateFields& f) {
  Rfc3339Fields r;
  const std::size_t n = match_rfc3339(s, r);
  if (n == 0) return 0;
  f.year = r.year;
  f.month = r.month;
  f.day = r.day;
  f.hour = r.hour;
  f.minute = r.minute;
  f.second = r.second;
  f.nanos = r.nanos;
  f.offset_secs = r.offset_secs;
  f.has_time = true;
  f.has_offset = true;
  return n;
}

static inline Instant instant_with_offset(const DateFields& f) {
  const std::int64_t local =
      days_from_civil(f.year, f.month, f.day) * kSecsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  return Instant{local - f.offset_secs, f.nanos};
}

// The character after the first number of a date text (white space and a year's sign allowed
// before it); '\0' when there is none. Every pattern needs its own separator there.
static inline char first_separator(std::string_view t) {
  std::size_t i = 0;
  skip_white_space(t, i);
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == digits_start || i == t.size()) return '\0';
  return t[i];
}

static inline std::string_view strip_date_text(std::string_view text) {
  std::string_view t = detail::quick_trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

// The general date reader: `t` read whole by each pattern of the table whose separator and marks
// fit, in table order; `take(fields)` is called for each pattern that reads it until it returns
// true (then so does this).
template <bool kFixedFirst, class Take>
static bool read_table(std::string_view t, YearRule rule, Take&& take) {
  const char sep = first_separator(t);
  const Marks marks = marks_of(t);
  for (std::size_t k = 0; k < kPatterns.size(); ++k) {
    const DatePattern& pattern = kPatterns[k];
    DateFields f;
    if (pattern.format[2] == sep && kPatternMarks[k] == marks &&
        read_pattern_as<kFixedFirst>(t, pattern, rule, f) && take(f)) {
      return true;
    }
  }
  return false;
}

// What a wall-clock reading of pattern fields gives: an instant, no instant at all, or no
// answer from this pattern (the time and its midnight both fell into a gap or an overlap).
enum class LocalRead { Instant, None, NextPattern };

static inline LocalRead local_fields_instant(const DateFields& f, const LocalZone& zone, Instant& out) {
  auto take = [&](const Instant& at) {
    if (!writable(at)) return LocalRead::None;
    out = at;
    return LocalRead::Instant;
  };
  if (f.has_time) {
    // A written offset says which instant is meant; the local zone has no say.
    if (f.has_offset) return take(instant_with_offset(f));
    const auto found =
        zone.resolve_one(LocalDateTime{f.year, f.month, f.day, f.hour, f.minute, f.second, f.nanos});
    if (found) return take(*found);
  }
  // The date alone, at local midnight (also when the time fell into a gap or an overlap).
  const auto midnight = zone.resolve_one(LocalDateTime{f.year, f.month, f.day, 0, 0, 0, 0});
  if (midnight) return take(*midnight);
  return LocalRead::NextPattern;
}

template <bool kFixed>
static std::optional<Instant> parse_datetime_as(std::string_view text, const LocalZone& zone) {
  const std::string_view t = strip_date_text(text);
  if (t.empty()) return std::nullopt;
  Instant at;
  // The plain time stamp, whole: no other pattern reads these 19 characters.
  if (DateFields plain; kFixed && t.size() == 19 && plain_datetime_at(t, plain)) {
    if (local_fields_instant(plain, zone, at) == LocalRead::Instant) return at;
    return std::nullopt;
  }
  DateFields rfc;
  if (match_rfc3339_at(t, rfc) == t.size()) {
    at = instant_with_offset(rfc);
    if (writable(at)) return at;
    return std::nullopt;
  }
  std::optional<Instant> out;
  read_table<kFixed>(t, YearRule::Lenient, [&](const DateFields& f) {
    switch (local_fields_instant(f, zone, at)) {
      case LocalRead::Instant:
        out = at;
        return true;
      case LocalRead::None:
        return true;
      case LocalRead::NextPattern:
        break;
    }
    return false;
  });
  return out;
}

template <bool kFixed>
static std::optional<std::string_view> find_date_substring_as(std::string_view text) {
  // A text opening on the plain time stamp: the search below would stop there with it.
  if (DateFields plain; kFixed && plain_datetime_at(text, plain)) return text.substr(0, 19);
  for (std::size_t s = 0; s < text.size(); ++s) {
    // Every notation starts with a digit; starting elsewhere (a space before the date, above
    // all) would cut the date's last character off.
    if (!is_digit(text[s])) continue;
    // Four digits open a year-first notation; one or two followed by a separator open a
    // day-first one. Anything else cannot start a date here.
    std::size_t run = 0;
    while (s + run < text.size() && run < 5 && is_digit(text[s + run])) ++run;
    const bool year_first = run == 4 && s + run < text.size();
    const bool day_first = (run == 1 || run == 2) && s + run < text.size() &&
                           (text[s + run] == '/' || text[s + run] == '-' || text[s + run] == '.');
    if (!year_first && !day_first) continue;
    const std::string_view from = text.substr(s);
    if (year_first) {
      // A time written with its offset is taken whole, so the offset is applied.
      DateFields rfc;
      if (const std::size_t n = match_rfc3339_at(from, rfc); n > 0) return from.substr(0, n);
    }
    // Byte ends of the first 1..19 characters of the window, and the marks up to each.
    // (Only the first `chars` + 1 entries are ever read.)
    std::array<std::size_t, kWindowChars + 1> ends;
    std::array<Marks, kWindowChars + 1> marks;
    ends[0] = 0;
    marks[0] = Marks{};
    std::size_t chars = 0;
    for (std::size_t pos = 0; chars < kWindowChars && pos < from.size();) {
      Marks m = marks[chars];
      if (static_cast<unsigned char>(from[pos]) < 0x80) {
        m.colons += from[pos] == ':';
        m.tees += from[pos] == 'T';
        ++pos;
      } else {
        decode_utf8_at(from, pos);
      }
      ends[++chars] = pos;
      marks[chars] = m;
    }
    for (std::size_t k = 0; k < kPatterns.size(); ++k) {
      const DatePattern& pattern = kPatterns[k];
      const std::size_t n = pattern.candidate_length;
      if (n > chars) continue;
      // The first number must be followed by this pattern's own separator.
      if ((pattern.format[1] == 'Y') != year_first || from[run] != pattern.format[2]) continue;
      if (marks[n] != kPatternMarks[k]) continue;
      const std::string_view candidate = from.substr(0, ends[n]);
      DateFields f;
      if (read_pattern_as<kFixed>(candidate, pattern, YearRule::FourDigits, f)) return candidate;
    }
  }
  return std::nullopt;
}

template <bool kFixed>
static std::optional<FoundDate> find_datetime_as(std::string_view text, const LocalZone& zone) {
  // A line that opens on the plain time stamp: found there, and read from the fields at hand.
  if (DateFields plain; kFixed && plain_datetime_at(text, plain)) {
    FoundDate found{text.substr(0, 19), std::nullopt};
    Instant at;
    if (local_fields_instant(plain, zone, at) == LocalRead::Instant) found.at = at;
    return found;
  }
  const auto piece = find_date_substring_as<kFixed>(text);
  if (!piece) return std::nullopt;
  return FoundDate{*piece, parse_datetime_as<kFixed>(*piece, zone)};
}

}  // namespace mirvek::parse::detail
