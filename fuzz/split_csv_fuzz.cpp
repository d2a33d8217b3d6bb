// split_csv_line on any bytes: never empty, no field keeps a quote, and the field count follows
// the unquoted delimiters.
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "parse/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter, among the ones log files use and one outside ASCII.
  static constexpr char32_t kDelimiters[] = {U';', U',', U'\t', U'|', U'\u00A6'};
  const char32_t delimiter = kDelimiters[data[0] % std::size(kDelimiters)];
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto fields = mirvek::parse::split_csv_line(line, delimiter);
  FUZZ_CHECK(!fields.empty());
  std::size_t unquoted_delimiters = 0;
  bool in_quotes = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t start = pos;
    const char32_t cp = mirvek::decode_utf8_at(line, pos);
    const bool valid = !(cp == 0xFFFD && pos - start == 1);
    if (cp == U'"')
      in_quotes = !in_quotes;
    else if (valid && cp == delimiter && !in_quotes)
      ++unquoted_delimiters;
  }
  FUZZ_CHECK(fields.size() == unquoted_delimiters + 1);
  for (const auto& f : fields) {
    FUZZ_CHECK(f.find('"') == std::string::npos);
    FUZZ_CHECK(mirvek::trim_view(f).size() == f.size());
  }
  return 0;
}
