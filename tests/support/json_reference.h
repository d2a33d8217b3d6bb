#pragma once
// The bounded JSON read as it was made with the library's callback reader, whose cost grows with
// the square of an array of objects: the reference for the values and error texts the reader must
// keep. Header only, so the fuzz targets use it without the test support's library.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json_read.h"

namespace mirvek::testing {

inline Result<Json> callback_parse(std::string_view text, const JsonLimits& limits) {
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  std::set<std::string, std::less<>> keys;
  try {
    return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (depth > limits.max_depth) throw Refused("nesting too deep");
      if (event == Json::parse_event_t::key && depth == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!limits.top_keys.empty() &&
            std::find(limits.top_keys.begin(), limits.top_keys.end(), key) == limits.top_keys.end())
          return false;
        if (limits.unique_top_keys && !keys.insert(key).second)
          throw Refused(fmt::format("duplicate field `{}`", key));
      }
      return true;
    });
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace mirvek::testing
