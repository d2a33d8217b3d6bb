#pragma once
// UTF-8: validation, decoding and encoding of code points, counting, and the lossy and Latin-1
// conversions. Every reader here follows one definition of a valid sequence (no overlong forms,
// no surrogates, nothing above U+10FFFF).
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

// Appends ISO-8859-1 bytes as UTF-8 (every byte is the code point of its value).
void append_latin1(std::string& out, std::string_view bytes);

// The complete valid sequence at `pos` (pos < text.size()): its length with its code point in
// `cp`, or 0 when the bytes there are not one (`cp` then holds nothing of use).
std::size_t utf8_sequence_at(std::string_view text, std::size_t pos, char32_t& cp);

// Decodes one code point at `pos`; returns U+FFFD and advances one byte on an invalid sequence.
char32_t decode_utf8_at(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// The first `n` characters (code points) of `text`.
std::string utf8_prefix(std::string_view text, std::size_t n);

// For a reader that takes a file in blocks: how many bytes at the end of `bytes` (0 to 3) start a
// sequence whose lead byte asks for more bytes than follow it. Held back until the next block (or
// dropped at a read bound), they never decide on their own how the text decodes. Only the lead
// byte's length is judged here; whether the bytes are valid is the decoder's business.
std::size_t utf8_cut_tail_length(std::string_view bytes);

}  // namespace mirvek
