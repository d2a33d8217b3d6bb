#include "agent/read_cycle.h"

#include <fmt/format.h>

#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/instant_text.h"
#include "common/local_zone.h"
#include "connector/client.h"
#include "logs/reader.h"
#include "parse/sources.h"

namespace mirvek::agent {

using Priority = config::SourcePriority::Kind;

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

// Stores a read that went through. Only a Connector snapshot refreshes lastSnapshotAt; a log
// snapshot keeps the time of its own row. With `error` the read went through only in part, or its
// outcome could not be recorded: the counts stand for what was queued and the error is shown (and
// logged when it differs from the stored one), as a failed read shows it.
void record_read_success(AgentState& state, std::string_view source, std::uint64_t events,
                         const std::optional<SnapshotSummary>& summary, bool refresh_snapshot_at,
                         const std::optional<std::string>& error = std::nullopt, bool connected = true) {
  const std::string now_text = instant_text(state.env().wall.now()).str();
  const bool log_error = state.status.with([&](AgentStatus& s) {
    const bool differs = error && (!s.lastReadError || *s.lastReadError != *error);
    s.source = std::string(source);
    s.connected = connected;
    s.lastReadAt = now_text;
    s.lastReadError = error;
    s.lastEvents = events;
    if (summary) {
      s.lastSnapshot = *summary;
      if (refresh_snapshot_at) s.lastSnapshotAt = now_text;
    }
    s.cycles += 1;
    return differs;
  });
  if (log_error) applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kLogsErrorLog), *error));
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
std::uint64_t queue_all(AgentState& state, std::vector<QueueLine> lines, std::size_t first_event) {
  if (lines.empty()) return 0;
  const auto outcome = state.queue.with([&](OutboundQueue& q) { return q.push_lines(std::move(lines)); });
  std::uint64_t events = 0;
  for (std::size_t i = first_event; i < outcome.accepted.size(); ++i) events += outcome.accepted[i] ? 1 : 0;
  return events;
}

// The records of the log step on their way to the queue: collected across parts and files into
// writes of about kLogQueueWriteBytes, so a folder of many small files costs a few writes, not one
// per file. A full write goes to the queue on a thread of its own while the next one fills, so the
// parsing of the logs and the queue's work (its id index, the copy into the file) overlap; one
// write at a time, in order. A file is reported to the state as handed over once the write holding
// its last records is done. The counts below are those of the writes done so far, read on the
// caller's thread only.
class LogQueueWriter {
 public:
  // Nothing is set aside yet: a cycle that finds nothing new reserves no room for writes.
  explicit LogQueueWriter(AgentState& state) : state_(state) {}
  ~LogQueueWriter() {
    // A write still under way (an exception left the read) ends before its buffers go.
    if (in_flight_.valid()) in_flight_.wait();
  }
  LogQueueWriter(const LogQueueWriter&) = delete;
  LogQueueWriter& operator=(const LogQueueWriter&) = delete;

  // Takes a part's records, snapshots first, in order; a file's last part ends the file. Once a
  // write has failed nothing more is taken: the queue can take no more (see full()).
  void take(const logs::LogsPart& part) {
    for (const auto& s : part.snapshots) add(s, false);
    for (const auto& e : part.events) add(e, true);
    if (part.file_end && written_) {
      filling_.files.push_back(logs::HandedFile{part.mark, part.tail_line, part.held_line != 0, part.seen_at,
                                                part.commit.has_value(), part.checkpoint});
    }
  }

  // Writes everything taken so far, on this thread, once the write under way is done, and reports
  // the files it completes. After a failed write what was taken since is dropped instead.
  void push() {
    join();
    if (!written_) {
      drop(filling_);
      return;
    }
    merge(write(filling_));
  }

  // A write failed (or the queue could not be made durable, see stop_taking): the queue holds in
  // memory the records it could not write, and takes no more until they reach its file. The files
  // whose records were dropped were not handed over, so they are read again by a later cycle.
  bool full() const { return !written_; }
  // The queue could not be made durable: what it holds must reach its device before more is taken,
  // so the read takes no more, as after a failed write.
  void stop_taking() { written_ = false; }

  // Bytes of queue lines taken since reset_bytes.
  std::uint64_t pending_bytes() const { return bytes_ + filling_.batch.bytes(); }
  void reset_bytes() { bytes_ = 0; }

  std::uint64_t events = 0;    // events newly queued
  std::uint64_t accepted = 0;  // records new to the queue
  bool handed = false;         // some file was handed over
  std::string error;           // the queue's error of the last write that failed

