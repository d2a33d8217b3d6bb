#pragma once
#include <string>
#include <string_view>

namespace mirvek {

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

std::string hex_encode(std::string_view bytes);
// Decodes hexadecimal text (either case); false on odd length or a non-hex character.
bool hex_decode(std::string_view hex, std::string& out);

}  // namespace mirvek
