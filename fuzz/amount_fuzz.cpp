// parse_amount_cents on any bytes: never crashes, never overflows, and a value comes back only
// for text holding a digit.
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz_check.h"
#include "parse/amounts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cents = mirvek::parse::parse_amount_cents(text);
  bool digit = false;
  for (char c : text) digit = digit || (c >= '0' && c <= '9');
  FUZZ_CHECK(cents.has_value() == digit);
  if (cents) FUZZ_CHECK(*cents != std::numeric_limits<std::int64_t>::min());
  // The field scan agrees with the amount parser on the fields it takes.
  if (mirvek::parse::is_amount_field(text)) FUZZ_CHECK(cents.has_value());
  return 0;
}
