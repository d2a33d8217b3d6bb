/*
 * Passes the agent core's log lines to the application log writer, at info or error level.
 */
#include "agent/agent_log.h"

#include "applog/applog.h"

namespace mirvek::agent {

void log_info(std::string_view text) { applog::write_log_line(applog::kInfo, text); }

void log_error(std::string_view text) { applog::write_log_line(applog::kError, text); }

}  // namespace mirvek::agent
