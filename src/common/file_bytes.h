#pragma once
// A whole file read into memory, failing with a text fit for a message.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace mirvek {

// The whole file (a link as the last component is refused); the error is the system's text
// ("<message> (os error N)").
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace mirvek
