#pragma once
#include <string>

namespace mirvek {

// The operating system's message followed by "(os error N)".
std::string os_error_text(int err);
// Same, for the current errno.
std::string last_os_error_text();

}  // namespace mirvek
