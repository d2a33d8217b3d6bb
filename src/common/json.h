#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace mirvek {

using Json = nlohmann::json;               // objects keyed in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects in insertion (declaration) order

// Compact and pretty (two-space) text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

}  // namespace mirvek
