#include "agent/read_cycle.h"

#include <fmt/format.h>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "connector/client.h"
#include "logs/reader.h"
#include "parse/rows.h"

namespace mirvek::agent {

namespace {

Instant seconds_before(Instant t, std::int64_t secs) { return Instant{t.secs - secs, t.nanos}; }

// Stores a failed read; the log line is written only when the text differs from the stored one.
void record_read_error(AgentState& state, std::string_view log_format, const std::string& error) {
  const bool changed = state.status.with([&](AgentStatus& s) {
    const bool differs = !s.lastReadError || *s.lastReadError != error;
    s.connected = false;
    s.lastReadError = error;
    return differs;
  });
  if (changed) applog::write_log_line(applog::kError, fmt::format(fmt::runtime(log_format), error));
}

// A cycle reads with the configuration it copied at its start. When the source settings have been
// replaced meanwhile (a save while the cycle ran), its failure says nothing about the source now
// configured and is not recorded: another cycle (a manual sync) may already have read the new source,
// and the next one reads it anyway.
bool source_replaced(AgentState& state, const config::Config& used) {
  return state.config.with([&](const config::Config& now) { return now.source != used.source; });
}

// Stores a successful read. Only a Connector snapshot refreshes lastSnapshotAt; a log snapshot keeps
// the time of its own row.
void record_read_success(AgentState& state, std::string_view source, std::uint64_t events,
                         const std::optional<SnapshotSummary>& summary, bool refresh_snapshot_at) {
  const std::string now_text = instant_text(state.env().wall.now()).str();
  state.status.with([&](AgentStatus& s) {
    s.source = std::string(source);
    s.connected = true;
    s.lastReadAt = now_text;
    s.lastReadError.reset();
    s.lastEvents = events;
    if (summary) {
      s.lastSnapshot = *summary;
      if (refresh_snapshot_at) s.lastSnapshotAt = now_text;
    }
    s.cycles += 1;
  });
}

// The snapshot rule: a changed total, or no recent Connector reading, lets a snapshot through.
bool snapshot_worth_queueing(AgentState& state, std::int64_t total, Instant now) {
  const bool changed = state.status.with(
      [&](const AgentStatus& s) { return !s.lastSnapshot || s.lastSnapshot->totalCents != total; });
  if (changed) return true;
  return state.status.with([&](const AgentStatus& s) {
    if (!s.lastSnapshotAt) return true;
    const auto at = parse_rfc3339(*s.lastSnapshotAt);
    return !at || *at < seconds_before(now, kSnapshotRepeatSecs);
  });
}

// Queues the records with one hold of the queue lock and one write; counts the accepted events,
// which are the records from `first_event` on.
struct Queued {
  std::uint64_t events = 0;
  bool added = false;       // some record was new to the queue
  bool last_added = false;  // the last write added some record (so a durable one flushed them all)
  bool written = true;
};
Queued queued_of(const OutboundQueue::PushOutcome& outcome, std::size_t first_event) {
  Queued out;
  out.written = outcome.written;
  for (std::size_t i = 0; i < outcome.accepted.size(); ++i) {
    out.added = out.added || outcome.accepted[i];
    if (i >= first_event) out.events += outcome.accepted[i] ? 1 : 0;
  }
  out.last_added = out.added;
  return out;
}
Queued queue_all(AgentState& state, std::vector<QueueLine> lines, std::size_t first_event, bool durable) {
  if (lines.empty()) return {};
  return queued_of(
      state.queue.with([&](OutboundQueue& q) { return q.push_lines(std::move(lines), durable); }),
      first_event);
}

// The lines of a part go to the queue in writes of about this many bytes, so the text of a whole
// part (several times the size of its piece of log) is never held at once.
constexpr std::size_t kQueueWriteBytes = std::size_t{4} << 20;

// The records of one part of a log file, snapshots first, in order; only the last write is durable.
Queued queue_part(AgentState& state, const logs::LogsPart& part, bool durable, QueueLineBatch& batch) {
  Queued total;
  const std::size_t records = part.snapshots.size() + part.events.size();
  std::size_t next = 0;  // the part's index of the batch's first record
  auto push = [&](bool last) {
    const std::size_t first_event = part.snapshots.size() > next ? part.snapshots.size() - next : 0;
    const std::size_t count = batch.size();
    const Queued q = queued_of(
        state.queue.with([&](OutboundQueue& queue) { return queue.push_lines(batch, last && durable); }),
        first_event);
    next += count;
    total.events += q.events;
    total.added = total.added || q.added;
    total.last_added = q.added;
    total.written = total.written && q.written;
  };
  auto take = [&](const auto& record) {
    batch.add(record);
    if (batch.bytes() >= kQueueWriteBytes) push(false);
  };
  if (records == 0) return total;
  for (const auto& s : part.snapshots) take(s);
  for (const auto& e : part.events) take(e);
  if (!batch.empty()) {
    push(true);
  } else {
    total.last_added = false;  // the last write was not durable
  }
  return total;
}

bool read_from_connector(AgentState& state, const config::Config& config) {
  auto readings = connector::read_connector(config.source.connector, state.env().pause);
  if (!readings) {
    if (!source_replaced(state, config)) record_read_error(state, kConnectorErrorLog, readings.error());
    return false;
  }
  const Clock& clock = state.env().wall;
  std::vector<QueueLine> records;
  std::optional<SnapshotSummary> summary;
  if (readings->totals) {
    if (auto snap = connector::snapshot_from_totals(config.source.connector, *readings->totals, clock)) {
      const Instant now = clock.now();
      summary = SnapshotSummary{instant_text(now).str(), snap->recycler, snap->stacker, snap->total};
      if (snapshot_worth_queueing(state, snap->total, now)) records.push_back(queue_line_of(snap->snapshot));
    }
  }
  const std::size_t first_event = records.size();
  if (readings->events) {
    const Instant oldest = seconds_before(clock.now(), kEventAgeLimitSecs);
    for (const auto& event : connector::events_from_reply(*readings->events, clock, state.env().zone)) {
      const auto at = parse_rfc3339(event.occurredAt);
      if (at && *at > oldest) records.push_back(queue_line_of(event));
    }
  }
  const Queued queued = queue_all(state, std::move(records), first_event, false);
  record_read_success(state, parse::kSourceConnector, queued.events, summary, true);
  return true;
}

}  // namespace

bool read_from_logs(AgentState& state, const config::Config& config) {
  if (!config.source.logs.enabled || config.source.priority == kPriorityConnectorOnly) return false;
  // Each part is queued as it comes, so no more than a part is held at once. A file counts as
  // read only once all of its records are in the queue file, flushed to the device (its last
  // part is written durably, which flushes the earlier ones too), because the state of the log
  // folder is flushed as well. After a failed queue write no later file is committed either.
  std::uint64_t events = 0;
  bool written = true;
  bool unflushed = false;  // lines of the current file appended without a flush
  std::optional<SnapshotSummary> summary;
  QueueLineBatch batch;
  batch.reserve(kQueueWriteBytes / 256, kQueueWriteBytes + (kQueueWriteBytes >> 4));
  auto result = logs::read_logs_each(config.source.logs, state.env(), [&](logs::LogsPart& part) {
    const Queued queued = queue_part(state, part, part.file_end, batch);
    events += queued.events;
    written = written && queued.written;
    if (!part.snapshots.empty()) {
      const auto& last = part.snapshots.back();
      summary = SnapshotSummary{last.takenAt.str(), last.recyclerCents, last.stackerCents, last.totalCents};
    }
    unflushed = unflushed || queued.added;
    if (!part.file_end) return;
    // The last write was durable; when it added nothing, the file's earlier lines are flushed here.
    if (unflushed && !queued.last_added && written) {
      written = state.queue.with([](const OutboundQueue& q) { return q.sync(); });
    }
    unflushed = false;
    if (part.commit && written)
      (void)logs::commit_logs_state(logs::LogsStateUpdate{{*part.commit}}, state.env().data_folder);
  });
  if (!result) {
    if (!source_replaced(state, config)) record_read_error(state, kLogsErrorLog, result.error());
    return false;
  }
  record_read_success(state, parse::kSourceLogs, events, summary, false);
  return true;
}

void read_cycle(AgentState& state) {
  state.queue.with([](OutboundQueue& q) { q.retry_unreadable_file(); });
  const config::Config config = state.config.copy();
  if (config.source.priority == kPriorityLogsOnly) {
    if (!read_from_logs(state, config) && !source_replaced(state, config)) set_status_source_none(state);
    return;
  }
  if (config.source.connector.enabled && read_from_connector(state, config)) return;
  if (config.source.priority == kPriorityConnectorOnly || !read_from_logs(state, config)) {
    if (!source_replaced(state, config)) set_status_source_none(state);
  }
}

}  // namespace mirvek::agent
