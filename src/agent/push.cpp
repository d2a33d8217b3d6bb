#include "agent/push.h"

#include <fmt/format.h>

#include "agent/api.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "common/instant_text.h"
#include "common/product.h"
#include "parse/sources.h"

namespace mirvek::agent {

void push_queue(AgentState& state) {
  const config::Config config = state.config.copy();
  const std::optional<std::string> token = state.token.copy();
  if (!token) {
    state.status.with([](AgentStatus& s) { s.lastPushError = std::string(kNoToken); });
    return;
  }
  const std::size_t limit = config.destination.batchSize == 0 ? 1 : config.destination.batchSize;
  const auto batch = state.queue.with([&](OutboundQueue& q) {
    // A file changed from outside is taken as it now is before its lines are read back.
    q.follow_outside_change();
    return q.peek_lines(limit);
  });
  if (batch.empty()) return;

  // The body is made from the stored lines; a record that does not decode is left out (and stays).
  const bool from_logs =
      state.status.with([](const AgentStatus& s) { return s.source == parse::kSourceLogs; });
  std::vector<std::string> sent_ids;
  const std::string body = ingest_body_from_lines(from_logs ? parse::kSourceLogs : parse::kSourceConnector,
                                                  kProductVersion, batch, sent_ids);
  if (sent_ids.empty()) {
    // Nothing in the batch can ever be sent: drop it so it stops blocking the head of the queue.
    std::vector<std::string> all;
    for (const QueueLine& record : batch) all.push_back(record.id);
    state.queue.with([&](OutboundQueue& q) { q.remove_ids(all); });
    return;
  }

  const auto answer = send_ingest_body(config.destination.apiUrl, *token, body, state.env().api);
  if (!answer) {
    state.status.with([&](AgentStatus& s) { s.lastPushError = answer.error(); });
    applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kPushFailedLog), answer.error()));
    return;
  }
  // Removed and remembered in one hold of the lock: a read of the log folder meeting these
  // records again finds them either pending or remembered, never neither.
  state.queue.with([&](OutboundQueue& q) { q.remove_accepted(sent_ids); });
  const std::string now_text = instant_text(state.env().wall.now()).str();
  state.status.with([&](AgentStatus& s) {
    s.lastPushAt = now_text;
    s.lastPushError.reset();
    s.lastEvents = answer->snapshots + answer->events;
  });
  applog::write_log_line(applog::kInfo, fmt::format(fmt::runtime(kPushOkLog), answer->snapshots,
                                                    answer->events, answer->duplicates));
}

}  // namespace mirvek::agent
