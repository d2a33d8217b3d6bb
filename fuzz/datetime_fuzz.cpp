// parse_datetime and find_date_substring on any bytes: no crash; what is read is writable and
// reads back to the same instant; a found piece lies inside the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/instant_text.h"
#include "fuzz_check.h"
#include "parse/dates.h"

namespace {
const mirvek::LocalZone& zone() {
  static const auto z = [] {
    auto named = mirvek::LocalZone::named("Europe/Rome");
    return named ? named : mirvek::LocalZone::fixed(3600);
  }();
  return *z;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvek::parse;
  using mirvek::business_date_text;
  using mirvek::instant_text;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto at = parse_datetime(text, zone())) {
    const std::string written = instant_text(*at).str();
    FUZZ_CHECK(written.size() >= 25 && written.ends_with("+00:00"));
    FUZZ_CHECK(written[4] == '-' && written[10] == 'T');
    FUZZ_CHECK(business_date_text(*at) == written.substr(0, 10));
    FUZZ_CHECK(parse_datetime(written, zone()) == at);
    FUZZ_CHECK(reads_as_date(text));
  }
  if (const auto piece = find_date_substring(text)) {
    FUZZ_CHECK(piece->data() >= text.data() && piece->data() + piece->size() <= text.data() + text.size());
    FUZZ_CHECK(!piece->empty() && piece->front() >= '0' && piece->front() <= '9');
    FUZZ_CHECK(reads_as_date(*piece));
  }
  return 0;
}
