#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

namespace mirvek {

Json parse_json_checked(std::string_view text, int max_depth, bool unique_top_keys,
                        std::span<const std::string_view> top_keys) {
  // A set, not a list: an object of many members must not cost a search of all earlier keys each.
  std::set<std::string, std::less<>> keys;
  return Json::parse(text.begin(), text.end(), [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth > max_depth) throw JsonRefused("nesting too deep");
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      // false drops the member: it is read past but never stored.
      if (!top_keys.empty() && std::find(top_keys.begin(), top_keys.end(), key) == top_keys.end())
        return false;
      if (unique_top_keys && !keys.insert(key).second)
        throw JsonRefused(fmt::format("duplicate field `{}`", key));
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
