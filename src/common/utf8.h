#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mirvek {

bool is_valid_utf8(std::string_view bytes);

// Length of the leading run of ASCII bytes (each a whole character), sixteen at a time where the
// machine allows.
std::size_t ascii_prefix_length(std::string_view bytes);

// Lossy decoding: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ISO-8859-1 bytes to UTF-8 (every byte is one code point).
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace mirvek
