#include "agent/push.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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
// refuses everything as too large gets about log2 n + 2 of them (10 for 500): the halvings down to
// the first record alone, then the smallest record left alone.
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

struct Refused {
  QueueLine record;
  std::string refusal;
};

// One push: what it sends with, what it learnt of the server's limit, and what its requests came to.
struct PushRun {
  AgentState& state;
  PushMemory& memory;
  const config::Config& config;
  const std::string& token;
  std::string_view source;
  Instant now;  // steady clock, at the push's start

  // What the server takes, learnt request by request: the next request carries at most `budget`
  // bytes of queue lines (always at least one record). Halved by a refusal of several records,
  // raised by a take.
  std::size_t budget = SIZE_MAX;
  std::size_t largest_taken = 0;    // bytes of lines of the largest request taken
  bool last_refused_alone = false;  // the last request was one record, refused

  IngestResult taken{};    // summed over the requests the server took
  bool any_taken = false;  // the server took a request with records
  std::size_t requests = 0;
  std::size_t unsent = 0;                  // records the request cap left unsent
  bool refuses_all = false;                // nothing taken, and two records in a row refused alone
  std::vector<Refused> refused{};          // records refused alone, in the order met
  std::optional<std::string> failure{};    // the error that ended the push; the rest stays queued
  std::optional<std::string> set_aside{};  // what became of the last record set aside
  bool set_aside_emptied = false;          // the last record set aside was taken after all
};

enum class Outcome { taken, too_large, failed, nothing_to_send, capped };
struct Sent {
  Outcome outcome = Outcome::nothing_to_send;
  std::string error;        // of a refused request
  std::size_t records = 0;  // in the request
};

// Sends the records of `lines` that decode in one request. Once the server took them they leave
// the queue (and the pushes' memory of refusals), and its answer is counted and logged.
Sent send_lines(PushRun& run, std::span<const QueueLine> lines) {
  std::vector<std::string> ids;
  const std::string body = ingest_body_from_lines(run.source, kProductVersion, lines, ids);
  if (ids.empty()) return {};
  if (run.requests == kPushRequestCap) return {Outcome::capped, {}, ids.size()};
  ++run.requests;
  long http_status = 0;
  const auto answer =
      send_ingest_body(run.config.destination.apiUrl, run.token, body, run.state.env().api, &http_status);
  if (!answer) {
    const Outcome outcome = http_status == kHttpPayloadTooLarge ? Outcome::too_large : Outcome::failed;
    return {outcome, answer.error(), ids.size()};
  }
  // Removed and remembered in one hold of the lock: a read of the log folder meeting them again
  // finds them either pending or remembered.
  run.state.queue.with([&](OutboundQueue& q) { q.remove_accepted(ids); });
  std::erase_if(run.memory.suspects, [&](const PushMemory::Suspect& s) {
    return std::find(ids.begin(), ids.end(), s.record.id) != ids.end();
  });
  run.taken.snapshots += answer->snapshots;
  run.taken.events += answer->events;
  run.taken.duplicates += answer->duplicates;
  run.any_taken = true;
  applog::write_log_line(applog::kInfo, fmt::format(fmt::runtime(kPushOkLog), answer->snapshots,
                                                    answer->events, answer->duplicates));
  return {Outcome::taken, {}, ids.size()};
}

