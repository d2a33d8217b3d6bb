// The writer of Json values as text, and the JSON string escapes it shares with the queue's lines.
#include "common/json_write.h"

#include <algorithm>
#include <charconv>

#include "common/simd.h"
#include "common/utf8.h"

namespace mirvek {

namespace {

// The library's writer, byte for byte, without its cost: it writes through an output adapter one
// call per character and escapes strings a character at a time, which made writing the log
// state's document of many files a tenth of the whole read. This walk appends to one string,
// copies plain strings whole and writes integers at once. The values it does not write itself
// (floating-point numbers, discarded values, and binary values, which only a value built in code
// holds) it has the library write, one value at a time, so their form stays the library's own.
template <class J>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // `indent`: the indent of the line the value is on; its members and elements go one step deeper.
  void value(const J& v, std::size_t indent) {
    switch (v.type()) {
      case J::value_t::object:
        return object(v.template get_ref<const typename J::object_t&>(), indent);
      case J::value_t::array:
        return array(v.template get_ref<const typename J::array_t&>(), indent);
      case J::value_t::string:
        return append_json_string(out_, v.template get_ref<const typename J::string_t&>());
      case J::value_t::number_integer:
        return integer(*v.template get_ptr<const typename J::number_integer_t*>());
      case J::value_t::number_unsigned:
        return integer(*v.template get_ptr<const typename J::number_unsigned_t*>());
      case J::value_t::boolean:
        out_ += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
        return;
      case J::value_t::null:
        out_ += "null";
        return;
      default:  // floating-point, binary and discarded values
        return library(v, indent);
    }
  }

 private:
  static constexpr std::size_t kStep = 2;
  static constexpr std::size_t kSample = 16;  // members written before the rest are guessed at

  void object(const typename J::object_t& members, std::size_t indent) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    const std::size_t start = out_.size();
    std::size_t done = 0;
    for (const auto& [key, member] : members) {
      if (done != 0) out_ += ',';
      make_room(start, done++, members.size());
      line(indent + kStep);
      append_json_string(out_, key);
      out_ += pretty_ ? ": " : ":";
      value(member, indent + kStep);
    }
    line(indent);
    out_ += '}';
  }

  void array(const typename J::array_t& elements, std::size_t indent) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    const std::size_t start = out_.size();
    std::size_t done = 0;
    for (const J& element : elements) {
      if (done != 0) out_ += ',';
      make_room(start, done++, elements.size());
      line(indent + kStep);
      value(element, indent + kStep);
    }
    line(indent);
    out_ += ']';
  }

  // Once the first members of a long object or array are written, room for the rest at their
  // mean size, so that a long text is not copied again and again as it grows: for the log state's
  // document that copying and the fresh memory it touches cost more than the writing. The guess
  // per member is bounded, so a few long members first cannot ask for memory out of proportion
  // to the value; the room at least doubles, so many long siblings still take a linear time.
  void make_room(std::size_t start, std::size_t done, std::size_t total) {
    if (done != kSample || total < 4 * kSample) return;
    const std::size_t per_member = std::min<std::size_t>((out_.size() - start) / done + 1, 256);
    const std::size_t rest = per_member * (total - done);
    const std::size_t want = out_.size() + rest + rest / 8;
    if (want > out_.capacity()) out_.reserve(std::max(want, 2 * out_.capacity()));
  }

  // A new line and its indent, in pretty text only.
  void line(std::size_t indent) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(indent, ' ');
  }

  template <class N>
  void integer(N n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
  }

  // A value as the library writes it. Only a binary value (never read from text; a value built in
  // code may hold one) spans lines in pretty text: the library starts them at no indent, and as it
  // holds no strings every line break is one, so each is moved to this value's indent.
  void library(const J& v, std::size_t indent) {
    const std::string text =
        v.dump(pretty_ ? static_cast<int>(kStep) : -1, ' ', false, J::error_handler_t::replace);
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      out_.append(text, from, nl + 1 - from);
      out_.append(indent, ' ');
      from = nl + 1;
    }
    out_.append(text, from);
  }

  std::string& out_;
  const bool pretty_;
};

template <class J>
std::string write(const J& v, bool pretty) {
  std::string out;
  Writer<J>(out, pretty).value(v, 0);
  return out;
}

}  // namespace

std::string dump_compact(const Json& v) { return write(v, false); }
std::string dump_compact(const OrderedJson& v) { return write(v, false); }
std::string dump_pretty(const Json& v) { return write(v, true); }
std::string dump_pretty(const OrderedJson& v) { return write(v, true); }

namespace {

// A JSON string as the JSON writer gives it (dump with replacement of invalid UTF-8, no ASCII
// escaping): the quote, the backslash and the control characters below U+0020 escaped, the rest as
// it is. Text that is not valid UTF-8 goes through the writer itself, so its replacement rule is
// the writer's own.
// One bit per byte of `b` that a JSON string cannot hold as it is: the quote, the backslash and
// the control characters.
simd::Mask special_mask(const simd::Block& b) {
  return simd::equal(b, '"') | simd::equal(b, '\\') | simd::at_most(b, 0x1F);
}

// True when every byte is printable ASCII other than the quote and the backslash: such a text is
// its own JSON string body, and nearly every text of a record is one.
bool plain_ascii(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (; end - p >= static_cast<std::ptrdiff_t>(simd::kBlockBytes); p += simd::kBlockBytes) {
    const simd::Block b = simd::load(p);
    if ((special_mask(b) | simd::high_bit(b)) != 0) return false;  // high bit: not ASCII
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (plain_ascii(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  if (!is_valid_utf8(s)) {
    // The library itself, not dump_compact: that one writes its strings through this function.
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Sixteen bytes at a time where the machine allows: most of a queue file is the text inside
// strings.
const char* next_json_special(const char* p, const char* end) {
  for (; end - p >= static_cast<std::ptrdiff_t>(simd::kBlockBytes); p += simd::kBlockBytes) {
    if (const simd::Mask mask = special_mask(simd::load(p)); mask != 0) return p + simd::first_of(mask);
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

}  // namespace mirvek
