#pragma once
// Reading JSON text into a Json value through the library's reader, with the limits every caller
// states (depth, top keys given twice, top keys kept). Called from any thread: each call owns all
// it builds and shares nothing; the pieces and the element handler are the caller's, called on the
// calling thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/json_errors.h"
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
// On failure, the elements read before the fault have been handed over already; the text is
// parse_json's, or what the element handler threw.
using JsonElement = std::function<void(Json& element)>;
Result<Json> parse_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                 const JsonElement& element);

}  // namespace mirvek
