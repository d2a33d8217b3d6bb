#include "parse/values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

constexpr std::int64_t kSecsPerDay = 86400;

bool writable(Instant t) { return in_four_digit_years(t); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------------------------
// Kinds

struct KindRule {
  std::array<std::string_view, 7> words;
  std::string_view kind;
};

// Order matters: "Resto erogato" is change, not cash; "Prelievo verso stacker" is the stacker.
constexpr std::array<KindRule, 5> kKindRules{{
    {{"stacker"}, kKindStacker},
    {{"resto", "cambio", "change", "vuelto"}, kKindDispenseChange},
    {{"prelievo", "dispens", "dispense", "erogat", "salida", "retirada", "withdraw"}, kKindDispenseCash},
    {{"versament", "deposit", "deposito", "entrada", "ingreso", "ricarica"}, kKindDeposit},
    {{"rettific", "adjust", "ajuste", "correzione"}, kKindAdjust},
}};

// ---------------------------------------------------------------------------------------------
// Date patterns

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
    {"%Y-%m-%d %H:%M:%S", 19},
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

void skip_white_space(std::string_view s, std::size_t& i) {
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
bool read_digits(std::string_view s, std::size_t& i, std::size_t max_digits, unsigned& value) {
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

bool read_year(std::string_view s, std::size_t& i, YearRule rule, std::int64_t& year) {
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

// Field value checks shared by both readers of a pattern.
bool fields_in_range(const DateFields& f) {
  if (f.year < 0 || f.year > 9999) return false;
  return f.day <= days_in_month(f.year, f.month);
}

enum class Canonical { Read, Refused, NotCanonical };

// The usual case of read_pattern: `s` written exactly in the pattern's own shape (four-digit
// year, two-digit fields, one plain space). The general reader would read the same values from
// such a text, so the answer is the same; any other shape is left to the general reader.
Canonical read_canonical(std::string_view s, std::string_view format, DateFields& f) {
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

// Reads `s` as a whole with one pattern. Field values must be in range and form a real date.
bool read_pattern(std::string_view s, const DatePattern& pattern, YearRule rule, DateFields& f) {
  const std::string_view format = pattern.format;
  // Patterns with a fraction or an offset always take the general route.
  if (pattern.fixed_width) {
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
        std::uint32_t nanos = 0;
        std::size_t n = 0;
        while (i < s.size() && is_digit(s[i])) {
          if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
          ++n;
          ++i;
        }
        for (; n < 9; ++n) nanos *= 10;
        f.nanos = nanos;
      }
      continue;
    }
    if (spec == ':') {  // %:z: sign, hh, ':', mm
      j += 3;
      if (i + 6 > s.size() || (s[i] != '+' && s[i] != '-')) return false;
      const bool neg = s[i] == '-';
      ++i;
      unsigned hh = 0, mm = 0;
      std::size_t k = i;
      if (!is_digit(s[k]) || !is_digit(s[k + 1]) || s[k + 2] != ':' || !is_digit(s[k + 3]) ||
          !is_digit(s[k + 4]))
        return false;
      hh = static_cast<unsigned>((s[k] - '0') * 10 + (s[k + 1] - '0'));
      mm = static_cast<unsigned>((s[k + 3] - '0') * 10 + (s[k + 4] - '0'));
      if (hh > 23 || mm > 59) return false;
      i += 5;
      f.has_offset = true;
      f.offset_secs = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (neg ? -1 : 1);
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

// RFC 3339 date-time with an offset ("T", "t" or a space between date and time, optional
// fraction, "Z", "z" or +-hh:mm). Returns the length matched at the start of `s` (0: none).
std::size_t match_rfc3339(std::string_view s, DateFields& f) {
  auto two = [&](std::size_t at, unsigned& out) {
    if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return false;
    out = static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
    return true;
  };
  if (s.size() < 20) return 0;
  for (std::size_t k = 0; k < 4; ++k)
    if (!is_digit(s[k])) return 0;
  f.year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (s[4] != '-' || !two(5, f.month) || s[7] != '-' || !two(8, f.day)) return 0;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return 0;
  if (!two(11, f.hour) || s[13] != ':' || !two(14, f.minute) || s[16] != ':' || !two(17, f.second)) return 0;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return 0;
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return 0;
  std::size_t i = 19;
  f.nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t n = 0;
    std::uint32_t nanos = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return 0;
    for (; n < 9; ++n) nanos *= 10;
    f.nanos = nanos;
  }
  if (i >= s.size()) return 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    f.offset_secs = 0;
  } else if (s[i] == '+' || s[i] == '-') {
    const bool neg = s[i] == '-';
    unsigned hh = 0, mm = 0;
    if (!two(i + 1, hh) || i + 3 >= s.size() || s[i + 3] != ':' || !two(i + 4, mm)) return 0;
    if (hh > 23 || mm > 59) return 0;
    f.offset_secs = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (neg ? -1 : 1);
    i += 5;
  } else {
    return 0;
  }
  f.has_time = true;
  f.has_offset = true;
  return i + 1;
}

Instant instant_with_offset(const DateFields& f) {
  const std::int64_t local =
      days_from_civil(f.year, f.month, f.day) * kSecsPerDay + f.hour * 3600 + f.minute * 60 + f.second;
  return Instant{local - f.offset_secs, f.nanos};
}

// The character after the first number of a date text (white space and a year's sign allowed
// before it); '\0' when there is none. Every pattern needs its own separator there.
char first_separator(std::string_view t) {
  std::size_t i = 0;
  skip_white_space(t, i);
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  const std::size_t digits_start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == digits_start || i == t.size()) return '\0';
  return t[i];
}

std::string_view strip_date_text(std::string_view text) {
  std::string_view t = detail::quick_trim(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return t;
}

// ---------------------------------------------------------------------------------------------
// Amounts

// Saturating conversion of a decimal number text to cents.
std::int64_t number_text_to_cents(std::string_view number) {
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  const double cents = std::round(value * 100.0);
  // 2^63 is the first double beyond the int64 range.
  if (!(cents < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(cents);
}

}  // namespace

namespace {

// The words that make a free-text field the line's description. Each is also a kind word.
constexpr std::array<std::string_view, 8> kMovementWords{"versament", "deposit", "prelievo", "stacker",
                                                         "resto",     "dispens", "rettific", "adjust"};

// The kind words ranked by rule, and which of them (by place) are movement words.
struct KindIndex {
  detail::WordIndex words;
  std::uint64_t movement = 0;
};

const KindIndex& kind_index() {
  static const KindIndex index = [] {
    std::vector<detail::WordIndex::Word> words;
    std::uint64_t movement = 0;
    for (std::size_t r = 0; r < kKindRules.size(); ++r) {
      for (std::string_view w : kKindRules[r].words) {
        if (w.empty()) continue;
        if (std::find(kMovementWords.begin(), kMovementWords.end(), w) != kMovementWords.end()) {
          movement |= std::uint64_t{1} << words.size();
        }
        words.push_back({w, r});
      }
    }
    if (static_cast<std::size_t>(__builtin_popcountll(movement)) != kMovementWords.size()) {
      throw std::logic_error("every movement word must be a kind word");
    }
    return KindIndex{detail::WordIndex(std::move(words)), movement};
  }();
  return index;
}

}  // namespace

std::string_view classify_kind(std::string_view text) {
  // The text is folded on the fly where that equals the full Unicode mapping; otherwise it is
  // lower-cased first. The earliest rule with a hit anywhere wins.
  const detail::WordIndex& index = kind_index().words;
  const std::size_t best =
      detail::lowers_like_ascii(text) ? index.lowest_rank(text) : index.lowest_rank(to_lower(text));
  return best < kKindRules.size() ? kKindRules[best].kind : kKindOther;
}

namespace {

// The usual amount: up to 13 digits, then at most one ',' or '.' before one or two final
// digits ("512,07", "1.5", "450"). Read directly; the general reader gives the same cents.
bool plain_amount_cents(std::string_view t, std::int64_t& cents) {
  std::size_t i = 0;
  std::int64_t whole = 0;
  // Fourteen digits or more go to the general reader, before the value could overflow.
  while (i < t.size() && i <= 13 && is_digit(t[i])) whole = whole * 10 + (t[i++] - '0');
  if (i == 0 || i > 13) return false;
  if (i == t.size()) {
    cents = whole * 100;
    return true;
  }
  if (t[i] != ',' && t[i] != '.') return false;
  const std::size_t decimals = t.size() - i - 1;
  if (decimals == 1 && is_digit(t[i + 1])) {
    cents = whole * 100 + (t[i + 1] - '0') * 10;
    return true;
  }
  if (decimals == 2 && is_digit(t[i + 1]) && is_digit(t[i + 2])) {
    cents = whole * 100 + (t[i + 1] - '0') * 10 + (t[i + 2] - '0');
    return true;
  }
  return false;
}

}  // namespace

namespace detail {

KindAndMovement classify_kind_and_movement(std::string_view text) {
  const KindIndex& index = kind_index();
  std::size_t best = WordIndex::kNone;
  std::size_t first_movement = WordIndex::kNone;
  index.words.for_each_hit(text, [&](std::size_t pos, std::size_t w) {
    best = std::min(best, index.words.word(w).rank);
    if (first_movement == WordIndex::kNone && ((index.movement >> w) & 1) != 0) first_movement = pos;
    return best > 0 || first_movement == WordIndex::kNone;
  });
  return {best < kKindRules.size() ? kKindRules[best].kind : kKindOther, first_movement};
}

bool names_movement(std::string_view field) {
  const KindIndex& index = kind_index();
  bool found = false;
  auto look = [&](std::string_view text) {
    index.words.for_each_hit(text, [&](std::size_t, std::size_t w) {
      found = ((index.movement >> w) & 1) != 0;
      return !found;
    });
  };
  if (lowers_like_ascii(field)) {
    look(field);
  } else {
    look(to_lower(field));
  }
  return found;
}

}  // namespace detail

std::optional<std::int64_t> parse_amount_cents(std::string_view text) {
  std::string_view t = detail::quick_trim(text);
  if (t.empty()) return std::nullopt;
  if (std::int64_t cents; plain_amount_cents(t, cents)) return cents;
  bool negative = false;
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    t = t.substr(1, t.size() - 2);
    negative = true;
  }
  // Only digits and the marks ',', '.' and '-' count; short texts are gathered on the stack.
  char small[128];
  std::string large;
  char* kept = small;
  if (t.size() > sizeof small) {
    large.resize(t.size());
    kept = large.data();
  }
  std::size_t kept_size = 0;
  bool any_digit = false;
  for (char c : t) {
    if (is_digit(c)) {
      kept[kept_size++] = c;
      any_digit = true;
    } else if (c == ',' || c == '.' || c == '-') {
      kept[kept_size++] = c;
    }
  }
  if (!any_digit) return std::nullopt;
  std::size_t first = 0;
  if (kept[0] == '-') negative = true;
  while (first < kept_size && kept[first] == '-') ++first;
  const std::string_view rest(kept + first, kept_size - first);

  const std::size_t last_dot = rest.rfind('.');
  const std::size_t last_comma = rest.rfind(',');
  std::size_t sep = std::string_view::npos;
  if (last_dot != std::string_view::npos && last_comma != std::string_view::npos) {
    sep = std::max(last_dot, last_comma);
  } else {
    const std::size_t only = last_dot != std::string_view::npos ? last_dot : last_comma;
    if (only != std::string_view::npos) {
      // One kind of mark: a decimal separator only before one or two final digits
      // ("1,5", "12,50"); before three it groups thousands ("1.234"). A trailing "-" says
      // nothing about the amount ("5-" is five euro), so "1,5-" is still one euro fifty.
      std::string_view after = rest.substr(only + 1);
      while (!after.empty() && after.back() == '-') after.remove_suffix(1);
      bool digits_only = !after.empty() && after.size() <= 2;
      for (char c : after) digits_only = digits_only && is_digit(c);
      if (digits_only) sep = only;
    }
  }

  const std::string_view whole = sep == std::string_view::npos ? rest : rest.substr(0, sep);
  unsigned fraction = 0;
  if (sep != std::string_view::npos) {
    std::size_t frac = 0;
    for (char c : rest.substr(sep + 1)) {
      if (is_digit(c) && frac < 2) {
        fraction = fraction * 10 + static_cast<unsigned>(c - '0');
        ++frac;
      }
    }
    for (; frac < 2; ++frac) fraction *= 10;
  }
  // Up to 13 significant whole digits the cents are exact in integers, and equal to what the
  // decimal route below gives (its rounding error stays far below half a cent there).
  std::int64_t whole_value = 0;
  std::size_t significant = 0;
  for (char c : whole) {
    if (!is_digit(c)) continue;
    if (significant == 0 && c == '0') continue;
    if (++significant > 13) break;
    whole_value = whole_value * 10 + (c - '0');
  }
  std::int64_t cents = 0;
  if (significant <= 13) {
    cents = whole_value * 100 + fraction;
  } else {
    std::string number;
    number.reserve(rest.size() + 3);
    for (char c : whole)
      if (is_digit(c)) number.push_back(c);
    if (sep != std::string_view::npos) {
      number.push_back('.');
      number.push_back(static_cast<char>('0' + fraction / 10));
      number.push_back(static_cast<char>('0' + fraction % 10));
    }
    cents = number_text_to_cents(number);
  }
  return negative ? -cents : cents;
}

namespace {

// What a wall-clock reading of pattern fields gives: an instant, no instant at all, or no
// answer from this pattern (the time and its midnight both fell into a gap or an overlap).
enum class LocalRead { Instant, None, NextPattern };

LocalRead local_fields_instant(const DateFields& f, const LocalZone& zone, Instant& out) {
  auto take = [&](const Instant& at) {
    if (!writable(at)) return LocalRead::None;
    out = at;
    return LocalRead::Instant;
  };
  if (f.has_time) {
    // A written offset says which instant is meant; the local zone has no say.
    if (f.has_offset) return take(instant_with_offset(f));
    const auto found = zone.resolve_one(
        LocalDateTime{static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, f.nanos});
    if (found) return take(*found);
  }
  // The date alone, at local midnight (also when the time fell into a gap or an overlap).
  const auto midnight = zone.resolve_one(LocalDateTime{static_cast<int>(f.year), f.month, f.day, 0, 0, 0, 0});
  if (midnight) return take(*midnight);
  return LocalRead::NextPattern;
}

// The usual log time stamp "YYYY-MM-DD HH:MM:SS", read straight from fixed positions at the
// start of `s`. True only when the fields are in range, the date is real, and the text is one
// the general readers take as exactly this pattern's 19 characters: nothing after them that
// could extend it into an RFC 3339 time (a fraction, "Z" or an offset). Anything else is left
// to them.
bool plain_datetime_at(std::string_view s, DateFields& f) {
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

}  // namespace

std::optional<Instant> parse_datetime(std::string_view text, const LocalZone& zone) {
  const std::string_view t = strip_date_text(text);
  if (t.empty()) return std::nullopt;
  Instant at;
  // The plain time stamp, whole: no other pattern reads these 19 characters.
  if (DateFields plain; t.size() == 19 && plain_datetime_at(t, plain)) {
    if (local_fields_instant(plain, zone, at) == LocalRead::Instant) return at;
    return std::nullopt;
  }
  DateFields rfc;
  if (match_rfc3339(t, rfc) == t.size()) {
    at = instant_with_offset(rfc);
    if (writable(at)) return at;
    return std::nullopt;
  }
  const char sep = first_separator(t);
  const Marks marks = marks_of(t);
  for (std::size_t k = 0; k < kPatterns.size(); ++k) {
    const DatePattern& pattern = kPatterns[k];
    DateFields f;
    if (pattern.format[2] != sep || kPatternMarks[k] != marks ||
        !read_pattern(t, pattern, YearRule::Lenient, f)) {
      continue;
    }
    switch (local_fields_instant(f, zone, at)) {
      case LocalRead::Instant:
        return at;
      case LocalRead::None:
        return std::nullopt;
      case LocalRead::NextPattern:
        break;
    }
  }
  return std::nullopt;
}

std::optional<FoundDate> find_datetime(std::string_view text, const LocalZone& zone) {
  // A line that opens on the plain time stamp: found there, and read from the fields at hand.
  if (DateFields plain; plain_datetime_at(text, plain)) {
    FoundDate found{text.substr(0, 19), std::nullopt};
    Instant at;
    if (local_fields_instant(plain, zone, at) == LocalRead::Instant) found.at = at;
    return found;
  }
  const auto piece = find_date_substring(text);
  if (!piece) return std::nullopt;
  return FoundDate{*piece, parse_datetime(*piece, zone)};
}

std::optional<Instant> parse_datetime(std::string_view text) {
  return parse_datetime(text, LocalZone::current());
}

std::optional<CivilDate> read_ymd_date(std::string_view text) {
  static_assert(kPatterns[4].format == "%Y-%m-%d");
  DateFields f;
  if (!read_pattern(text, kPatterns[4], YearRule::Lenient, f)) return std::nullopt;
  return CivilDate{static_cast<int>(f.year), f.month, f.day};
}

std::optional<std::string_view> find_date_substring(std::string_view text) {
  // A text opening on the plain time stamp: the search below would stop there with it.
  if (DateFields plain; plain_datetime_at(text, plain)) return text.substr(0, 19);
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
      if (const std::size_t n = match_rfc3339(from, rfc); n > 0) return from.substr(0, n);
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
      if (read_pattern(candidate, pattern, YearRule::FourDigits, f)) return candidate;
    }
  }
  return std::nullopt;
}

bool reads_as_date(std::string_view text) {
  const std::string_view t = strip_date_text(text);
  if (t.empty()) return false;
  // Every notation opens with a number (a year may carry a sign) and separates its date parts
  // with two of '-', '/' or '.': a quick no for plain amounts.
  // (White space left inside the quotes is skipped by the reader.)
  const std::string_view inner = detail::quick_trim(t);
  if (inner.empty() || (!is_digit(inner.front()) && inner.front() != '+' && inner.front() != '-'))
    return false;
  std::size_t separators = 0;
  for (char c : t) separators += c == '-' || c == '/' || c == '.';
  if (separators < 2) return false;
  DateFields f;
  if (match_rfc3339(t, f) == t.size()) return true;
  const char sep = first_separator(t);
  const Marks marks = marks_of(t);
  for (std::size_t k = 0; k < kPatterns.size(); ++k) {
    const DatePattern& pattern = kPatterns[k];
    DateFields g;
    if (pattern.format[2] == sep && kPatternMarks[k] == marks &&
        read_pattern(t, pattern, YearRule::Lenient, g)) {
      return true;
    }
  }
  return false;
}

namespace {

// "01.05.2024" (day and month of one or two digits, a four-digit year) naming a real day. The
// dotted notation is only read with a time, but the date alone is no amount either.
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

}  // namespace

bool is_amount_field(std::string_view field) {
  bool digit = false;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: any '/' or ':' refuses the field; note whether a digit was seen.
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  for (; i + 16 <= field.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.data() + i));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, colon))) != 0)
      return false;
    const __m128i d = _mm_sub_epi8(v, zero);
    digit = digit || _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d)) != 0;
  }
