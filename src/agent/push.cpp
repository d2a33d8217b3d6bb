#include "agent/push.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/api.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "common/instant_text.h"
#include "common/product.h"
#include "parse/sources.h"
#include "queue/queue_too_large.h"

namespace mirvek::agent {

namespace {

// Requests one push makes at most, whatever the answers. With a batch of n records, a server that
// refuses everything as too large gets floor(log2 n) + 2 of them (10 for 500): the halvings down to
// the first record alone, then one request to see whether the server takes anything.
constexpr std::size_t kPushRequestCap = 64;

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
  TooLargeFile& set_aside_file;
  const config::Config& config;
  const std::string& token;
  std::string_view source;
  IngestResult taken{};      // summed over the requests the server took
  bool any_taken = false;    // records were taken
  bool server_took = false;  // a request was taken: one with records, or the empty one
  std::size_t requests = 0;
  // Body bytes of the largest request the server took in this push, and of the smallest it refused
  // as too large: a body limit explains the refusals only while every refused body is larger.
  std::size_t largest_taken = 0;
  std::size_t smallest_refused = SIZE_MAX;
  std::optional<std::string> failure{};    // the error that ended the push; the rest stays queued
  std::optional<std::string> set_aside{};  // what became of the last record refused as too large

  bool size_explains_refusals() const { return largest_taken < smallest_refused; }
};

// taken, too_large (refused with 413, and every 413 of this push so far has been for a body larger
// than any taken), failed (any other failure, or a 413 no body limit explains), nothing_to_send (no
// record decodes), or capped (the push has made all the requests it may).
enum class Outcome { taken, too_large, failed, nothing_to_send, capped };
struct Sent {
  Outcome outcome = Outcome::nothing_to_send;
  std::string error;      // of a refused request
  std::size_t bytes = 0;  // of the request's body
};

// Sends the records of `lines` that decode in one request (`ids` gets theirs, in queue order);
// once the server took them they leave the queue and its answer is counted and logged.
Sent send_lines(PushRun& run, std::span<const QueueLine> lines, std::vector<std::string>& ids) {
  const std::string body = ingest_body_from_lines(run.source, kProductVersion, lines, ids);
  if (ids.empty()) return {};
  if (run.requests == kPushRequestCap) return {Outcome::capped, {}, body.size()};
  ++run.requests;
  long http_status = 0;
  const auto answer =
      send_ingest_body(run.config.destination.apiUrl, run.token, body, run.state.env().api, &http_status);
  if (!answer) {
    if (http_status != kHttpPayloadTooLarge) return {Outcome::failed, answer.error(), body.size()};
    run.smallest_refused = std::min(run.smallest_refused, body.size());
    return {run.size_explains_refusals() ? Outcome::too_large : Outcome::failed, answer.error(), body.size()};
  }
  remove_accepted(run.state, ids);
  run.taken.snapshots += answer->snapshots;
  run.taken.events += answer->events;
  run.taken.duplicates += answer->duplicates;
  run.any_taken = true;
  run.server_took = true;
  run.largest_taken = std::max(run.largest_taken, body.size());
  applog::write_log_line(applog::kInfo, fmt::format(fmt::runtime(kPushOkLog), answer->snapshots,
                                                    answer->events, answer->duplicates));
  return {Outcome::taken, {}, body.size()};
}

Sent send_one(PushRun& run, const QueueLine& line) {
  std::vector<std::string> ids;
  return send_lines(run, std::span(&line, 1), ids);
}

// A single record the server still refuses as too large: it goes to queue.too-large.jsonl, and
// leaves the queue only once that file holds it whole. When it cannot be kept there it stays queued.
void set_aside(PushRun& run, const QueueLine& record, std::string_view refusal) {
  const auto queue_path = run.state.queue.with([](const OutboundQueue& q) { return q.path(); });
  const Status kept = run.set_aside_file.add(queue_path, record.id, record.line);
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

// A record the server refused alone as too large. It is set aside only when it was refused after
// the server had taken a smaller body in the same push: a proxy refusing every request for a while
// refuses small bodies too, which the push then sees.
struct RefusedAlone {
  QueueLine line;
  std::string refusal;
  bool after_taken = false;
};

// What ended a run of requests: all records went, or the push ends here (a failure, or the cap).
enum class Next { go_on, stop };

Next note_failure(PushRun& run, const Sent& sent) {
  if (sent.outcome == Outcome::failed) run.failure = sent.error;
  return Next::stop;
}

// A request without records, the smallest body there is: whether the server takes it. It carries
// nothing, so it is neither logged nor counted as a push.
bool empty_request_taken(PushRun& run) {
  if (run.requests == kPushRequestCap) return false;
  ++run.requests;
  const std::string body = ingest_body(std::nullopt, run.source, kProductVersion, "", "");
  if (!send_ingest_body(run.config.destination.apiUrl, run.token, body, run.state.env().api)) return false;
  run.server_took = true;
  run.largest_taken = std::max(run.largest_taken, body.size());
  return true;
}

// A record refused alone before the server took anything in this push. The smallest record behind
// it, sent alone (or, when none is left, a request without records), shows whether the server
// takes anything now; when it does, the refused record is tried alone once more. When it does not,
// every request was refused, and the push ends as any failure does, all records staying queued.
// `taken_after_all`: the refused record went on its second try.
Next seek_evidence(PushRun& run, std::vector<QueueLine>& rest, RefusedAlone& refused, bool& taken_after_all) {
  taken_after_all = false;
  const auto smallest =
      std::min_element(rest.begin(), rest.end(),
                       [](const QueueLine& a, const QueueLine& b) { return a.line.size() < b.line.size(); });
  if (smallest == rest.end()) {
    if (!empty_request_taken(run)) {
      run.failure = refused.refusal;
      return Next::stop;
    }
  } else {
    const Sent probed = send_one(run, *smallest);
    if (probed.outcome == Outcome::too_large) run.failure = probed.error;
    if (probed.outcome != Outcome::taken) return note_failure(run, probed);
    rest.erase(smallest);
  }
  const Sent again = send_one(run, refused.line);
  if (again.outcome == Outcome::taken) {
    taken_after_all = true;
    return Next::go_on;
  }
  if (again.outcome != Outcome::too_large) return note_failure(run, again);
  refused.refusal = again.error;
  refused.after_taken = true;
  return Next::go_on;
}

// After the server refused `rest` (records that each decode) in one request as too large (`sent`):
// the records go in smaller requests, oldest first. A refused request is halved; after a taken one,
// the next is up to twice its size. A record refused alone is set aside once a body limit is shown
// to be the cause (see RefusedAlone), at the end of the push; otherwise it stays queued.
void send_smaller(PushRun& run, std::vector<QueueLine> rest, Sent sent) {
  std::vector<RefusedAlone> refused;
  std::size_t take = rest.size();  // the records of the request `sent` tells of
  for (;;) {
    if (sent.outcome == Outcome::taken) {
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
      take = std::min(rest.size(), 2 * take);
    } else if (sent.outcome != Outcome::too_large) {
      note_failure(run, sent);
      break;
    } else if (take > 1) {
      take /= 2;
    } else {
      RefusedAlone alone{std::move(rest.front()), sent.error, run.server_took};
      rest.erase(rest.begin());
      bool taken_after_all = false;
      if (!run.server_took && seek_evidence(run, rest, alone, taken_after_all) == Next::stop) break;
      if (!taken_after_all) refused.push_back(std::move(alone));
      take = rest.size();
    }
    if (rest.empty()) break;
    std::vector<std::string> ids;
    sent = send_lines(run, std::span(rest).first(take), ids);
  }
  if (!run.size_explains_refusals()) return;
  for (const RefusedAlone& r : refused) {
    if (r.after_taken) set_aside(run, r.line, r.refusal);
  }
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

void push_in_turn(AgentState& state, TooLargeFile& set_aside_file) {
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
  PushRun run{.state = state,
              .set_aside_file = set_aside_file,
              .config = config,
              .token = *token,
              .source = request_source(state)};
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
    send_smaller(run, lines_sent(batch, sent_ids), sent);
  } else if (sent.outcome == Outcome::failed) {
    run.failure = sent.error;
  }
  record_outcome(run);
}

}  // namespace

void push_queue(AgentState& state) {
  state.push_turn.with([&](TooLargeFile& set_aside_file) { push_in_turn(state, set_aside_file); });
}

}  // namespace mirvek::agent
