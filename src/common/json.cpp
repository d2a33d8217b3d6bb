#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/simd.h"
#include "common/utf8.h"

namespace mirvek {

namespace {

// A step counter that counts nothing: the reader as it always runs.
struct NoSteps {
  void operator()(std::uint64_t = 1) {}
};

// Counts every step, for TEST_parse_json_steps.
struct Steps {
  std::uint64_t n = 0;
  void operator()(std::uint64_t k = 1) { n += k; }
};

// What the reader makes of the value.
enum class Keep {
  nothing,   // only checks it
  whole,     // builds it whole
  elements,  // hands a top array's elements out one by one, builds anything else whole
};

// The library's reader hands each value, key and end to this handler, which builds the value (as
// the library's own builder does) and applies the limits. Each event costs a constant amount of
// work, so the read is linear in the text. The library's callback reader, by contrast, looks
// through all members of the parent at every object's end, so a long array of objects cost the
// square of its length.
//
// The limits are checked at the same events, in the same order, as the callback reader checked
// them, so the first fault found and its text stay the same: the depth of a value or a key is the
// number of arrays and objects open around it, skipped ones included.
template <class Count>
class Reader {
 public:
  static constexpr bool kBuilds = true;  // for the quick reader
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Reader(const JsonLimits& limits, Keep keep, const JsonElement* element, Count& count)
      : limits_(limits), keep_(keep), element_fn_(element), count_(count) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(number_integer_t v) { return value(v); }
  bool number_unsigned(number_unsigned_t v) { return value(v); }
  bool number_float(number_float_t v, const string_t&) { return value(v); }
  bool string(string_t& v) { return value(std::move(v)); }
  bool binary(binary_t& v) { return value(std::move(v)); }  // never given for JSON text

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    count_();
    if (too_deep()) return false;
    if (open_.size() == 1) {
      // A member of the top object: skipped unless named, refused when given twice.
      if (!limits_.top_keys.empty() &&
          std::find(limits_.top_keys.begin(), limits_.top_keys.end(), k) == limits_.top_keys.end()) {
        member_ = nullptr;
        return true;
      }
      if (limits_.unique_top_keys) {
        count_();
        if (!keys_.insert(k).second) return refuse(fmt::format("duplicate field `{}`", k));
      }
    }
    Json* object = open_.back();
    member_ = object == nullptr ? nullptr : &object->get_ref<Json::object_t&>()[std::move(k)];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return refuse(e.what());
  }

  Json& root() { return root_; }
  std::string& error() { return error_; }

 private:
  bool too_deep() {
    if (static_cast<long long>(open_.size()) <= limits_.max_depth) return false;
    return !refuse("nesting too deep");
  }

  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Puts a new value where it belongs: the top, the end of the open array, or the member whose key
  // came last. Null when it is not kept: only checked, inside a skipped member, or skipped itself.
  template <class V>
  Json* place(V&& v) {
    if (keep_ == Keep::nothing) return nullptr;
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* parent = open_.back();
    if (parent == nullptr) return nullptr;
    if (parent->is_array()) {
      if (streaming_ && open_.size() == 1) {
        element_ = Json(std::forward<V>(v));
        return &element_;
      }
      auto& array = parent->get_ref<Json::array_t&>();
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    Json* slot = std::exchange(member_, nullptr);
    if (slot != nullptr) *slot = Json(std::forward<V>(v));
    return slot;
  }

  template <class V>
  bool value(V&& v) {
    count_();
    if (too_deep()) return false;
    if (place(std::forward<V>(v)) == &element_) hand_element();
    return true;
  }

  bool open(Json::value_t type) {
    count_();
    if (too_deep()) return false;
    if (open_.empty() && keep_ == Keep::elements && type == Json::value_t::array) streaming_ = true;
    open_.push_back(place(type));
    return true;
  }

  bool close() {
    count_();
    Json* done = open_.back();
    open_.pop_back();
    if (done == &element_) hand_element();
    return true;
  }

  void hand_element() {
    (*element_fn_)(element_);
    element_ = Json();
  }

  const JsonLimits& limits_;
  const Keep keep_;
  const JsonElement* element_fn_;
  Count& count_;
  Json root_;
  Json element_;             // the top array's element being read, when they are handed out
  bool streaming_ = false;   // the top value is an array whose elements are handed out
  std::vector<Json*> open_;  // the arrays and objects open, null where not kept
  Json* member_ = nullptr;   // where the value of the key just read goes; null when not kept
  // A set, not a list: an object of many members must not cost a search of all earlier keys each.
  std::set<std::string, std::less<>> keys_;
  std::string error_;
};

// The pieces as one run of characters, for the library's reader: an input iterator that reads
// on into the next piece when one is used up.
class PieceCursor {
 public:
  explicit PieceCursor(const JsonPieces& pieces) : pieces_(pieces) {}

