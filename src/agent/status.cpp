/*
 * Both JSON forms come from the record description of AgentStatus in status.h.
 */
#include "agent/status.h"

namespace mirvek::agent {

std::string serialize_agent_status_compact(const AgentStatus& status) { return record_compact(status); }

Json serialize_agent_status_value(const AgentStatus& status) { return record_value(status); }

}  // namespace mirvek::agent
