#pragma once
// The quick reader: a hand-written reader of plain JSON text in pieces, several times faster than
// the library's, for the log documents read whole. It says yes only for text the library reads to
// the same value without fault, and leaves the rest to json_read.h. Called from any thread: each
// call owns all it builds; the pieces and the element handler are called on the calling thread.
//
// Its twin is the queue's written-form reader (queue/queue_text.h), which reads one line of the
// form the queue writes; why that one stays separate is said there.
#include "common/json_read.h"

namespace mirvek {

// A quick check of text in pieces that only says yes for JSON the library reads without fault
// within `max_depth` (so for text that is valid UTF-8 throughout), several times faster than
// check_json. It knows the depth limit only, not the rules on top keys. No says nothing: the
// text may still be read, or fail; check_json tells. Numbers with an exponent or of many digits,
// \u escapes of surrogates and NUL bytes get no.
bool surely_json(const JsonPieces& pieces, int max_depth);

// parse_json_elements for text surely_json is sure of, the same value and elements several times
// faster. Text it is not sure of (a file changed since it was checked) fails with kNotSureJson,
// after the elements before that point; no caller can read it again from there, as those elements
// are out. A fault the library's handler finds (a key given twice) fails with parse_json's text.
Result<Json> parse_sure_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                      const JsonElement& element);

}  // namespace mirvek
