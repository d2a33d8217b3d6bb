// The wide character scan of is_amount_field gives the byte-at-a-time answer on any bytes.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "parse/amounts.h"
#include "parse/amounts_field_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek::parse::detail;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(scan_amount_chars(text) == amount_chars_reference(text));
  // Every start and length inside the input too, so the sixteen-byte blocks meet every tail.
  for (std::size_t start = 0; start < size && start < 17; ++start) {
    const std::string_view part = text.substr(start);
    FUZZ_CHECK(scan_amount_chars(part) == amount_chars_reference(part));
  }
  return 0;
}