 private:
  // One write's lines, which of them are events, and the files it completes.
  struct Lines {
    QueueLineBatch batch;
    std::vector<bool> is_event;
    std::vector<logs::HandedFile> files;
    bool reserved = false;  // the batch has its room
  };
  struct Outcome {
    std::uint64_t events = 0;
    std::uint64_t accepted = 0;
    bool written = true;
    bool handed = false;
    std::string error;
  };

  // Room for a whole write, set aside by the first record a write takes.
  static void reserve(Lines& lines) {
    lines.batch.reserve(kLogQueueWriteBytes / 256, kLogQueueWriteBytes + (kLogQueueWriteBytes >> 4));
    lines.reserved = true;
  }

  static void drop(Lines& lines) {
    lines.batch.clear();
    lines.is_event.clear();
    lines.files.clear();
  }

  template <class Record>
  void add(const Record& record, bool is_event) {
    if (!written_) return;
    if (!filling_.reserved) reserve(filling_);
    filling_.batch.add(record);
    filling_.is_event.push_back(is_event);
    if (filling_.batch.bytes() >= kLogQueueWriteBytes) send();
  }

  // Hands the full batch to a thread of its own, once the write before it is done; drops it when
  // that write failed.
  void send() {
    join();
    if (!written_) {
      drop(filling_);
      return;
    }
    bytes_ += filling_.batch.bytes();
    std::swap(filling_, sending_);
    try {
      in_flight_ = std::async(std::launch::async, [this] { return write(sending_); });
    } catch (const std::system_error&) {
      merge(write(sending_));  // no thread to be had: written here
    }
  }

  // The caller's thread is the only one to read or change the counts: the outcome of a write on
  // the other thread joins them here. Its exception, if any, comes out here too.
  void join() {
    if (in_flight_.valid()) merge(in_flight_.get());
  }

  void merge(const Outcome& o) {
    events += o.events;
    accepted += o.accepted;
    written_ = written_ && o.written;
    handed = handed || o.handed;
    if (!o.error.empty()) error = o.error;
  }

  // Writes `lines` to the queue and reports their files to the state; leaves them empty.
  Outcome write(Lines& lines) {
    Outcome o;
    // The queue's count of records once these are in it (or found pending there): the files below
    // are committed only once the queue is durable up to it.
    std::uint64_t appended = 0;
    if (lines.batch.empty()) {
      if (!lines.files.empty())
        appended = state_.queue.with([](const OutboundQueue& q) { return q.appended(); });
    } else {
      // Records the server has accepted lately are not queued again: a file read whole again
      // (rewritten, or with no checkpoint yet) gives them once more.
      const auto outcome =
          state_.queue.with([&](OutboundQueue& q) { return q.push_unsent_lines(lines.batch); });
      appended = outcome.appended;
      for (std::size_t i = 0; i < outcome.accepted.size(); ++i) {
        if (!outcome.accepted[i]) continue;
        ++o.accepted;
        o.events += lines.is_event[i] ? 1 : 0;
      }
      o.written = outcome.written;
      o.error = outcome.error;
      lines.is_event.clear();
    }
    for (const auto& file : lines.files) state_.logs.handed(file, appended);
    o.handed = !lines.files.empty();
    lines.files.clear();
    return o;
  }

  AgentState& state_;
  Lines filling_;
  Lines sending_;
  std::uint64_t bytes_ = 0;         // sent or written since the last reset
  bool written_ = true;             // every write left all accepted records in the queue file
  std::future<Outcome> in_flight_;  // last: ends before the buffers it writes from
};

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
  // A record refused as pending came from the Connector too: its id holds the Connector's marks.
  if (!records.empty()) state.queued_from.store(QueuedSource::connector);
  const std::uint64_t events = queue_all(state, std::move(records), first_event);
  record_read_success(state, parse::kSourceConnector, events, summary, true);
  return true;
}

// A queue that holds records it could not write takes no more until they reach its file: the
// folder is not read meanwhile, so what waits in memory stays bounded whatever the folder holds.
// Writes them first; false (with the error recorded) when they still cannot be written.
bool held_records_written(AgentState& state, const config::Config& config) {
  const auto held = state.queue.with([](OutboundQueue& q) { return q.write_held(); });
  if (held.written) return true;
  if (!source_replaced(state, config))
    record_read_error(state, kLogsErrorLog, fmt::format(fmt::runtime(kLogsQueueNotWritten), held.error));
  return false;
}

// Commits the files read, in groups: each group is one flush of the queue file, then one write of
// logs-state.json, so a file counts as read only once all of its records are in the queue file,
// flushed to the device. A group ends when the budget is spent, and at the end of the read.
class LogCommitGroups {
 public:
  LogCommitGroups(AgentState& state, LogQueueWriter& writer, const LogCommitBudget& budget)
      : state_(state), writer_(writer), budget_(budget), group_start_(state.env().steady.now()) {}

