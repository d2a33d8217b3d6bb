#pragma once
// Writing Json values as text, byte for byte as the library's own writer does, at a fraction of
// its cost. Pure functions, safe from any thread; the text returned is the caller's.
#include <string>
#include <string_view>

#include "common/json_read.h"

namespace mirvek {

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
