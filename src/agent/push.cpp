#include "agent/push.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/api.h"
#include "agent/queue_too_large.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "common/instant_text.h"
#include "common/product.h"
#include "parse/sources.h"

namespace mirvek::agent {

namespace {

// The request names where its records came from: the source of the records the latest read of
// this process queued; before any read has, the status's source ("none" counts as the Connector).
std::string_view request_source(AgentState& state) {
  switch (state.queued_from.load()) {
    case QueuedSource::connector:
      return parse::kSourceConnector;
    case QueuedSource::logs:
      return parse::kSourceLogs;
    case QueuedSource::unknown:
      break;
  }
  const bool from_logs =
      state.status.with([](const AgentStatus& s) { return s.source == parse::kSourceLogs; });
  return from_logs ? parse::kSourceLogs : parse::kSourceConnector;
}

// The server took these records: they leave the queue. Removed and remembered in one hold of the
// lock: a read of the log folder meeting them again finds them either pending or remembered.
void remove_accepted(AgentState& state, const std::vector<std::string>& ids) {
  state.queue.with([&](OutboundQueue& q) { q.remove_accepted(ids); });
}

// One push: what it sends with, and what its requests came to.
struct PushRun {
  AgentState& state;
  const config::Config& config;
  const std::string& token;
  std::string_view source;
  IngestResult taken{};  // summed over the requests the server took
  bool any_taken = false;
  std::optional<std::string> failure{};    // the error that ended the push; the rest stays queued
  std::optional<std::string> set_aside{};  // what became of the last record refused as too large
};

enum class Outcome { taken, too_large, failed, nothing_to_send };
struct Sent {
  Outcome outcome = Outcome::nothing_to_send;
  std::string error;  // of a refused request
};

// Sends the records of `lines` that decode in one request (`ids` gets theirs, in queue order);
// once the server took them they leave the queue and its answer is counted and logged.
Sent send_lines(PushRun& run, std::span<const QueueLine> lines, std::vector<std::string>& ids) {
  const std::string body = ingest_body_from_lines(run.source, kProductVersion, lines, ids);
  if (ids.empty()) return {};
  long http_status = 0;
  const auto answer =
      send_ingest_body(run.config.destination.apiUrl, run.token, body, run.state.env().api, &http_status);
  if (!answer) {
    return {http_status == kHttpPayloadTooLarge ? Outcome::too_large : Outcome::failed, answer.error()};
  }
  remove_accepted(run.state, ids);
  run.taken.snapshots += answer->snapshots;
  run.taken.events += answer->events;
  run.taken.duplicates += answer->duplicates;
  run.any_taken = true;
  applog::write_log_line(applog::kInfo, fmt::format(fmt::runtime(kPushOkLog), answer->snapshots,
                                                    answer->events, answer->duplicates));
  return {Outcome::taken, {}};
}

// A single record the server still refuses as too large: it goes to queue.too-large.jsonl, and
// leaves the queue only once that file holds it whole. When it cannot be kept there it stays queued.
void set_aside(PushRun& run, const QueueLine& record, std::string_view refusal) {
  const auto queue_path = run.state.queue.with([](const OutboundQueue& q) { return q.path(); });
  const Status kept = set_aside_too_large(queue_path, record.id, record.line);
  std::string shown;
  if (kept) {
    // Remembered like an accepted record: it is kept aside whole, and a later read of the log
    // folder meeting it again must not queue it for another refusal.
    run.state.queue.with([&](OutboundQueue& q) { q.remove_accepted({record.id}); });
    shown = fmt::format(fmt::runtime(kSetAsideText), record.id, record.line.size(), kQueueTooLargeFileName);
  } else {
    shown = fmt::format(fmt::runtime(kNotSetAsideText), record.id, record.line.size(), kept.error());
  }
  applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kSetAsideLog), shown, refusal));
  run.set_aside = std::move(shown);
}

// After the server refused `lines` (each of which decodes) as too large: the same records in two
// halves, oldest first, each halved again while it is refused so, down to single records, which
// are set aside. Any other failure ends the push there. False when the push has ended.
bool send_smaller(PushRun& run, std::span<const QueueLine> lines, std::string_view refusal) {
  if (lines.size() == 1) {
    set_aside(run, lines.front(), refusal);
    return true;
  }
  const std::size_t half = lines.size() / 2;
  for (const std::span<const QueueLine> part : {lines.first(half), lines.subspan(half)}) {
    std::vector<std::string> ids;
    const Sent sent = send_lines(run, part, ids);
    if (sent.outcome == Outcome::too_large) {
      if (!send_smaller(run, part, sent.error)) return false;
    } else if (sent.outcome == Outcome::failed) {
      run.failure = sent.error;
      return false;
    }
  }
  return true;
}

// The records of the batch that went into its request, in queue order.
std::vector<QueueLine> lines_sent(const std::vector<QueueLine>& batch, const std::vector<std::string>& ids) {
  std::vector<QueueLine> out;
  out.reserve(ids.size());
  std::size_t next = 0;
  for (const QueueLine& line : batch) {
    if (next < ids.size() && line.id == ids[next]) {
      out.push_back(line);
      ++next;
    }
  }
  return out;
}

void record_outcome(PushRun& run) {
  const std::string now_text = instant_text(run.state.env().wall.now()).str();
  run.state.status.with([&](AgentStatus& s) {
    if (run.any_taken) {
      s.lastPushAt = now_text;
      s.lastEvents = run.taken.snapshots + run.taken.events;
    }
    s.lastPushError = run.failure;
    if (run.set_aside) s.lastSetAside = run.set_aside;
  });
  if (run.failure)
    applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kPushFailedLog), *run.failure));
}

}  // namespace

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
    return q.peek_lines_noting_changes(limit);
  });
  if (batch.empty()) return;

  // The body is made from the stored lines; a record that does not decode is left out (and stays).
  PushRun run{.state = state, .config = config, .token = *token, .source = request_source(state)};
  std::vector<std::string> sent_ids;
  const Sent sent = send_lines(run, batch, sent_ids);
  if (sent.outcome == Outcome::nothing_to_send) {
    // Nothing in the batch can ever be sent: drop it so it stops blocking the head of the queue.
    std::vector<std::string> all;
    for (const QueueLine& record : batch) all.push_back(record.id);
    state.queue.with([&](OutboundQueue& q) { q.remove_ids(all); });
    return;
  }
  if (sent.outcome == Outcome::too_large) {
    // A body limit before the server (a proxy's, say): the same batch would be refused at every
    // push, so it goes in smaller requests, and a record too large alone is set aside.
    applog::write_log_line(applog::kInfo,
                           fmt::format(fmt::runtime(kPushSplitLog), sent_ids.size(), sent.error));
    const std::vector<QueueLine> lines = lines_sent(batch, sent_ids);
    send_smaller(run, lines, sent.error);
  } else if (sent.outcome == Outcome::failed) {
    run.failure = sent.error;
  }
  record_outcome(run);
}

}  // namespace mirvek::agent
