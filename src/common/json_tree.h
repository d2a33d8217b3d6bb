#pragma once
// The value as written, for the readers that must say where in the text a fault is (the
// configuration and the records read from text): a tree that keeps every key, given twice or not,
// how each floating-point number was written, and where each token ended. Called from any thread;
// each call owns the tree it returns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_errors.h"

namespace mirvek {

// The kinds of value a decoder tells apart.
enum class JsonKind { Null, Bool, Int, Uint, Float, String, Object, Array, Other };

// No place in the text: the value was not read from text.
inline constexpr std::size_t kNoTextPos = std::numeric_limits<std::size_t>::max();

// A fault and where in the text it was found (bytes from the start).
struct JsonFault {
  std::string text;
  std::size_t pos = kNoTextPos;
};

// A value as it was written, for a reader that must say where a fault is. Unlike Json it keeps a
// key given twice (in the order given), how a floating-point number was written, and where each
// token ended.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;                     // a string's value, or a floating-point number's text
  std::vector<JsonNode> items;       // an array's elements, or an object's values
  std::vector<std::string> keys;     // an object's keys, one per value
  std::vector<std::size_t> key_pos;  // where each key ended
  std::size_t pos = kNoTextPos;      // bytes read when the token was complete
};

// parse_json for a reader that reports where: the whole text is one value nested at most
// `max_depth` deep (deeper fails with kErrTooDeep), with no byte-order mark. Text that is not JSON
// fails with the library's message without its own position; text after the value fails with
// kErrTrailing. Never throws.
std::expected<JsonNode, JsonFault> parse_json_node(std::string_view text, int max_depth);

}  // namespace mirvek
