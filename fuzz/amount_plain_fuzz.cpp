// The usual amount read straight gives the general reader's cents, whenever it answers at all.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "parse/amounts.h"
#include "parse/amounts_plain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek::parse;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::int64_t cents = 0; detail::plain_amount_cents(text, cents)) {
    // It answers only for text that starts and ends on a digit: trimmed, as the general reader
    // expects it.
    FUZZ_CHECK(!text.empty());
    FUZZ_CHECK(detail::general_amount_cents(text) == cents);
    FUZZ_CHECK(parse_amount_cents(text) == cents);
  }
  return 0;
}
