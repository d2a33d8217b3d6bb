#pragma once
// Log lines of the agent core. Texts from outside (server messages, file paths, Connector errors)
// get their CR and LF written as \r and \n, so they can never forge a line of their own.
#include <string>
#include <string_view>

namespace mirvek::agent {

std::string escape_line_breaks(std::string_view text);

void log_info(std::string_view text);
void log_error(std::string_view text);

}  // namespace mirvek::agent
