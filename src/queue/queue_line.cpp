// Queue lines written straight from typed records, and read back as documents (the written form is
// read by queue_text.h).
#include "queue/queue_line.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record.h"
#include "common/record_decode.h"
#include "common/utf8.h"
#include "queue/queue_text.h"

namespace mirvek::agent {

namespace {

// ---- writing ----

void begin_line(std::string& out, std::string_view id, std::string_view kind) {
  // The kind goes between quotes as it stands, with no escaping, so it must need none; the callers
  // here pass only kKindSnapshot or kKindEvent.
  out += "{\"id\":";
  append_json_string(out, id);
  out += ",\"kind\":\"";
  out += kind;
  out += "\",\"payload\":";
}

}  // namespace

std::string queue_record_line(const QueueRecord& record) {
  std::string line;
  // The 64 bytes cover the fixed keys, the quotes and a short payload; a longer payload grows the
  // string as it is appended.
  line.reserve(record.id.size() + record.kind.size() + 64);
  line += "{\"id\":";
  append_json_string(line, record.id);
  line += ",\"kind\":";
  append_json_string(line, record.kind);
  line += ",\"payload\":";
  line += dump_compact(record.payload);
  line += '}';
  return line;
}

std::optional<QueueRecord> parse_queue_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  // A repeated top-level key makes the line unreadable rather than letting one copy win, and
  // nesting deeper than kQueueLineJsonDepth fails the parse.
  const auto parsed = parse_json(line, {.max_depth = kQueueLineJsonDepth, .unique_top_keys = true});
  if (!parsed) return std::nullopt;
  // An object with the three keys in any order (others ignored), or the array of exactly the three.
  constexpr DecodeRules kLineRules{.all_fields_required = true};
  QueueRecord record;
  // decode_record gives back an outcome only when decoding fails, so any value here means the line
  // is not a record.
  if (decode_record(JsonView(*parsed), record, kLineRules)) return std::nullopt;
  return record;
}

bool line_holds_id(std::string_view line, std::string_view id) {
  // A written-form line with an unescaped id is compared as it stands; an escaped id or any other
  // form gets nothing from the quick reader and falls through to the full parse below.
  if (const auto plain = written_line_plain_id(line)) return *plain == id;
  // The quick reader cannot tell: only the JSON library can.
  const auto record = parse_queue_line(line);
  return record && record->id == id;
}

namespace {

// The payload in the value form's key order, as parse_queue_line would read it back.
template <class P>
void write_line(std::string& s, const P& p, std::string_view kind) {
  begin_line(s, p.externalId, kind);
  append_record_sorted(s, p);
  s += '}';
}

void write_line(std::string& s, const parse::SnapshotPayload& p) { write_line(s, p, kKindSnapshot); }
void write_line(std::string& s, const parse::EventPayload& p) { write_line(s, p, kKindEvent); }

}  // namespace

QueueLine queue_line_of(const parse::SnapshotPayload& p) {
  QueueLine out{p.externalId.str(), {}};
  // Base room for the keys and fields, plus the raw text's length when the payload carries one;
  // events get 384 bytes of base room where snapshots get 256.
  out.line.reserve(256 + (p.raw.text() ? p.raw.text()->size() : 0));
  write_line(out.line, p);
  return out;
}

QueueLine queue_line_of(const parse::EventPayload& p) {
  QueueLine out{p.externalId.str(), {}};
  out.line.reserve(384 + (p.raw.text() ? p.raw.text()->size() : 0));
  write_line(out.line, p);
  return out;
}

// The span is taken before the line feed is appended, so line(i) leaves the feed out. Example: in
// an empty batch, a 100-byte line gives line_at 0 and line_length 100; the feed makes bytes_ 101
// long, and the next line starts at 101.
void QueueLineBatch::end_line(std::size_t line_at, std::string_view id) {
  Span span;
  span.line_at = line_at;
  span.line_length = static_cast<std::uint32_t>(bytes_.size() - line_at);
  span.id_at = static_cast<std::uint32_t>(ids_.size());
  span.id_length = static_cast<std::uint32_t>(id.size());
  ids_ += id;
  bytes_ += '\n';
  spans_.push_back(span);
}

void QueueLineBatch::add(const parse::SnapshotPayload& snapshot) {
  const std::size_t at = bytes_.size();
  write_line(bytes_, snapshot);
  end_line(at, snapshot.externalId);
}

void QueueLineBatch::add(const parse::EventPayload& event) {
  const std::size_t at = bytes_.size();
  write_line(bytes_, event);
  end_line(at, event.externalId);
}

void QueueLineBatch::add(std::string_view id, std::string_view line) {
  const std::size_t at = bytes_.size();
  bytes_ += line;
  end_line(at, id);
}

void QueueLineBatch::reserve(std::size_t records, std::size_t bytes) {
  spans_.reserve(records);
  // 64 bytes of ids per record, the length of an id of 64 hex digits.
  ids_.reserve(records * 64);
  bytes_.reserve(bytes);
}

void QueueLineBatch::clear() {
  bytes_.clear();
  ids_.clear();
  spans_.clear();
}

}  // namespace mirvek::agent
