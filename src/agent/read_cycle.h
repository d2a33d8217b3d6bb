#pragma once
// One read of the cash machine: the source chosen by priority (the log folder as fallback), the
// records worth sending queued, and the outcome written to the status.
#include <cstdint>
#include <string_view>

#include "agent/queue.h"
#include "config/config.h"
#include "parse/payload.h"

namespace mirvek::agent {

class AgentState;

inline constexpr std::string_view kPriorityLogsOnly = "logs_only";
inline constexpr std::string_view kPriorityConnectorOnly = "connector_only";
// An unchanged Connector total is queued again only when the last reading is older than this.
inline constexpr std::int64_t kSnapshotRepeatSecs = 600;
// A Connector movement is queued only while younger than this.
inline constexpr std::int64_t kEventAgeLimitSecs = 172800;
inline constexpr std::string_view kConnectorErrorLog = "connector: {}";
inline constexpr std::string_view kLogsErrorLog = "logs: {}";

// The whole cycle; its outcome shows only in the status, the queue and the log.
void read_cycle(AgentState& state);

// The log step: true when the log folder was read; false also when the step does not apply.
bool read_from_logs(AgentState& state, const config::Config& config);

}  // namespace mirvek::agent