  bool at_end() {
    while (p_ == end_ && !done_) {
      const std::string_view piece = pieces_();
      if (piece.empty()) {
        done_ = true;
      } else {
        p_ = piece.data();
        end_ = p_ + piece.size();
      }
    }
    return p_ == end_;
  }
  const char& get() const { return *p_; }
  void advance() { ++p_; }

 private:
  const JsonPieces& pieces_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool done_ = false;
};

struct PieceIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceCursor* cursor = nullptr;  // null for the end

  reference operator*() const { return cursor->get(); }
  PieceIterator& operator++() {
    cursor->advance();
    return *this;
  }
  bool operator==(const PieceIterator& other) const {
    return (cursor == nullptr || cursor->at_end()) == (other.cursor == nullptr || other.cursor->at_end());
  }
};

// A pointer into the text that counts the bytes the library reads through it.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  Steps* steps = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    (*steps)();
    return *this;
  }
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

template <class Iterator, class Count>
Result<Json> run(Iterator first, Iterator last, const JsonLimits& limits, Keep keep,
                 const JsonElement* element, Count& count) {
  Reader<Count> reader(limits, keep, element, count);
  try {
    if (!Json::sax_parse(std::move(first), std::move(last), &reader)) return fail(std::move(reader.error()));
  } catch (const std::exception& e) {
    // Only what the caller's element handler or the memory may throw.
    return fail(e.what());
  }
  return std::move(reader.root());
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonLimits& limits) {
  NoSteps none;
  return run(text.data(), text.data() + text.size(), limits, Keep::whole, nullptr, none);
}

Status check_json(const JsonPieces& pieces, const JsonLimits& limits) {
  NoSteps none;
  PieceCursor cursor(pieces);
  if (auto r = run(PieceIterator{&cursor}, PieceIterator{}, limits, Keep::nothing, nullptr, none); !r)
    return fail(std::move(r.error()));
  return {};
}

Result<Json> parse_json_elements(const JsonPieces& pieces, const JsonLimits& limits,
                                 const JsonElement& element) {
  NoSteps none;
  PieceCursor cursor(pieces);
  return run(PieceIterator{&cursor}, PieceIterator{}, limits, Keep::elements, &element, none);
}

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
  NoSteps none;
  Reader<NoSteps> reader(limits, Keep::elements, &element, none);
  QuickCheck<Reader<NoSteps>> read(limits.max_depth, reader);
  try {
    bool sure = true;
    for (std::string_view piece = pieces(); sure && !piece.empty(); piece = pieces()) sure = read.feed(piece);
    if (!sure || !read.finish())
      return fail(reader.error().empty() ? std::string(kNotSureJson) : reader.error());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(reader.root());
}

std::uint64_t TEST_parse_json_steps(std::string_view text, const JsonLimits& limits) {
  Steps steps;
  (void)run(CountingIterator{text.data(), &steps}, CountingIterator{text.data() + text.size(), &steps},
            limits, Keep::whole, nullptr, steps);
  return steps.n;
}

namespace {

// ---- the value as written ----

// Hands the reader one byte at a time and counts them, so every event knows where it stands.
class PlaceIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PlaceIterator() = default;
  PlaceIterator(const char* p, std::size_t* counter) : p_(p), counter_(counter) {}
  reference operator*() const { return *p_; }
  PlaceIterator& operator++() {
    ++p_;
    if (counter_ != nullptr) ++*counter_;
    return *this;
  }
  PlaceIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const PlaceIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* counter_ = nullptr;
};

class NodeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  NodeBuilder(std::string_view text, const std::size_t* consumed, int max_depth)
      : text_(text), consumed_(consumed), max_depth_(max_depth) {}

  bool null() {
    JsonNode n;
    n.kind = JsonKind::Null;
    return add(std::move(n));
  }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonKind::Bool;
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n;
    n.kind = JsonKind::Int;
    n.pos = number_end();
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonKind::Uint;
    n.pos = number_end();
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& lexeme) {
    JsonNode n;
    n.kind = JsonKind::Float;
    n.pos = number_end();
    n.d = v;
    n.s = lexeme;
    return add(std::move(n));
  }
  bool string(string_t& v) {
    JsonNode n;
    n.kind = JsonKind::String;
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return false; }  // never produced by the JSON text reader
  bool start_object(std::size_t) { return open(JsonKind::Object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    pending_key_pos_ = *consumed_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonKind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = JsonFault{reader_text(ex.what()), position};
    return false;
  }

  JsonNode root;
  bool done = false;                       // the top-level value is complete
  std::optional<JsonFault> own_error;      // refused by this builder (depth)
  std::optional<JsonFault> syntax_error_;  // reported by the reader

 private:
  // The reader's message without its exception tag and its own position (ours is appended later).
  static std::string reader_text(std::string_view what) {
    if (auto c = what.find("column "); c != std::string_view::npos) {
      if (auto colon = what.find(": ", c); colon != std::string_view::npos)
        return std::string(what.substr(colon + 2));
    }
    return std::string(what);
  }

  // The reader has to see the byte after a number to know it ended; the number ends before it.
  std::size_t number_end() const {
    std::size_t p = *consumed_;
    if (p > 0 && p <= text_.size() &&
        std::string_view("0123456789+-.eE").find(text_[p - 1]) == std::string_view::npos)
      --p;
    return p;
  }

  bool add(JsonNode n) {
    if (n.pos == kNoTextPos) n.pos = *consumed_;
    if (stack_.empty()) {
      root = std::move(n);
      done = true;
      return true;
    }
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonKind::Object) {
      parent->keys.push_back(std::move(pending_key_));
      parent->key_pos.push_back(pending_key_pos_);
    }
    parent->items.push_back(std::move(n));
    return true;
  }

  bool open(JsonKind kind) {
    if (static_cast<long long>(stack_.size()) >= max_depth_) {
      own_error = JsonFault{std::string(kErrTooDeep), *consumed_};
      return false;
    }
    JsonNode n;
    n.kind = kind;
    n.pos = *consumed_;
    if (stack_.empty()) {
      root = std::move(n);
      stack_.push_back(&root);
      return true;
    }
    // The parent's vectors do not grow while this child is open, so the pointer stays valid.
    JsonNode* parent = stack_.back();
    if (parent->kind == JsonKind::Object) {
      parent->keys.push_back(std::move(pending_key_));
      parent->key_pos.push_back(pending_key_pos_);
    }
    parent->items.push_back(std::move(n));
    stack_.push_back(&parent->items.back());
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  int max_depth_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::size_t pending_key_pos_ = 0;
};

}  // namespace

std::expected<JsonNode, JsonFault> parse_json_node(std::string_view text, int max_depth) {
  // The library would silently skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(JsonFault{"expected value", 1});
  std::size_t consumed = 0;
  NodeBuilder builder(text, &consumed, max_depth);
  PlaceIterator first(text.data(), &consumed);
  PlaceIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonFault{ex.what(), consumed});
  }
  if (ok) return std::move(builder.root);
  if (builder.own_error) return std::unexpected(std::move(*builder.own_error));
  if (builder.syntax_error_) {
    JsonFault e = std::move(*builder.syntax_error_);
    if (builder.done) e.text = kErrTrailing;
    return std::unexpected(std::move(e));
  }
  return std::unexpected(JsonFault{"invalid JSON", consumed});
}

namespace {

// The library's writer, byte for byte, without its cost: it writes through an output adapter one
// call per character and escapes strings a character at a time, which made writing the log
// state's document of many files a tenth of the whole read. This walk appends to one string,
// copies plain strings whole and writes integers at once. The values it does not write itself
// (floating-point numbers, binary values, discarded values) it has the library write, one value
// at a time, so their form stays the library's own.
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
      case J::value_t::binary:
        return binary(v, indent);
      default:  // floating-point and discarded values
        out_ += v.dump(-1, ' ', false, J::error_handler_t::replace);
        return;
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

  // The library's pretty form of a binary value starts at no indent; its lines (it holds no
  // strings, so every line break is one) are moved to this value's indent.
  void binary(const J& v, std::size_t indent) {
    const std::string text =
        v.dump(pretty_ ? static_cast<int>(kStep) : -1, ' ', false, J::error_handler_t::replace);
    for (const char c : text) {
      out_ += c;
      if (c == '\n') out_.append(indent, ' ');
    }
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
