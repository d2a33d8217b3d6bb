#pragma once
#include <string>
#include <string_view>

namespace mirvek {

// True for the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points at both ends of UTF-8 text. Invalid bytes are kept as they are.
std::string_view trim_view(std::string_view text);
std::string trim(std::string_view text);

// Full Unicode lower-case mapping with the root locale (the process locale never matters).
// Invalid UTF-8 is decoded lossily first.
std::string to_lower(std::string_view text);

// ASCII-only case folding, for names the system compares as ASCII (extensions, settings, HTML
// tags): other bytes are never touched, whatever the process locale.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Writes one control character visibly: CR as \r, LF as \n, NUL as \0, any other as \u{hex}.
// Which characters count as controls is the caller's choice.
void append_control_escape(std::string& out, char32_t cp);

}  // namespace mirvek
