#pragma once
// The push: the oldest queued records sent in one ingest request, removed once the server took them.
#include <string_view>

namespace mirvek::agent {

class AgentState;

inline constexpr std::string_view kNoToken = "Token del dispositivo mancante";
inline constexpr std::string_view kPushFailedLog = "invio fallito: {}";
inline constexpr std::string_view kPushOkLog = "invio ok: {} snapshot, {} eventi, {} duplicati";

// No lock is held during the request; the outcome shows in the status, the queue and the log.
void push_queue(AgentState& state);

}  // namespace mirvek::agent
