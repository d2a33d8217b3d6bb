#pragma once
// What the row and text-line readers share when filling a record (internal to this module).
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "common/instant_text.h"
#include "common/time.h"

namespace mirvek::parse::detail {

// A default wall-clock time, for records without a usable date of their own.
struct WallTime {
  unsigned hour, minute, second;
};

inline std::int64_t magnitude(std::int64_t v) {
  // |INT64_MIN| does not exist; amounts saturate at +-INT64_MAX, so this only guards odd callers.
  if (v == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return v < 0 ? -v : v;
}

// The business date of `at` given its instant text: the text's first ten characters whenever the
// year has four digits, as both are written from the same calendar fields.
inline std::string business_date_for(std::string_view instant, Instant at) {
  if (instant.size() >= 10 && instant[0] >= '0' && instant[0] <= '9' && instant[4] == '-' &&
      instant[7] == '-') {
    return std::string(instant.substr(0, 10));
  }
  return business_date_text(at);
}

}  // namespace mirvek::parse::detail
