#pragma once
#include <string>
#include <string_view>

namespace mirvek {

// Lowercase hexadecimal text of the bytes.
std::string hex_encode(std::string_view bytes);
// 32 bytes (a digest) as 64 lowercase hex digits written to `out`; the encoder above uses it for
// every whole 32 bytes.
void hex_lower_32(const unsigned char* in, char* out);
// Decodes hexadecimal text (either case); false on odd length or a non-hex character.
bool hex_decode(std::string_view hex, std::string& out);

}  // namespace mirvek
