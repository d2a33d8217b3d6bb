/*
 * Turns parsed JSON log values into row texts: field_text passes a fractional amount's compact
 * library text to two_decimal_text, and append_raw rebuilds an element's compact text recursively.
 * parse_log_json only bounds nesting depth.
 */
#include "logs/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace mirvek::logs {

Result<Json> parse_log_json(std::string_view text) {
  return parse_json(text, {.max_depth = kLogDocumentJsonDepth});
}

std::string two_decimal_text(const std::string& shortest) {
  std::string_view s = shortest;
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  std::string digits;
  long point = -1;  // digits before the decimal point
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    // A second '.' matches neither branch here, so it falls to the last one and returns the input
    // unchanged.
    if (s[i] == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else if (s[i] >= '0' && s[i] <= '9') {
      digits.push_back(s[i]);
    } else {
      return shortest;  // not a number text after all: leave it as written
    }
  }
  if (digits.empty()) return shortest;
  if (point < 0) point = static_cast<long>(digits.size());
  if (i < s.size()) {
    long exponent = 0;
    const std::string_view e = s.substr(i + 1);
    const auto [ptr, ec] =
        std::from_chars(e.data() + (e.starts_with('+') ? 1 : 0), e.data() + e.size(), exponent);
    // An exponent that is empty, has trailing junk, or lies beyond ±400 returns the input
    // unchanged; the bound also caps the zeros padded below.
    if (ec != std::errc() || ptr != e.data() + e.size() || exponent > 400 || exponent < -400) return shortest;
    point += exponent;
  }
  const long count = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  // The exponent moves the point: "1e+16" gives digits "1", point 17, while "5e-3" gives point -2
  // and so "0.00".
  if (point <= 0) {
    out += "0";
  } else {
    const std::string_view whole =
        std::string_view(digits).substr(0, static_cast<std::size_t>(std::min(point, count)));
    const std::size_t lead = std::min(whole.find_first_not_of('0'), whole.size());
    out += lead == whole.size() ? std::string_view("0") : whole.substr(lead);
    // Pads the whole digits the exponent shifted past the end: "1e+16" gets 16 zeros after "1".
    if (point > count && lead != whole.size()) out.append(static_cast<std::size_t>(point - count), '0');
  }
  out += '.';
  // The two decimals are taken from the digits after the point, zero-filled and never rounded:
  // "1.999" gives digits "1999", point 1, hence "1.99".
  for (long k = point; k < point + 2; ++k)
    out += k >= 0 && k < count ? digits[static_cast<std::size_t>(k)] : '0';
  return out;
}

std::string field_text(const Json& v, bool amount) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  // Only float numbers read as money are reshaped; integers and every other value keep
  // dump_compact's text.
  if (amount && v.is_number_float()) return two_decimal_text(dump_compact(v));
  return dump_compact(v);
}

// An element's raw text: its compact JSON text as dump_compact writes it. Strings and whole
// numbers, nearly every member of a log row, are written here at once; anything else by the
// library's writer.
void append_raw(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_integer: {
      const fmt::format_int text(v.get<Json::number_integer_t>());
      out.append(text.data(), text.size());
      return;
    }
    case Json::value_t::number_unsigned: {
      const fmt::format_int text(v.get<Json::number_unsigned_t>());
      out.append(text.data(), text.size());
      return;
    }
    // Objects are rebuilt here so their members also take the fast paths above, in the object's
    // iteration order.
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_raw(out, member);
      }
      out += '}';
      return;
    }
    default:
      out += dump_compact(v);
  }
}

}  // namespace mirvek::logs
