#pragma once
// A JSON log's values as the reader takes them: a row's field texts, an element's raw text, and the
// parse and error texts shared by JSON logs and logs-state.json. Pure functions of their input.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace mirvek::logs {

// One log document or state file, parsed with the bounds every log document gets.
Result<Json> parse_log_json(std::string_view text);

// The library's shortest text of a number with a fraction ("12.5", "1.999", "1e+16"), written
// out without an exponent and with exactly two decimals, cut like any amount's third decimal:
// "12.50", "1.99", "10000000000000000.00". The digits are moved, never recomputed, so nothing
// is rounded on the way.
std::string two_decimal_text(const std::string& shortest);

// A member value as a row field: a string as its text, anything else as its compact JSON text.
// A number with a fraction that is read as money goes on with two decimals: the library drops
// trailing zeros (12.50 -> 12.5) and writes a third decimal, which would read as thousands.
std::string field_text(const Json& v, bool amount);

// Appends an element's raw text: its compact JSON text as dump_compact writes it.
void append_raw(std::string& out, const Json& v);

}  // namespace mirvek::logs
