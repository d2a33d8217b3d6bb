#pragma once
// Reading queue lines in the one form this queue writes them (compact, keys sorted, strings escaped
// as the JSON writer does), without building a document. Any other form is left to the full
// parser: these functions answer "not in that form", never "not a record". Pure functions of their
// arguments, safe from any thread.
//
// This reader stays beside the quick reader (common/json_quick.h) rather than becoming one with
// it: it checks what the written form promises and the quick reader does not know (keys in
// ascending order and unescaped, whole numbers in their shortest form, the \u escapes the writer
// gives), so that the ingest body can copy each value as written; and over a whole line it is
// faster. Checking 200,000 event lines of about 460 bytes, five rounds on one machine under load (ns per
// line): this reader 203-713, the quick reader's surely_json 606-1768, parse_json 6396-10480
// (bench_queue --benchmark_filter=CheckLines repeats it). The queue's load checks every line of
// the file with it.
//
// The reader is inline here: the ingest body's decoder (the agent's api.cpp) is flattened over it,
// once for each record of every push.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record_decode.h"

namespace mirvek::agent {

// The JSON texts of the three values of a line in the written form.
struct LineParts {
  std::string_view id;       // quoted, as written
  std::string_view kind;     // quoted, as written
  std::string_view payload;  // as written
};
std::optional<LineParts> split_written_line(std::string_view line);

// The id of a line in the written form whose id needs no escape; nothing otherwise.
std::optional<std::string_view> written_line_plain_id(std::string_view line);

namespace written {

inline constexpr int kMaxWrittenDepth = 64;  // deeper values are left to the full parser

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as the writer gives it; `p` at its opening quote, left after its closing one.
inline bool written_string(const char*& p, const char* end, bool& escaped) {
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
inline bool written_integer(const char*& p, const char* end) {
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

inline bool written_literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
    return false;
  p += word.size();
  return true;
}

inline bool written_value(const char*& p, const char* end, int depth);

inline bool written_object(const char*& p, const char* end, int depth) {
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

inline bool written_array(const char*& p, const char* end, int depth) {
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

inline bool written_value(const char*& p, const char* end, int depth) {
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

}  // namespace written

}  // namespace mirvek::agent
