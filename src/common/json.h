#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mirvek {

using Json = nlohmann::json;                 // objects keyed in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // objects in insertion (declaration) order

// How deep each reader of JSON text lets a value nest, side by side. A value deeper than its
// limit is refused, because writing it out again would recurse once per level. The limits differ
// because their inputs do:
inline constexpr int kConfigJsonDepth = 128;     // config.json and config records
inline constexpr int kAnswerJsonDepth = 128;     // a server's answer
inline constexpr int kQueueLineJsonDepth = 128;  // a line of the queue file
// A command's arguments: deeper than any the page sends, and above the config limit, so a record
// nested too deep inside them reaches its decoder and is refused with that decoder's own text.
inline constexpr int kCommandArgsJsonDepth = 160;
// A log document: the widest bound of all; a narrower one would refuse documents that are read
// today.
inline constexpr int kLogDocumentJsonDepth = 256;
// An HTTP error body is only searched for its message; it has never been bounded.
inline constexpr int kErrorBodyJsonDepth = std::numeric_limits<int>::max();

struct JsonLimits {
  int max_depth = 0;
  // A key given twice in the top object is refused ("duplicate field `k`"); the library would
  // silently keep the last.
  bool unique_top_keys = false;
  // When not empty, members of the top object under any other name are skipped while parsing,
  // never held: the cost of an object of many unknown members stays linear in its size.
  std::span<const std::string_view> top_keys = {};
};

// The one JSON text reader. Nesting deeper than the limit fails with "nesting too deep"; text that
// is not JSON fails with the library's own message. Never throws. Its cost is linear in the size
// of the text, whatever the shape of the value.
Result<Json> parse_json(std::string_view text, const JsonLimits& limits);

// Text given in pieces: each call gives the next piece, valid until the next call, and an empty
// one at the end. The pieces joined make the text.
using JsonPieces = std::function<std::string_view()>;

// parse_json over text in pieces, holding none of the value: the same error, or none. Memory is
// bounded by the nesting and the longest string, whatever the length of the text.
Status check_json(const JsonPieces& pieces, const JsonLimits& limits);

// parse_json over text in pieces. When the top value is an array, each element is handed to
// `element` as soon as it is read and is not kept (the value returned is then an empty array), so
// an array of any length is read in the memory of one element. Any other value is returned whole.
// On failure, the elements read before the fault have been handed over already.
using JsonElement = std::function<void(Json& element)>;
Result<Json> parse_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                 const JsonElement& element);

// A quick check of text in pieces that only says yes for JSON the library reads without fault
// within `max_depth` (so for text that is valid UTF-8 throughout), several times faster than
// check_json. It knows the depth limit only, not the rules on top keys. No says nothing: the
// text may still be read, or fail; check_json tells. Numbers with an exponent or of many digits,
// \u escapes of surrogates and NUL bytes get no.
bool surely_json(const JsonPieces& pieces, int max_depth);

// parse_json_elements for text surely_json is sure of, the same value and elements several times
// faster. Text it is not sure of fails with kNotSureJson (after the elements before that point).
inline constexpr std::string_view kNotSureJson = "not plain JSON";
Result<Json> parse_sure_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                      const JsonElement& element);

// For tests: the work parse_json does on `text`, in steps: every byte the library reads, every
// value, key and end it hands over and every lookup made for them. Shows that the work grows with
// the size of the text alone; the application never calls it.
std::uint64_t TEST_parse_json_steps(std::string_view text, const JsonLimits& limits);

// The kinds of value a decoder tells apart.
enum class JsonKind { Null, Bool, Int, Uint, Float, String, Object, Array, Other };

// No place in the text: the value was not read from text.
inline constexpr std::size_t kNoTextPos = std::numeric_limits<std::size_t>::max();

// A fault and where in the text it was found (bytes from the start).
struct JsonFault {
  std::string text;
  std::size_t pos = kNoTextPos;
};

inline constexpr std::string_view kErrTrailing = "trailing characters";
inline constexpr std::string_view kErrTooDeep = "recursion limit exceeded";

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

// Compact and pretty (two-space) text; invalid UTF-8 in strings is replaced, never thrown on.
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
