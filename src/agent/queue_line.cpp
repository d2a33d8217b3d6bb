// Queue lines written straight from typed records, read back in their written form, and turned
// into the ingest body without a JSON document in between.
#include "agent/queue_line.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/api.h"
#include "agent/queue_text.h"
#include "common/json.h"
#include "common/record.h"
#include "common/record_decode.h"
#include "common/utf8.h"

namespace mirvek::agent {

namespace {

// ---- writing ----

void begin_line(std::string& out, std::string_view id, std::string_view kind) {
  out += "{\"id\":";
  append_json_string(out, id);
  out += ",\"kind\":\"";
  out += kind;
  out += "\",\"payload\":";
}

// ---- reading the written form ----

constexpr int kMaxWrittenDepth = 64;  // deeper values are left to the full parser

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as the writer gives it; `p` at its opening quote, left after its closing one.
bool written_string(const char*& p, const char* end, bool& escaped) {
  ++p;
  escaped = false;
  for (;;) {
    p = next_json_special(p, end);
    if (p >= end) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    escaped = true;
    if (++p >= end) return false;
    switch (*p) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p;
        break;
      case 'u': {
        // Only the control characters without a short form, as \u00xx in lowercase.
        if (end - p < 5 || p[1] != '0' || p[2] != '0' || (p[3] != '0' && p[3] != '1')) return false;
        const char l = p[4];
        int v = 0;
        if (is_digit(l)) {
          v = l - '0';
        } else if (l >= 'a' && l <= 'f') {
          v = l - 'a' + 10;
        } else {
          return false;
        }
        v += (p[3] - '0') * 16;
        if (v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') return false;
        p += 5;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// Whole numbers only, in their shortest form and within the range they are read into; a number
// with a fraction or an exponent is left to the full parser.
bool written_integer(const char*& p, const char* end) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p >= end || !is_digit(*p)) return false;
  if (*p == '0') {
    if (negative) return false;  // "-0" reads back as 0
    ++p;
  } else {
    while (p < end && is_digit(*p)) ++p;
  }
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  if (negative) {
    std::int64_t v = 0;
    return std::from_chars(start, p, v).ec == std::errc{};
  }
  std::uint64_t v = 0;
  return std::from_chars(start, p, v).ec == std::errc{};
}

bool written_literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
    return false;
  p += word.size();
  return true;
}

bool written_value(const char*& p, const char* end, int depth);

bool written_object(const char*& p, const char* end, int depth) {
  if (depth > kMaxWrittenDepth) return false;
  ++p;
  if (p < end && *p == '}') {
    ++p;
    return true;
  }
  std::string_view previous;
  bool first = true;
  while (p < end && *p == '"') {
    const char* key_start = p + 1;
    bool escaped = false;
    if (!written_string(p, end, escaped) || escaped)
      return false;  // escaped keys: the full parser orders them
    const std::string_view key(key_start, static_cast<std::size_t>(p - 1 - key_start));
    if (!first && !(previous < key)) return false;  // keys come out in ascending byte order, once each
    previous = key;
    first = false;
    if (p >= end || *p != ':') return false;
    ++p;
    if (!written_value(p, end, depth)) return false;
    if (p >= end) return false;
    if (*p == '}') {
      ++p;
      return true;
    }
    if (*p != ',') return false;
    ++p;
  }
  return false;
}

bool written_array(const char*& p, const char* end, int depth) {
  if (depth > kMaxWrittenDepth) return false;
  ++p;
  if (p < end && *p == ']') {
    ++p;
    return true;
  }
  for (;;) {
    if (!written_value(p, end, depth)) return false;
    if (p >= end) return false;
    if (*p == ']') {
      ++p;
      return true;
    }
    if (*p != ',') return false;
    ++p;
  }
}

bool written_value(const char*& p, const char* end, int depth) {
  if (p >= end) return false;
  bool escaped = false;
  switch (*p) {
    case '"':
      return written_string(p, end, escaped);
    case '{':
      return written_object(p, end, depth + 1);
    case '[':
      return written_array(p, end, depth + 1);
    case 't':
      return written_literal(p, end, "true");
    case 'f':
      return written_literal(p, end, "false");
    case 'n':
      return written_literal(p, end, "null");
    default:
      return (*p == '-' || is_digit(*p)) && written_integer(p, end);
  }
}

bool expect(const char*& p, const char* end, std::string_view text) { return written_literal(p, end, text); }

// ---- the ingest body ----

// A value in the written form (already checked by written_value), as the record decoder reads it.
class WrittenView {
 public:
  explicit WrittenView(std::string_view text) : text_(text) {}
  JsonKind kind() const {
    switch (text_.front()) {
      case '"':
        return JsonKind::String;
      case '{':
        return JsonKind::Object;
      case '[':
        return JsonKind::Array;
      case 't':
      case 'f':
        return JsonKind::Bool;
      case 'n':
        return JsonKind::Null;
      case '-':
        return JsonKind::Int;  // as the JSON reader holds a negative whole number
      default:
        return JsonKind::Uint;
    }
  }
  bool boolean() const { return text_.front() == 't'; }
  std::int64_t integer() const {
    std::int64_t v = 0;
    std::from_chars(text_.data(), text_.data() + text_.size(), v);
    return v;
  }
  std::uint64_t uinteger() const {
    std::uint64_t v = 0;
    std::from_chars(text_.data(), text_.data() + text_.size(), v);
    return v;
  }
  double real() const { return 0; }  // the written form holds whole numbers only
  std::string_view lexeme() const { return {}; }
  std::string text() const {
    const std::string_view body = text_.substr(1, text_.size() - 2);
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    auto value = parse_json(text_, {.max_depth = 1});
    return value ? value->get<std::string>() : std::string();
  }
  std::size_t pos() const { return kNoTextPos; }
  std::size_t size() const {
    std::size_t n = 0;
    for_each_item([&](std::string_view) {
      ++n;
      return false;
    });
    return n;
  }
  WrittenView item(std::size_t i) const {
    std::string_view found;
    for_each_item([&](std::string_view item) {
      if (i-- > 0) return false;
      found = item;
      return true;
    });
    return WrittenView(found);
  }
  template <class F>
  DecodeOutcome for_each_member(F&& f) const {
    const char* p = text_.data() + 1;
    const char* end = text_.data() + text_.size();
    while (*p == '"') {
      const char* key_start = p + 1;
      bool escaped = false;
      written_string(p, end, escaped);
      // An escaped key is passed as written: it cannot be a field's name.
      const std::string_view key(key_start, static_cast<std::size_t>(p - 1 - key_start));
      ++p;  // the colon
      const char* value_start = p;
      written_value(p, end, 1);
      if (DecodeOutcome e =
              f(key, WrittenView(std::string_view(value_start, static_cast<std::size_t>(p - value_start))),
                kNoTextPos))
        return e;
      if (*p == ',') ++p;
    }
    return std::nullopt;
  }
  std::string_view written() const { return text_; }

 private:
  // Calls f(item) for each element of an array until it returns true.
  template <class F>
  void for_each_item(F&& f) const {
    const char* p = text_.data() + 1;
    const char* end = text_.data() + text_.size();
    while (*p != ']') {
      const char* start = p;
      written_value(p, end, 1);
      if (f(std::string_view(start, static_cast<std::size_t>(p - start)))) return;
      if (*p == ',') ++p;
    }
  }

  std::string_view text_;
};

// Appends the record of a payload in the written form, its fields in declaration order; false
// (nothing appended) when the payload does not decode as that record. The fields' values are
// copied as written: the written form is the form the request's writer gives them.
// Flattened: the decoder's walk is a handful of small calls per field, and this runs once for each
// record of every push.
template <class R>
[[gnu::flatten]] bool append_record(std::string& out, std::string_view payload) {
  std::array<std::optional<WrittenView>, kFieldCount<R>> values;
  if (check_record<R>(WrittenView(payload), kPayloadRules, values)) return false;
  constexpr auto keys = field_keys<R>();
  char sep = '{';
  for (std::size_t k = 0; k < keys.size(); ++k) {
    out += sep;
    sep = ',';
    out += '"';
    out += keys[k];
    out += "\":";
    out += values[k] ? values[k]->written() : std::string_view("null");  // an optional field left out
  }
  out += '}';
  return true;
}

}  // namespace

std::optional<LineParts> split_written_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const char* p = line.data();
  const char* end = p + line.size();
  LineParts parts;
  bool escaped = false;
  if (!expect(p, end, "{\"id\":") || p >= end || *p != '"') return std::nullopt;
  const char* start = p;
  if (!written_string(p, end, escaped)) return std::nullopt;
  parts.id = std::string_view(start, static_cast<std::size_t>(p - start));
  if (!expect(p, end, ",\"kind\":") || p >= end || *p != '"') return std::nullopt;
  start = p;
  if (!written_string(p, end, escaped)) return std::nullopt;
  parts.kind = std::string_view(start, static_cast<std::size_t>(p - start));
  if (!expect(p, end, ",\"payload\":")) return std::nullopt;
  start = p;
  if (!written_value(p, end, 1)) return std::nullopt;
  parts.payload = std::string_view(start, static_cast<std::size_t>(p - start));
  if (p + 1 != end || *p != '}') return std::nullopt;
  return parts;
}

std::optional<std::string_view> written_line_plain_id(std::string_view line) {
  const auto parts = split_written_line(line);
  if (!parts || parts->id.find('\\') != std::string_view::npos) return std::nullopt;
  return parts->id.substr(1, parts->id.size() - 2);
}

std::string queue_record_line(const QueueRecord& record) {
  std::string line;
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
  const auto parsed = parse_json(line, {.max_depth = kQueueLineJsonDepth, .unique_top_keys = true});
  if (!parsed) return std::nullopt;
  // An object with the three keys in any order (others ignored), or the array of exactly the three.
  constexpr DecodeRules kLineRules{.all_fields_required = true};
  QueueRecord record;
  if (decode_record(JsonView(*parsed), record, kLineRules)) return std::nullopt;
  return record;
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
  ids_.reserve(records * 64);
  bytes_.reserve(bytes);
}

void QueueLineBatch::clear() {
  bytes_.clear();
  ids_.clear();
  spans_.clear();
}

std::string ingest_body_from_lines(std::string_view source, std::string_view agent_version,
                                   const std::vector<QueueLine>& batch, std::vector<std::string>& sent) {
  std::size_t room = 128;
  for (const QueueLine& l : batch) room += l.line.size();
  std::string snapshots;
  std::string events;
  snapshots.reserve(room);
  events.reserve(room);
  sent.clear();
  for (const QueueLine& l : batch) {
    if (const auto parts = split_written_line(l.line)) {
      const bool event = parts->kind == "\"event\"";
      if (!event && parts->kind != "\"snapshot\"") continue;
      std::string& list = event ? events : snapshots;
      const std::size_t before = list.size();
      if (before > 0) list += ',';
      const bool taken = event ? append_record<parse::EventPayload>(list, parts->payload)
                               : append_record<parse::SnapshotPayload>(list, parts->payload);
      if (!taken) {
        list.resize(before);
        continue;
      }
      sent.push_back(l.id);
      continue;
    }
    // A line in another form (a number with a fraction in `raw`, say) is decoded as a document.
    const auto record = parse_queue_line(l.line);
    if (!record) continue;
    if (record->kind == kKindEvent) {
      const auto e = parse::event_payload_from_value(record->payload);
      if (!e) continue;
      if (!events.empty()) events += ',';
      parse::serialize_event_payload_compact(*e, events);
    } else if (record->kind == kKindSnapshot) {
      const auto s = parse::snapshot_payload_from_value(record->payload);
      if (!s) continue;
      if (!snapshots.empty()) snapshots += ',';
      parse::serialize_snapshot_payload_compact(*s, snapshots);
    } else {
      continue;
    }
    sent.push_back(l.id);
  }
  return ingest_body(std::nullopt, source, agent_version, snapshots, events);
}

}  // namespace mirvek::agent