#endif
  for (char c : field.substr(i)) {
    if (c == '/' || c == ':') return false;
    digit = digit || is_digit(c);
  }
  // "2024-05-01" or "01.05.2024" is a date, not twenty million or one million euro.
  return digit && !reads_as_date(field) && !is_dotted_date(field);
}

std::vector<std::int64_t> field_amounts(std::span<const std::string> fields) {
  std::vector<std::int64_t> out;
  for_each_field_amount(fields, [&](std::int64_t v) { out.push_back(v); });
  return out;
}

std::optional<Totals> extract_totals(std::string_view text, std::size_t total_index,
                                     std::size_t recycler_index, std::size_t stacker_index) {
  std::vector<std::int64_t> values;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i]) && text[i] != '-') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '-')) ++i;
    std::string_view run = text.substr(start, i - start);
    std::string_view digits = run.front() == '-' ? run.substr(1) : run;
    bool ok = !digits.empty();
    for (char c : digits) ok = ok && is_digit(c);
    if (!ok) continue;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
    if (ec != std::errc() || ptr != run.data() + run.size()) continue;
    values.push_back(v);
  }
  if (values.empty()) return std::nullopt;
  auto at = [&](std::size_t k) { return k < values.size() ? values[k] : 0; };
  const std::int64_t t = at(total_index), r = at(recycler_index), s = at(stacker_index);
  const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(r) + static_cast<std::uint64_t>(s));
  return Totals{t != 0 ? t : sum, r, s};
}

Instant default_instant(CivilDate date, unsigned hour, unsigned minute, unsigned second, const Clock& clock,
                        const LocalZone& zone) {
  const auto found =
      zone.resolve_one(LocalDateTime{date.year, date.month, date.day, hour, minute, second, 0});
  if (found) return *found;
  return clock.now();
}

}  // namespace mirvek::parse
