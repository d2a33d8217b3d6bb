#pragma once
// A path as it appears in messages and replies.
#include <filesystem>
#include <string>

namespace mirvek {

// A path as text for messages; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mirvek
