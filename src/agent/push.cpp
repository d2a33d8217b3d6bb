#include "agent/push.h"

#include <fmt/format.h>

#include "agent/agent_log.h"
#include "agent/api.h"
#include "agent/state.h"
#include "agent/time_text.h"
#include "common/product.h"

namespace mirvek::agent {

void push_queue(AgentState& state) {
  const config::Config config = state.config.copy();
  const std::optional<std::string> token = state.token.copy();
  if (!token) {
    state.status.with([](AgentStatus& s) { s.lastPushError = std::string(kNoToken); });
    return;
  }
  const std::size_t limit = config.destination.batchSize == 0 ? 1 : config.destination.batchSize;
  const auto batch = state.queue.with([&](const OutboundQueue& q) { return q.peek_batch(limit); });
  if (batch.empty()) return;

  IngestRequest request;
  std::vector<std::string> sent_ids;
  for (const QueueRecord& record : batch) {
    if (record.kind == kKindEvent) {
      if (auto event = parse::event_payload_from_value(record.payload)) {
        request.events.push_back(std::move(*event));
        sent_ids.push_back(record.id);
      }
    } else if (record.kind == kKindSnapshot) {
      if (auto snapshot = parse::snapshot_payload_from_value(record.payload)) {
        request.snapshots.push_back(std::move(*snapshot));
        sent_ids.push_back(record.id);
      }
    }
  }
  if (sent_ids.empty()) {
    // Nothing in the batch can ever be sent: drop it so it stops blocking the head of the queue.
    std::vector<std::string> all;
    for (const QueueRecord& record : batch) all.push_back(record.id);
    state.queue.with([&](OutboundQueue& q) { q.remove_ids(all); });
    return;
  }

  const bool from_logs = state.status.with([](const AgentStatus& s) { return s.source == kSourceLogs; });
  request.source = std::string(from_logs ? kSourceLogs : kSourceConnector);
  request.agentVersion = std::string(kProductVersion);
  const auto answer = send_ingest(config.destination.apiUrl, *token, request, state.env().api_options());
  if (!answer) {
    state.status.with([&](AgentStatus& s) { s.lastPushError = answer.error(); });
    log_error(fmt::format(fmt::runtime(kPushFailedLog), answer.error()));
    return;
  }
  state.queue.with([&](OutboundQueue& q) { q.remove_ids(sent_ids); });
  const std::string now_text = utc_text(state.env().wall_clock().now());
  state.status.with([&](AgentStatus& s) {
    s.lastPushAt = now_text;
    s.lastPushError.reset();
    s.lastEvents = answer->snapshots + answer->events;
  });
  log_info(fmt::format(fmt::runtime(kPushOkLog), answer->snapshots, answer->events, answer->duplicates));
}

}  // namespace mirvek::agent