  bool budget_spent() const {
    if (writer_.pending_bytes() >= budget_.bytes) return true;
    return millis_between(state_.env().steady.now(), group_start_) >= budget_.interval.count();
  }

  // Writes what the writer holds, makes the queue durable and commits the files handed over.
  void commit() {
    writer_.push();
    group_start_ = state_.env().steady.now();
    writer_.reset_bytes();
    if (writer_.full()) return;
    std::uint64_t durable = 0;
    if (!make_queue_durable(durable)) {
      writer_.stop_taking();
      return;
    }
    if (Status st = state_.logs.commit(state_.env().data_folder, durable); !st) {
      error_ = st.error();
    } else {
      error_.reset();
    }
  }

  // Why the last commit could not save logs-state.json; none when it could.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // The queue knows what any cycle appended since its last flush: records of files handed over by
  // a cycle running beside this one are flushed here too, or their files wait. False when the
  // queue could not be made durable; else `durable` is the count of records now safe.
  bool make_queue_durable(std::uint64_t& durable) {
    return state_.queue.with([&](OutboundQueue& q) {
      const auto made = q.make_durable();
      durable = q.durable();
      return made != OutboundQueue::Durability::failed;
    });
  }

  AgentState& state_;
  LogQueueWriter& writer_;
  const LogCommitBudget& budget_;
  Instant group_start_;
  std::optional<std::string> error_;
};

// Records in the status what a read of the logs gave; false when it gave nothing and failed.
bool record_logs_read(AgentState& state, const config::Config& config,
                      const Result<logs::LogsReadCounts>& read, const LogQueueWriter& writer,
                      const std::optional<SnapshotSummary>& summary,
                      const std::optional<std::string>& commit_error) {
  if (!read) {
    if (!writer.handed && writer.accepted == 0) {
      if (!source_replaced(state, config)) record_read_error(state, kLogsErrorLog, read.error());
      return false;
    }
    // A later file failed after earlier records went into the queue: the status counts them and
    // still shows the error.
    record_read_success(state, parse::kSourceLogs, writer.events, summary, false, read.error(), false);
    return true;
  }
  std::optional<std::string> error;
  if (!writer.error.empty()) {
    error = fmt::format(fmt::runtime(kLogsQueueNotWritten), writer.error);
  } else if (commit_error) {
    error = fmt::format(fmt::runtime(kLogsStateNotSaved), *commit_error);
  }
  record_read_success(state, parse::kSourceLogs, writer.events, summary, false, error);
  return true;
}

}  // namespace

bool read_from_logs(AgentState& state, const config::Config& config, const LogCommitBudget& budget) {
  if (!config.source.logs.enabled || config.source.priority.kind() == Priority::connector_only) return false;
  // Each part is queued as it comes, so no more than a part is held at once, and files are
  // committed in groups (LogCommitGroups). After a failed queue write nothing more is committed or
  // read in this call; the files whose records wait in memory are still not read again in this
  // process, and are committed once the queue file holds their records.
  if (!held_records_written(state, config)) return false;
  const bool watch = config.source.logs.watch;
  LogQueueWriter writer(state);
  LogCommitGroups groups(state, writer, budget);
  std::optional<SnapshotSummary> summary;
  auto read = logs::read_logs_each(
      config.source.logs, state.env(),
      [&](logs::LogsPart& part) {
        writer.take(part);
        part.stop = writer.full();
        if (!part.snapshots.empty()) {
          const auto& last = part.snapshots.back();
          summary =
              SnapshotSummary{last.takenAt.str(), last.recyclerCents, last.stackerCents, last.totalCents};
        }
        if (part.file_end && watch && !writer.full() && groups.budget_spent()) groups.commit();
      },
      {}, &state.logs);
  writer.push();
  if (writer.accepted > 0) state.queued_from.store(QueuedSource::logs);
  if (watch && !writer.full() && state.logs.commit_waiting()) groups.commit();
  return record_logs_read(state, config, read, writer, summary, groups.error());
}

void read_cycle(AgentState& state) {
  state.queue.with([](OutboundQueue& q) { q.retry_unreadable_file(); });
  const config::Config config = state.config.copy();
  const Priority priority = config.source.priority.kind();
  if (priority == Priority::logs_only) {
    if (!read_from_logs(state, config) && !source_replaced(state, config)) set_status_source_none(state);
    return;
  }
  if (config.source.connector.enabled && read_from_connector(state, config)) return;
  if (priority == Priority::connector_only || !read_from_logs(state, config)) {
    if (!source_replaced(state, config)) set_status_source_none(state);
  }
}

}  // namespace mirvek::agent
