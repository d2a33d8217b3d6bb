#pragma once
// A queued record as its line of queue.jsonl: writing lines from typed records or from a record
// value, and reading a line back. Pure functions of their arguments, safe from any thread; a
// QueueLineBatch belongs to one caller at a time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "parse/payload.h"

namespace mirvek::agent {

class OutboundQueue;

inline constexpr std::string_view kKindEvent = "event";
inline constexpr std::string_view kKindSnapshot = "snapshot";

struct QueueRecord {
  std::string id;
  std::string kind;
  Json payload;  // null when the record could not be converted
  bool operator==(const QueueRecord&) const = default;
};

// A record as its line in the file, ready to be queued.
struct QueueLine {
  std::string id;
  std::string line;  // line without its line feed
};

// Records as their lines, written one after another into one buffer (each with its line feed) and
// queued with one write: no string of its own per record, the buffer kept from one use to the next.
class QueueLineBatch {
 public:
  void add(const parse::SnapshotPayload& snapshot);
  void add(const parse::EventPayload& event);
  void add(std::string_view id, std::string_view line);
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::size_t bytes() const { return bytes_.size(); }
  std::string_view id(std::size_t i) const {
    return std::string_view(ids_).substr(spans_[i].id_at, spans_[i].id_length);
  }
  // Without its line feed.
  std::string_view line(std::size_t i) const {
    return std::string_view(bytes_).substr(spans_[i].line_at, spans_[i].line_length);
  }
  void reserve(std::size_t records, std::size_t bytes);
  void clear();

 private:
  friend class OutboundQueue;
  struct Span {
    std::uint64_t line_at = 0;
    std::uint32_t line_length = 0;
    std::uint32_t id_at = 0;
    std::uint32_t id_length = 0;
  };
  void end_line(std::size_t line_at, std::string_view id);
  std::string bytes_;
  std::string ids_;
  std::vector<Span> spans_;
};

// The record's line in the file, without its line feed: keys id, kind, payload; payload keys sorted.
std::string queue_record_line(const QueueRecord& record);
// The same text written straight from a typed record, with no JSON document in between.
QueueLine queue_line_of(const parse::SnapshotPayload& snapshot);
QueueLine queue_line_of(const parse::EventPayload& event);
// Reads one line (object with the three keys in any order, extra keys ignored, or the array
// [id, kind, payload]); nothing when the line cannot be read.
std::optional<QueueRecord> parse_queue_line(std::string_view line);
// Whether a stored line is the record of `id`. A line in the written form is checked by the quick
// reader; any other valid line (a number with a fraction or an exponent, from a hand edit or
// another tool) is read as parse_queue_line reads it.
bool line_holds_id(std::string_view line, std::string_view id);

}  // namespace mirvek::agent

namespace mirvek {

template <>
struct RecordDescription<agent::QueueRecord> {
  using T = agent::QueueRecord;
  static constexpr std::string_view name = "QueueRecord";
  static constexpr std::tuple fields{field("id", &T::id), field("kind", &T::kind),
                                     field("payload", &T::payload)};
};

}  // namespace mirvek
