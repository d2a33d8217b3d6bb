#pragma once
// The pattern table of the date reader and the fields it reads into, shared by the readers
// (dates_read.h) and the fast readers beside them (dates_fixed.h).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/calendar.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "common/time.h"
#include "parse/dates.h"

namespace mirvek::parse::detail {

struct DatePattern {
  std::string_view format;
  std::size_t candidate_length;  // characters cut from a window by find_date_substring
  // A fixed-width shape (no fraction, no offset) that read_canonical can take directly.
  bool fixed_width = true;
};

// ':' and 'T' are only ever consumed by the same character in a format (the offset's ':'
// included), so a text a pattern reads whole holds exactly as many of each as the format.
// Comparing these counts first skips patterns that cannot match.
struct Marks {
  unsigned colons = 0;
  unsigned tees = 0;
  bool operator==(const Marks&) const = default;
};

constexpr Marks marks_of(std::string_view s) {
  Marks m;
  for (char c : s) {
    m.colons += c == ':';
    m.tees += c == 'T';
  }
  return m;
}

constexpr std::array<DatePattern, 14> kPatterns{{
    {"%Y-%m-%dT%H:%M:%S%.f%:z", 20, false},
    {"%Y-%m-%dT%H:%M:%S", 19},
    {kLocalTimeFormat, 19},  // as the simulator writes its movements
    {"%Y-%m-%d %H:%M", 16},
    {"%Y-%m-%d", 10},
    {"%d/%m/%Y %H:%M:%S", 19},
    {"%d/%m/%Y %H:%M", 16},
    {"%d/%m/%Y", 10},
    {"%d-%m-%Y %H:%M:%S", 19},
    {"%d-%m-%Y %H:%M", 16},
    {"%d-%m-%Y", 10},
    {"%d.%m.%Y %H:%M:%S", 19},
    {"%Y/%m/%d %H:%M:%S", 19},
    {"%Y/%m/%d", 10},
}};

// The patterns that some readers name on their own, by their place in the table.
constexpr std::size_t kIsoDateTimePattern = 2;  // "%Y-%m-%d %H:%M:%S": the fixed-width fast reader
constexpr std::size_t kIsoDatePattern = 4;      // "%Y-%m-%d": a business date
static_assert(kPatterns[kIsoDateTimePattern].format == "%Y-%m-%d %H:%M:%S");
static_assert(kPatterns[kIsoDatePattern].format == "%Y-%m-%d");

constexpr std::size_t kWindowChars = 19;

constexpr std::array<Marks, kPatterns.size()> kPatternMarks = [] {
  std::array<Marks, kPatterns.size()> out{};
  for (std::size_t k = 0; k < kPatterns.size(); ++k) out[k] = marks_of(kPatterns[k].format);
  return out;
}();

enum class YearRule {
  Lenient,     // one to four digits, or a sign and any number of digits
  FourDigits,  // exactly four digits (dates found inside running text)
};

struct DateFields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  bool has_time = false;  // hour and minute were read
  bool has_offset = false;
  std::int32_t offset_secs = 0;
};

// A format is a run of fields (%Y, %m, %d, %H, %M, %S; %.f and %:z last) and literal characters,
// opening with a number and its separator; a fixed-width one has neither a fraction nor an offset,
// and the canonical text of such a format is exactly its candidate length long (which fits in
// the window of find_date_substring).
constexpr bool well_formed(const DatePattern& p) {
  const std::string_view f = p.format;
  if (f.size() < 3 || f[0] != '%' || (f[1] != 'Y' && f[1] != 'd') || f[2] == '%') return false;
  std::size_t canonical = 0;
  bool fixed = true;
  for (std::size_t j = 0; j < f.size();) {
    if (f[j] != '%') {
      if (f[j] == 'T' && j + 1 < f.size() && f[j + 1] == 'T') return false;
      ++canonical;
      ++j;
      continue;
    }
    if (j + 1 >= f.size()) return false;
    const std::string_view spec = f.substr(j + 1, 1);
    if (spec == "." || spec == ":") {
      if (j + 2 >= f.size() || f[j + 2] != (spec == "." ? 'f' : 'z')) return false;
      fixed = false;
      j += 3;
      continue;
    }
    if (std::string_view("YmdHMS").find(spec) == std::string_view::npos) return false;
    canonical += spec == "Y" ? 4 : 2;
    j += 2;
  }
  if (fixed != p.fixed_width) return false;
  // Texts found inside running text are cut from a window of kWindowChars characters.
  return !fixed || (canonical == p.candidate_length && canonical <= kWindowChars);
}

static_assert([] {
  for (const DatePattern& p : kPatterns)
    if (!well_formed(p)) return false;
  return true;
}());

inline bool fields_in_range(const DateFields& f) {
  if (f.year < 0 || f.year > 9999) return false;
  return f.day <= days_in_month(f.year, f.month);
}

// "01.05.2024" (day and month of one or two digits, a four-digit year) naming a real day.
bool is_dotted_date(std::string_view field);

}  // namespace mirvek::parse::detail
