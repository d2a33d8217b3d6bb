// The tree of a value as written: the library's reader, fed one byte at a time so that every
// event knows how far the text has been read.
#include "common/json_tree.h"

#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/json_read.h"

namespace mirvek {

namespace {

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
    // The reader's message without its tag and its own position: ours is appended later.
    syntax_error_ = JsonFault{std::string(json_parse_message(ex.what())), position};
    return false;
  }

  JsonNode root;
  bool done = false;                       // the top-level value is complete
  std::optional<JsonFault> own_error;      // refused by this builder (depth)
  std::optional<JsonFault> syntax_error_;  // reported by the reader

 private:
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

}  // namespace mirvek
