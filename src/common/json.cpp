#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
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

// Counts every step, for parse_json_steps.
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

std::uint64_t parse_json_steps(std::string_view text, const JsonLimits& limits) {
  Steps steps;
  (void)run(CountingIterator{text.data(), &steps}, CountingIterator{text.data() + text.size(), &steps},
            limits, Keep::whole, nullptr, steps);
  return steps.n;
}

std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OrderedJson& v) {
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OrderedJson& v) {
  return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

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
    out += dump_compact(Json(std::string(s)));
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
