#pragma once
// Tests speak of whole queue records; the queue takes and hands back lines. These helpers turn one
// into the other through the queue's own line form, so a test can say what it means. Header only:
// the binaries that use it link the queue library.
#include <string>
#include <utility>
#include <vector>

#include "parse/payload.h"
#include "queue/queue.h"

namespace mirvek::agent {

// The record a typed payload becomes in the queue.
inline QueueRecord queue_record_of(const parse::SnapshotPayload& snapshot) {
  return QueueRecord{snapshot.externalId.str(), std::string(kKindSnapshot),
                     parse::serialize_snapshot_payload_value(snapshot)};
}
inline QueueRecord queue_record_of(const parse::EventPayload& event) {
  return QueueRecord{event.externalId.str(), std::string(kKindEvent),
                     parse::serialize_event_payload_value(event)};
}

inline OutboundQueue::PushOutcome push_records(OutboundQueue& q, std::vector<QueueRecord> records,
                                               bool durable = false) {
  std::vector<QueueLine> lines;
  lines.reserve(records.size());
  for (QueueRecord& r : records) {
    std::string line = queue_record_line(r);
    lines.push_back(QueueLine{std::move(r.id), std::move(line)});
  }
  return q.push_lines(std::move(lines), durable);
}

// One record; false when its id is pending.
inline bool push_record(OutboundQueue& q, QueueRecord record) {
  std::vector<QueueRecord> one;
  one.push_back(std::move(record));
  return push_records(q, std::move(one)).accepted.front();
}

// The first min(limit, length) records, oldest first; a line that no longer reads gives a record
// with only its id.
inline std::vector<QueueRecord> peek_records(const OutboundQueue& q, std::size_t limit) {
  std::vector<QueueRecord> out;
  for (QueueLine& l : q.peek_lines(limit)) {
    auto record = parse_queue_line(l.line);
    QueueRecord copy = record ? std::move(*record) : QueueRecord{};
    copy.id = std::move(l.id);
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace mirvek::agent
