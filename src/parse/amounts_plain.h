#pragma once
// The usual amount read straight, before the general reader of parse_amount_cents.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "parse/text_scan.h"

namespace mirvek::parse::detail {

// The usual amount: up to 13 digits, then at most one ',' or '.' before one or two final
// digits ("512,07", "1.5", "450"). Read directly; the general reader gives the same cents.
inline bool plain_amount_cents(std::string_view t, std::int64_t& cents) {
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

}  // namespace mirvek::parse::detail
