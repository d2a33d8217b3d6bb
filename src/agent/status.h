#pragma once
// What the dashboard shows about the agent's activity, and its two JSON forms.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/record.h"

namespace mirvek::agent {

// The source shown in the status: parse::kSourceConnector, parse::kSourceLogs, or none yet.
inline constexpr std::string_view kSourceNone = "none";

// The figures of the last snapshot; not a payload (no id, date or raw reply).
struct SnapshotSummary {
  std::string takenAt;
  std::int64_t recyclerCents = 0;
  std::int64_t stackerCents = 0;
  std::int64_t totalCents = 0;
  bool operator==(const SnapshotSummary&) const = default;
};

// Times are RFC 3339 texts in UTC with the offset +00:00.
struct AgentStatus {
  std::string source = std::string(kSourceNone);
  bool connected = false;
  std::optional<std::string> lastReadAt;
  std::optional<std::string> lastReadError;
  std::optional<std::string> lastPushAt;
  std::optional<std::string> lastPushError;
  std::optional<SnapshotSummary> lastSnapshot;
  std::optional<std::string> lastSnapshotAt;
  std::uint64_t lastEvents = 0;
  std::uint64_t queueLen = 0;  // filled only in copies handed out
  std::uint64_t cycles = 0;
  std::optional<std::string> deviceName;  // always null
  bool tokenReady = false;                // filled only in copies handed out
  // The last record the server refused as too large: set aside beside the queue, or why not.
  std::optional<std::string> lastSetAside;
  std::uint64_t setAsideLen = 0;  // records in queue.too-large.jsonl; filled only in copies handed out
  bool operator==(const AgentStatus&) const = default;
};

}  // namespace mirvek::agent

namespace mirvek {

template <>
struct RecordDescription<agent::SnapshotSummary> {
  using T = agent::SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  static constexpr std::tuple fields{field("takenAt", &T::takenAt), field("recyclerCents", &T::recyclerCents),
                                     field("stackerCents", &T::stackerCents),
                                     field("totalCents", &T::totalCents)};
};

template <>
struct RecordDescription<agent::AgentStatus> {
  using T = agent::AgentStatus;
  static constexpr std::string_view name = "AgentStatus";
  static constexpr std::tuple fields{
      field("source", &T::source),
      field("connected", &T::connected),
      field("lastReadAt", &T::lastReadAt),
      field("lastReadError", &T::lastReadError),
      field("lastPushAt", &T::lastPushAt),
      field("lastPushError", &T::lastPushError),
      field("lastSnapshot", &T::lastSnapshot),
      field("lastSnapshotAt", &T::lastSnapshotAt),
      field("lastEvents", &T::lastEvents),
      field("queueLen", &T::queueLen),
      field("cycles", &T::cycles),
      field("deviceName", &T::deviceName),
      field("tokenReady", &T::tokenReady),
      field("lastSetAside", &T::lastSetAside),
      field("setAsideLen", &T::setAsideLen),
  };
};

}  // namespace mirvek

namespace mirvek::agent {

// Compact text, fields in declaration order (the reply of get_status and sync_now).
std::string serialize_agent_status_compact(const AgentStatus& status);
// Generic value: keys in ascending byte order once written (the diagnostics package).
Json serialize_agent_status_value(const AgentStatus& status);

}  // namespace mirvek::agent
