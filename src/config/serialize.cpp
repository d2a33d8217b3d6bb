// The three written forms of the configuration records.
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/fields.h"

namespace mirvek::config {
namespace {

template <class J>
J to_json(const std::string& v) {
  return J(v);
}
template <class J>
J to_json(bool v) {
  return J(v);
}
template <class J>
J to_json(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}
template <class J, class U>
requires std::is_unsigned_v<U> &&(!std::is_same_v<U, bool>)J to_json(U v) {
  return J(static_cast<std::uint64_t>(v));
}
template <class J, detail::Record R>
J to_json(const R& r) {
  J obj = J::object();
  detail::RecordInfo<R>::fields(
      r, [&](std::string_view key, const auto& field) { obj[std::string(key)] = to_json<J>(field); });
  return obj;
}

}  // namespace

#define MIRVEK_WRITERS(T)                                                                     \
  Json serialize_value(const T& c) { return to_json<Json>(c); }                               \
  std::string serialize_compact(const T& c) { return dump_compact(to_json<OrderedJson>(c)); } \
  std::string serialize_pretty(const T& c) { return dump_pretty(to_json<OrderedJson>(c)); }

MIRVEK_WRITERS(Config)
MIRVEK_WRITERS(SourceConfig)
MIRVEK_WRITERS(ConnectorConfig)
MIRVEK_WRITERS(LogsConfig)
MIRVEK_WRITERS(DestinationConfig)
MIRVEK_WRITERS(SystemConfig)

#undef MIRVEK_WRITERS

}  // namespace mirvek::config
