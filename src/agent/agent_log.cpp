#include "agent/agent_log.h"

#include "applog/applog.h"

namespace mirvek::agent {

std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void log_info(std::string_view text) { applog::write_log_line(applog::kInfo, escape_line_breaks(text)); }

void log_error(std::string_view text) { applog::write_log_line(applog::kError, escape_line_breaks(text)); }

}  // namespace mirvek::agent
