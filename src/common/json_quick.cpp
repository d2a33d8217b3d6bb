// The quick reader: plain JSON text in pieces, read a byte at a time with the runs inside strings
// passed over sixteen bytes at a time.
#include "common/json_quick.h"

#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/json_handler.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace mirvek {

namespace {

// Takes what the quick reader finds and keeps nothing: the quick check.
struct NoValue {
  static constexpr bool kBuilds = false;
  bool start_object(std::size_t) { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool boolean(bool) { return true; }
  bool null() { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
};

// The quick reader: a byte at a time, the runs of plain text inside strings passed over sixteen
// bytes at a time. It hands what it finds to `Sink` as the library's reader hands it to a handler
// (the same values: numbers converted by the same rules, strings unescaped the same way), so with
// the value builder as its sink it builds the same value.
template <class Sink>
class QuickCheck {
 public:
  QuickCheck(int max_depth, Sink& sink) : max_depth_(max_depth), sink_(sink) {}

  // False as soon as the text is not surely JSON.
  bool feed(std::string_view piece) {
    // UTF-8 is checked up to the piece's last ASCII byte, where no sequence can be cut; the bytes
    // after it wait for the next piece.
    std::size_t cut = piece.size();
    while (cut > 0 && static_cast<unsigned char>(piece[cut - 1]) >= 0x80) --cut;
    if (cut == 0) {
      pending_.append(piece);
      if (pending_.size() > 65536) return false;  // a long run without ASCII: not sure
    } else {
      if (!pending_.empty()) {
        pending_.append(piece.substr(0, cut));
        if (!is_valid_utf8(pending_)) return false;
        pending_.clear();
      } else if (!is_valid_utf8(piece.substr(0, cut))) {
        return false;
      }
      pending_.append(piece.substr(cut));
    }
    const char* p = piece.data();
    const char* end = p + piece.size();
    while (p < end) {
      if (state_ == State::string) {
        const char* run = p;
        p = next_json_special(p, end);
        if constexpr (Sink::kBuilds) token_.append(run, p);
        if (p == end) break;
      }
      if (!step(static_cast<unsigned char>(*p++))) return false;
    }
    return true;
  }

  bool finish() {
    if (!is_valid_utf8(pending_)) return false;
    // A number at the very end is complete there.
    if (state_ == State::int_digits || state_ == State::zero || state_ == State::frac_digits) {
      if (!number()) return false;
      end_value();
    }
    return state_ == State::done;
  }

 private:
  enum class State {
    value,         // a value must come
    value_or_end,  // just after '[': a value or ']'
    key_or_end,    // just after '{': a key or '}'
    key,           // after ',' in an object
    colon,         // after a key
    after_value,   // ',' or the end of the open container, or the end of the text
    string,        // inside a string
    escape,        // after a backslash
    hex,           // inside \u and its four digits
    minus,         // after '-'
    zero,          // a number's leading 0
    int_digits,    // a number's whole part
    point,         // after '.'
    frac_digits,   // a number's fraction
    literal,       // inside true, false or null
    done,          // the top value is complete
  };

  static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // The next value's first byte, at the current depth.
  bool start_value(unsigned char c) {
    if (static_cast<long long>(open_.size()) > max_depth_) return false;
    switch (c) {
      case '{':
        open_.push_back('}');
        state_ = State::key_or_end;
        return sink_.start_object(std::size_t(-1));
      case '[':
        open_.push_back(']');
        state_ = State::value_or_end;
        return sink_.start_array(std::size_t(-1));
      case '"':
        key_ = false;
        token_.clear();
        state_ = State::string;
        return true;
      case '-':
        digits_ = 0;
        token_.assign(1, '-');
        state_ = State::minus;
        return true;
      case '0':
        digits_ = 1;
        token_.assign(1, '0');
        state_ = State::zero;
        return true;
      case 't':
        literal_ = "rue";
        state_ = State::literal;
        return true;
      case 'f':
        literal_ = "alse";
        state_ = State::literal;
        return true;
      case 'n':
        literal_ = "ull";
        state_ = State::literal;
        return true;
      default:
        if (c >= '1' && c <= '9') {
          digits_ = 1;
          token_.assign(1, static_cast<char>(c));
          state_ = State::int_digits;
          return true;
        }
        return false;
    }
  }

  void end_value() { state_ = open_.empty() ? State::done : State::after_value; }

  bool close(unsigned char c) {
    if (open_.empty() || open_.back() != c) return false;
    open_.pop_back();
    end_value();
    return c == '}' ? sink_.end_object() : sink_.end_array();
  }

  bool start_key(unsigned char c) {
    if (c != '"' || static_cast<long long>(open_.size()) > max_depth_) return false;
    key_ = true;
    token_.clear();
    state_ = State::string;
    return true;
  }

  // A byte that ends a number: what it means after the value.
  bool after_number(unsigned char c) {
    if (!number()) return false;
    end_value();
    return step(c);
  }

  bool digit(unsigned char c) {
    // Long numbers could overflow: left to the library.
    if (c < '0' || c > '9' || ++digits_ > 100) return false;
    if constexpr (Sink::kBuilds) token_ += static_cast<char>(c);
    return true;
  }

  // The number just read, as the library reads it: a whole number that fits is an integer
  // (unsigned unless negative), anything else the nearest double.
  bool number() {
    if constexpr (!Sink::kBuilds) return true;
    const char* first = token_.data();
    const char* last = first + token_.size();
    if (token_.find('.') == std::string::npos) {
      if (token_.front() == '-') {
        Json::number_integer_t v = 0;
        if (const auto [ptr, ec] = std::from_chars(first, last, v); ec == std::errc() && ptr == last)
          return sink_.number_integer(v);
      } else {
        Json::number_unsigned_t v = 0;
        if (const auto [ptr, ec] = std::from_chars(first, last, v); ec == std::errc() && ptr == last)
          return sink_.number_unsigned(v);
      }
    }
    Json::number_float_t v = 0;
    if (const auto [ptr, ec] = std::from_chars(first, last, v); ec != std::errc() || ptr != last)
      return false;
    return sink_.number_float(v, token_);
  }

  // The code point of a \u escape, as UTF-8 (never a surrogate here).
  void append_code(unsigned code) {
    if (code < 0x80) {
      token_ += static_cast<char>(code);
    } else if (code < 0x800) {
      token_ += static_cast<char>(0xC0 | (code >> 6));
      token_ += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      token_ += static_cast<char>(0xE0 | (code >> 12));
      token_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      token_ += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool step(unsigned char c) {
    switch (state_) {
      case State::value:
        return space(c) || start_value(c);
      case State::value_or_end:
        return space(c) || (c == ']' ? close(c) : start_value(c));
      case State::key_or_end:
        return space(c) || (c == '}' ? close(c) : start_key(c));
      case State::key:
        return space(c) || start_key(c);
      case State::colon:
        if (space(c)) return true;
        if (c != ':') return false;
        state_ = State::value;
        return true;
      case State::after_value:
        if (space(c)) return true;
        if (c == ',') {
          state_ = open_.back() == '}' ? State::key : State::value;
          return true;
        }
        return close(c);
      case State::string:
        if (c == '"') {
          if (key_) {
            state_ = State::colon;
            return sink_.key(token_);
          }
          end_value();
          return sink_.string(token_);
        }
        if (c == '\\') {
          state_ = State::escape;
          return true;
        }
        if (c < 0x20) return false;
        if constexpr (Sink::kBuilds) token_ += static_cast<char>(c);
        return true;
      case State::escape:
        if (c == 'u') {
          hex_ = 0;
          code_ = 0;
          state_ = State::hex;
          return true;
        }
        state_ = State::string;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          default:
            return false;
        }
        if constexpr (Sink::kBuilds) token_ += static_cast<char>(c);
        return true;
      case State::hex: {
        const int v = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (v < 0) return false;
        code_ = code_ * 16 + static_cast<unsigned>(v);
        if (++hex_ < 4) return true;
        state_ = State::string;
        if (code_ >= 0xD800 && code_ <= 0xDFFF) return false;  // surrogates: left to the library
        if constexpr (Sink::kBuilds) append_code(code_);
        return true;
      }
      case State::minus:
        if (c == '0') {
          state_ = State::zero;
          return digit(c);
        }
        state_ = State::int_digits;
        return c >= '1' && c <= '9' && digit(c);
      case State::zero:
        if (c == '.') {
          state_ = State::point;
          return true;
        }
        return c != 'e' && c != 'E' && !(c >= '0' && c <= '9') && after_number(c);
      case State::int_digits:
        if (c >= '0' && c <= '9') return digit(c);
        if (c == '.') {
          state_ = State::point;
          return true;
        }
        return c != 'e' && c != 'E' && after_number(c);
      case State::point:
        if constexpr (Sink::kBuilds) token_ += '.';
        state_ = State::frac_digits;
        return digit(c);
      case State::frac_digits:
        if (c >= '0' && c <= '9') return digit(c);
        return c != 'e' && c != 'E' && after_number(c);
      case State::literal:
        if (c != static_cast<unsigned char>(*literal_)) return false;
        if (*++literal_ != '\0') return true;
        end_value();
        switch (literal_[-1]) {
          case 'e':  // true, false
            return sink_.boolean(literal_[-2] == 'u');
          default:  // null
            return sink_.null();
        }
      case State::done:
        return space(c);
    }
    return false;
  }

  const int max_depth_;
  Sink& sink_;
  std::string token_;    // the string or number being read, when a value is built
  std::string pending_;  // the bytes after the last piece's last ASCII byte
  State state_ = State::value;
  std::vector<char> open_;  // the closing byte of each open array and object
  bool key_ = false;        // the string being read is a key
  int hex_ = 0;
  unsigned code_ = 0;
  int digits_ = 0;
  const char* literal_ = "";
};

}  // namespace

bool surely_json(const JsonPieces& pieces, int max_depth) {
  NoValue none;
  QuickCheck<NoValue> check(max_depth, none);
  for (std::string_view piece = pieces(); !piece.empty(); piece = pieces()) {
    if (!check.feed(piece)) return false;
  }
  return check.finish();
}

Result<Json> parse_sure_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                      const JsonElement& element) {
  using json_detail::Reader;
  json_detail::NoSteps none;
  Reader<json_detail::NoSteps> reader(limits, json_detail::Keep::elements, &element, none);
  QuickCheck<Reader<json_detail::NoSteps>> read(limits.max_depth, reader);
  try {
    bool sure = true;
    for (std::string_view piece = pieces(); sure && !piece.empty(); piece = pieces()) sure = read.feed(piece);
    if (!sure || !read.finish()) {
      if (reader.error().empty()) return fail(std::string(kNotSureJson));
      return fail(std::move(reader.error()));
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(reader.root());
}

}  // namespace mirvek