// Sends `lines`, oldest first, in requests as large as the server takes: each carries the longest
// run of records within the budget. A refusal (413) of several records halves the budget; a record
// refused alone is noted and passed over, holding back nothing behind it; a take lets the budget
// grow again. While the server has taken nothing, a record refused alone is followed by the
// smallest record left, alone: refused too, the server refuses whatever it is sent now, which says
// nothing of any record. The push ends here (false) then, at any other failure, or at the request
// cap. With `known_refused` every record of `lines` was refused alone before, so a second refusal
// says nothing of the server: there is no such probe, and each record refused goes on to the next,
// so one the server would take now is never held back by the others.
bool send_in_parts(PushRun& run, std::vector<QueueLine>& lines, bool known_refused) {
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = at + 1;
    std::size_t bytes = lines[at].line.size();
    const bool probe = run.last_refused_alone && !run.any_taken && !known_refused;
    if (probe) {
      const auto smallest = std::min_element(
          lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
          [](const QueueLine& a, const QueueLine& b) { return a.line.size() < b.line.size(); });
      std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(at), smallest, smallest + 1);
      bytes = lines[at].line.size();
    } else {
      while (end < lines.size() && bytes + lines[end].line.size() <= run.budget)
        bytes += lines[end++].line.size();
    }
    const Sent sent = send_lines(run, std::span(lines).subspan(at, end - at));
    switch (sent.outcome) {
      case Outcome::nothing_to_send:  // records that do not decode are left out and stay queued
        at = end;
        break;
      case Outcome::taken: {
        // The first take of the push right after a record refused alone: every refusal so far was
        // that record's, so the push knows no limit yet.
        const bool first_after_refusal = run.last_refused_alone && run.largest_taken == 0;
        run.largest_taken = std::max(run.largest_taken, bytes);
        if (first_after_refusal) {
          run.budget = SIZE_MAX;
        } else if (run.budget != SIZE_MAX) {
          run.budget = std::max(run.budget, 2 * bytes);
        }
        run.last_refused_alone = false;
        at = end;
        break;
      }
      case Outcome::too_large:
        if (run.requests == 1 && sent.records > 1) {
          applog::write_log_line(applog::kInfo,
                                 fmt::format(fmt::runtime(kPushSplitLog), sent.records, sent.error));
        }
        if (end - at > 1) {
          run.budget = bytes / 2;
          break;
        }
        run.refused.push_back({lines[at], sent.error});
        ++at;
        if (probe) {
          run.refuses_all = true;
          run.failure = sent.error;
          return false;
        }
        run.last_refused_alone = true;
        // Bodies as large as the ones taken go; with none taken yet, the next record goes alone.
        if (run.any_taken) run.budget = std::max(run.budget, 2 * run.largest_taken);
        break;
      case Outcome::failed:
        run.failure = sent.error;
        return false;
      case Outcome::capped:
        run.unsent += lines.size() - at;
        return false;
    }
  }
  return true;
}

// Whether the set-aside records are due to be offered again: at the first push of the process,
// then at most every kSetAsideRetryEvery.
bool set_aside_due(const PushRun& run) {
  const auto& offered = run.memory.set_aside_offered;
  return !offered || millis_between(run.now, *offered) >=
                         std::chrono::duration_cast<std::chrono::milliseconds>(kSetAsideRetryEvery).count();
}

// Offers each set-aside record alone; one the server takes leaves the file. Refusals change
// nothing. Ends at any other failure or at the request cap.
void offer_set_aside(PushRun& run, const std::filesystem::path& queue_path) {
  run.memory.set_aside_offered = run.now;
  TooLargeFile& file = run.memory.set_aside;
  const auto records = file.records(queue_path);
  if (!records) {
    applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kPushFailedLog), records.error()));
    return;
  }
  for (const QueueLine& record : *records) {
    const Sent sent = send_lines(run, std::span(&record, 1));
    if (sent.outcome == Outcome::failed) run.failure = sent.error;
    if (sent.outcome == Outcome::failed || sent.outcome == Outcome::capped) return;
    if (sent.outcome != Outcome::taken) continue;
    if (const Status removed = file.remove(queue_path, record.id); !removed) {
      applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kPushFailedLog), removed.error()));
      continue;
    }
    applog::write_log_line(applog::kInfo, fmt::format(fmt::runtime(kSetAsideTakenLog), record.id));
    if (file.count() == 0) run.set_aside_emptied = true;
  }
}

// A record the server kept refusing goes to queue.too-large.jsonl, and leaves the queue only once
// that file holds it whole; when it cannot be kept there it stays queued. True when set aside.
bool set_aside(PushRun& run, const QueueLine& record, std::string_view refusal,
               const std::filesystem::path& queue_path) {
  const Status kept = run.memory.set_aside.add(queue_path, record.id, record.line);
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
  run.set_aside_emptied = false;
  return static_cast<bool>(kept);
}

// What the records refused alone in this push come to: a strike each when the server took other
// records in the same push (counted once per kStrikeSpacing), set aside at kStrikesToSetAside, and
// otherwise remembered, to go alone at the next pushes. Returns those that stay queued.
std::vector<const Refused*> judge_refused(PushRun& run, const std::filesystem::path& queue_path) {
  std::vector<const Refused*> pending;
  auto& suspects = run.memory.suspects;
  const auto spacing = std::chrono::duration_cast<std::chrono::milliseconds>(kStrikeSpacing).count();
  for (const Refused& r : run.refused) {
    auto it = std::find_if(suspects.begin(), suspects.end(),
                           [&](const PushMemory::Suspect& s) { return s.record.id == r.record.id; });
    if (it == suspects.end()) {
      std::size_t held = 0;
      for (const auto& s : suspects) held += s.record.line.size();
      if (suspects.size() < kSuspectCap && held + r.record.line.size() <= kSuspectBytesCap) {
        suspects.push_back({r.record, 0, {}});
        it = std::prev(suspects.end());
      }
    }
    if (it != suspects.end() && run.any_taken &&
        (it->strikes == 0 || millis_between(run.now, it->last_strike) >= spacing)) {
      ++it->strikes;
      it->last_strike = run.now;
    }
    if (it != suspects.end() && it->strikes >= kStrikesToSetAside &&
        set_aside(run, r.record, r.refusal, queue_path)) {
      suspects.erase(it);
      continue;
    }
    pending.push_back(&r);
  }
  return pending;
}

