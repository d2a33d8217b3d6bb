// Splitting a queue line in the written form into its three values.
#include "queue/queue_text.h"

#include "common/utf8.h"

namespace mirvek::agent {

namespace {

bool expect(const char*& p, const char* end, std::string_view text) {
  return written::written_literal(p, end, text);
}

}  // namespace

std::optional<LineParts> split_written_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  const char* p = line.data();
  const char* end = p + line.size();
  LineParts parts;
  bool escaped = false;
  // Each value must open with its quote right after its fixed key, and p is checked against end
  // before it is read.
  if (!expect(p, end, "{\"id\":") || p >= end || *p != '"') return std::nullopt;
  const char* start = p;
  if (!written::written_string(p, end, escaped)) return std::nullopt;
  parts.id = std::string_view(start, static_cast<std::size_t>(p - start));
  if (!expect(p, end, ",\"kind\":") || p >= end || *p != '"') return std::nullopt;
  start = p;
  if (!written::written_string(p, end, escaped)) return std::nullopt;
  parts.kind = std::string_view(start, static_cast<std::size_t>(p - start));
  if (!expect(p, end, ",\"payload\":")) return std::nullopt;
  start = p;
  // The payload counts its depth from 1, the line's own object, toward kMaxWrittenDepth.
  if (!written::written_value(p, end, 1)) return std::nullopt;
  parts.payload = std::string_view(start, static_cast<std::size_t>(p - start));
  // Exactly the closing brace must remain, so a trailing space or carriage return means the line
  // is not in the written form.
  if (p + 1 != end || *p != '}') return std::nullopt;
  return parts;
}

std::optional<std::string_view> written_line_plain_id(std::string_view line) {
  const auto parts = split_written_line(line);
  // An id holding a backslash would need unescaping, so it is left to the full parse; otherwise
  // only the quotes are cut off, "abc" giving abc.
  if (!parts || parts->id.find('\\') != std::string_view::npos) return std::nullopt;
  return parts->id.substr(1, parts->id.size() - 2);
}

}  // namespace mirvek::agent
