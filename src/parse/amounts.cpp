#include "parse/amounts.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "parse/amounts_field_scan.h"
#include "parse/amounts_plain.h"
#include "parse/dates.h"
#include "parse/dates_detail.h"
#include "parse/text_scan.h"

namespace mirvek::parse {

namespace {

using detail::is_digit;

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

// Where the decimal separator of `rest` (digits and the marks ',', '.' and '-' only) stands: the
// last mark when both kinds are written, npos when it has none.
std::size_t decimal_separator(std::string_view rest) {
  const std::size_t last_dot = rest.rfind('.');
  const std::size_t last_comma = rest.rfind(',');
  if (last_dot != std::string_view::npos && last_comma != std::string_view::npos)
    return std::max(last_dot, last_comma);
  const std::size_t only = last_dot != std::string_view::npos ? last_dot : last_comma;
  if (only == std::string_view::npos) return only;
  // One kind of mark: a decimal separator only before one or two final digits ("1,5", "12,50");
  // before three it groups thousands ("1.234"). A trailing "-" says nothing about the amount
  // ("5-" is five euro), so "1,5-" is still one euro fifty.
  std::string_view after = rest.substr(only + 1);
  while (!after.empty() && after.back() == '-') after.remove_suffix(1);
  bool digits_only = !after.empty() && after.size() <= 2;
  for (char c : after) digits_only = digits_only && is_digit(c);
  return digits_only ? only : std::string_view::npos;
}

// The cents written after the separator: its first two digits, a missing one counting as 0.
unsigned fraction_cents(std::string_view after) {
  unsigned fraction = 0;
  std::size_t frac = 0;
  for (char c : after) {
    if (is_digit(c) && frac < 2) {
      fraction = fraction * 10 + static_cast<unsigned>(c - '0');
      ++frac;
    }
  }
  for (; frac < 2; ++frac) fraction *= 10;
  return fraction;
}

// The amount of the whole part's digits and the cents after a separator (none: no separator).
std::int64_t whole_and_fraction_cents(std::string_view whole, std::optional<unsigned> fraction) {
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
  if (significant <= 13) return whole_value * 100 + fraction.value_or(0);
  std::string number;
  number.reserve(whole.size() + 3);
  for (char c : whole)
    if (is_digit(c)) number.push_back(c);
  if (fraction) {
    number.push_back('.');
    number.push_back(static_cast<char>('0' + *fraction / 10));
    number.push_back(static_cast<char>('0' + *fraction % 10));
  }
  return number_text_to_cents(number);
}

}  // namespace

namespace detail {

std::optional<std::int64_t> general_amount_cents(std::string_view t) {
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

  const std::size_t sep = decimal_separator(rest);
  const std::int64_t cents =
      sep == std::string_view::npos
          ? whole_and_fraction_cents(rest, std::nullopt)
          : whole_and_fraction_cents(rest.substr(0, sep), fraction_cents(rest.substr(sep + 1)));
  return negative ? -cents : cents;
}

bool amount_chars_reference(std::string_view field) {
  bool digit = false;
  for (char c : field) {
    if (c == '/' || c == ':') return false;
    digit = digit || is_digit(c);
  }
  return digit;
}

}  // namespace detail

std::optional<std::int64_t> parse_amount_cents(std::string_view text) {
  std::string_view t = detail::quick_trim(text);
  if (t.empty()) return std::nullopt;
  if (std::int64_t cents; detail::plain_amount_cents(t, cents)) return cents;
  return detail::general_amount_cents(t);
}

bool is_amount_field(std::string_view field) {
  // "2024-05-01" or "01.05.2024" is a date, not twenty million or one million euro.
  return detail::scan_amount_chars(field) && !reads_as_date(field) && !detail::is_dotted_date(field);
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

}  // namespace mirvek::parse