void record_outcome(PushRun& run, const std::vector<const Refused*>& pending) {
  std::vector<std::string> told;
  if (run.failure) told.push_back(*run.failure);
  if (run.unsent > 0) told.push_back(fmt::format(fmt::runtime(kCapReachedText), run.requests, run.unsent));
  if (!run.refuses_all && !pending.empty()) {
    const Refused& first = *pending.front();
    told.push_back(
        fmt::format(fmt::runtime(kRefusedText), first.record.id, first.record.line.size(), first.refusal));
    if (pending.size() > 1) told.push_back(fmt::format(fmt::runtime(kRefusedMoreText), pending.size() - 1));
  }
  std::optional<std::string> error;
  if (!told.empty()) error = fmt::format("{}", fmt::join(told, "; "));
  const std::string now_text = instant_text(run.state.env().wall.now()).str();
  run.state.status.with([&](AgentStatus& s) {
    if (run.any_taken) {
      s.lastPushAt = now_text;
      s.lastEvents = run.taken.snapshots + run.taken.events;
    }
    s.lastPushError = error;
    if (run.set_aside) s.lastSetAside = run.set_aside;
    if (run.set_aside_emptied) s.lastSetAside.reset();
  });
  if (error) applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kPushFailedLog), *error));
}

void push_in_turn(AgentState& state, PushMemory& memory) {
  const config::Config config = state.config.copy();
  const std::optional<std::string> token = state.token.copy();
  if (!token) {
    state.status.with([](AgentStatus& s) { s.lastPushError = std::string(kNoToken); });
    return;
  }
  const std::size_t limit = config.destination.batchSize == 0 ? 1 : config.destination.batchSize;
  auto& suspects = memory.suspects;
  std::filesystem::path queue_path;
  auto batch = state.queue.with([&](OutboundQueue& q) {
    // A file changed from outside is taken as it now is before its lines are read back.
    q.follow_outside_change();
    queue_path = q.path();
    // Records refused alone before go alone, after the batch; those no longer pending are forgotten.
    std::erase_if(suspects, [&](const PushMemory::Suspect& s) { return !q.contains(s.record.id); });
    return q.peek_lines_noting_changes(limit + suspects.size());
  });
  std::erase_if(batch, [&](const QueueLine& l) {
    return std::any_of(suspects.begin(), suspects.end(),
                       [&](const PushMemory::Suspect& s) { return s.record.id == l.id; });
  });
  if (batch.size() > limit) batch.resize(limit);

  PushRun run{.state = state,
              .memory = memory,
              .config = config,
              .token = *token,
              .source = request_source(state),
              .now = state.env().steady.now()};
  const bool offer = set_aside_due(run);
  if (batch.empty() && suspects.empty() && !offer) return;

  bool going = true;
  if (!batch.empty()) {
    going = send_in_parts(run, batch, false);
    if (run.requests == 0 && going) {
      // Nothing in the batch can ever be sent: drop it so it stops blocking the head of the queue.
      std::vector<std::string> all;
      for (const QueueLine& record : batch) all.push_back(record.id);
      state.queue.with([&](OutboundQueue& q) { q.remove_ids(all); });
      if (suspects.empty() && !offer) return;
    }
  }
  std::vector<QueueLine> again;
  for (const auto& s : suspects) again.push_back(s.record);
  if (going && !again.empty()) {
    going = send_in_parts(run, again, true);
  } else if (!going && run.unsent > 0) {
    run.unsent += again.size();
  }
  const std::size_t before_offers = run.requests;
  if (going && offer) offer_set_aside(run, queue_path);
  // Set-aside records offered again and still refused, with nothing else sent: nothing to tell.
  if (before_offers == 0 && !run.any_taken && !run.failure) return;
  const auto pending = judge_refused(run, queue_path);
  record_outcome(run, pending);
}

}  // namespace

void push_queue(AgentState& state) {
  state.push_turn.with([&](PushMemory& memory) { push_in_turn(state, memory); });
}

}  // namespace mirvek::agent
