#pragma once
// Log lines of the agent core. Texts from outside (server messages, file paths, Connector errors)
// are safe to pass as they are: the log writer escapes every control character, so none can forge
// a line of its own.
#include <string_view>

namespace mirvek::agent {

void log_info(std::string_view text);
void log_error(std::string_view text);

}  // namespace mirvek::agent
