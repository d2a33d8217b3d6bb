#include "agent/status.h"

namespace mirvek::agent {

namespace {

template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J status_json(const AgentStatus& s) {
  J out = J::object();
  out["source"] = s.source;
  out["connected"] = s.connected;
  out["lastReadAt"] = optional_text<J>(s.lastReadAt);
  out["lastReadError"] = optional_text<J>(s.lastReadError);
  out["lastPushAt"] = optional_text<J>(s.lastPushAt);
  out["lastPushError"] = optional_text<J>(s.lastPushError);
  if (s.lastSnapshot) {
    J snap = J::object();
    snap["takenAt"] = s.lastSnapshot->takenAt;
    snap["recyclerCents"] = s.lastSnapshot->recyclerCents;
    snap["stackerCents"] = s.lastSnapshot->stackerCents;
    snap["totalCents"] = s.lastSnapshot->totalCents;
    out["lastSnapshot"] = std::move(snap);
  } else {
    out["lastSnapshot"] = nullptr;
  }
  out["lastSnapshotAt"] = optional_text<J>(s.lastSnapshotAt);
  out["lastEvents"] = s.lastEvents;
  out["queueLen"] = s.queueLen;
  out["cycles"] = s.cycles;
  out["deviceName"] = optional_text<J>(s.deviceName);
  out["tokenReady"] = s.tokenReady;
  return out;
}

}  // namespace

std::string serialize_agent_status_compact(const AgentStatus& status) {
  return dump_compact(status_json<OrderedJson>(status));
}

Json serialize_agent_status_value(const AgentStatus& status) { return status_json<Json>(status); }

}  // namespace mirvek::agent
