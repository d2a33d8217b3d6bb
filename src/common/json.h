#pragma once
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mirvek {

using Json = nlohmann::json;                 // objects keyed in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects in insertion (declaration) order

// Compact and pretty (two-space) text; invalid UTF-8 in strings is replaced, never thrown on.
// A JSON text refused for its shape rather than its syntax; what() says why.
struct JsonRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses `text`, refusing nesting deeper than `max_depth` ("nesting too deep": writing such a
// value out again would recurse without bound) and, with `unique_top_keys`, a key given twice in
// the top object ("duplicate field `k`"; the library would silently keep the last). Throws
// JsonRefused, or the library's own error for text that is not JSON. With `top_keys`, members of
// the top object under any other name are skipped while parsing, never held: the cost of an
// object of many unknown members stays linear in its size.
Json parse_json_checked(std::string_view text, int max_depth, bool unique_top_keys = false,
                        std::span<const std::string_view> top_keys = {});

std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

// Appends a JSON string exactly as dump_compact writes it (the quote, the backslash and the control
// characters escaped, the rest as it is; text that is not valid UTF-8 replaced as the writer does).
void append_json_string(std::string& out, std::string_view s);

// The first quote, backslash or control character from `p` on, or `end`.
const char* next_json_special(const char* p, const char* end);

}  // namespace mirvek
