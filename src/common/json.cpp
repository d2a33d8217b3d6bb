#include "common/json.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace mirvek {

Json parse_json_checked(std::string_view text, int max_depth, bool unique_top_keys) {
  std::vector<std::string> keys;
  return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > max_depth) throw JsonRefused("nesting too deep");
    if (unique_top_keys && event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        throw JsonRefused(fmt::format("duplicate field `{}`", key));
      }
      keys.push_back(key);
    }
    return true;
  });
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace mirvek
