// Reading the configuration records back from JSON text or from a parsed value.
//
// Text goes through nlohmann's SAX reader into a small tree that, unlike a parsed value, keeps
// repeated keys, how each number was written and where each token ended, so duplicates, fractions,
// exponents and positions can be reported. A parsed value is converted into the same tree, so one
// set of rules serves both.
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/record_decode.h"
#include "config/config.h"
#include "config/fields.h"

namespace mirvek::config {
namespace {

constexpr std::size_t kNoPos = kNoTextPos;

struct Node {
  using Kind = JsonKind;
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;  // string value, or the lexeme of a Float when known
  std::vector<std::pair<std::string, Node>> members;
  std::vector<std::size_t> key_pos;
  std::vector<Node> items;
  std::size_t pos = kNoPos;  // bytes read when the token was complete; kNoPos for a parsed value
};

using Error = DecodeError;
using Outcome = DecodeOutcome;

// ---- Text to tree ----

// Hands the reader one byte at a time and counts them, so every event knows where it stands.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* counter) : p_(p), counter_(counter) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (counter_ != nullptr) ++*counter_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* counter_ = nullptr;
};

class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  TreeBuilder(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

  bool null() {
    Node n;
    n.kind = Node::Kind::Null;
    return add(std::move(n));
  }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    Node n;
    n.kind = Node::Kind::Int;
    n.pos = number_end();
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    Node n;
    n.kind = Node::Kind::Uint;
    n.pos = number_end();
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& lexeme) {
    Node n;
    n.kind = Node::Kind::Float;
    n.pos = number_end();
    n.d = v;
    n.s = lexeme;
    return add(std::move(n));
  }
  bool string(string_t& v) {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) { return false; }  // never produced by the JSON text reader
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    pending_key_pos_ = *consumed_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = Error{reader_text(ex.what()), position};
    return false;
  }

  Node root;
  bool done = false;                   // the top-level value is complete
  std::optional<Error> own_error;      // refused by this builder (depth)
  std::optional<Error> syntax_error_;  // reported by the reader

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

  bool add(Node n) {
    if (n.pos == kNoPos) n.pos = *consumed_;
    if (stack_.empty()) {
      root = std::move(n);
      done = true;
      return true;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Object) {
      parent->members.emplace_back(std::move(pending_key_), std::move(n));
      parent->key_pos.push_back(pending_key_pos_);
    } else {
      parent->items.push_back(std::move(n));
    }
    return true;
  }

  bool open(Node::Kind kind) {
    if (stack_.size() >= kConfigJsonDepth) {
      own_error = Error{std::string(kErrTooDeep), *consumed_};
      return false;
    }
    Node n;
    n.kind = kind;
    n.pos = *consumed_;
    if (stack_.empty()) {
      root = std::move(n);
      stack_.push_back(&root);
      return true;
    }
    // The parent's vectors do not grow while this child is open, so the pointer stays valid.
    Node* parent = stack_.back();
    Node* child;
    if (parent->kind == Node::Kind::Object) {
      parent->members.emplace_back(std::move(pending_key_), std::move(n));
      parent->key_pos.push_back(pending_key_pos_);
      child = &parent->members.back().second;
    } else {
      parent->items.push_back(std::move(n));
      child = &parent->items.back();
    }
    stack_.push_back(child);
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::size_t pending_key_pos_ = 0;
};

std::string with_position(std::string_view text, const Error& e) {
  if (e.pos == kNoPos) return e.text;
  const std::size_t p = std::min(e.pos, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < p; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.text, line, p - line_start);
}

Result<Node> tree_from_text(std::string_view text) {
  // The reader would silently skip a byte-order mark; config.json must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(with_position(text, Error{"expected value", 1}));
  std::size_t consumed = 0;
  TreeBuilder builder(text, &consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return fail(with_position(text, Error{ex.what(), consumed}));
  }
  if (ok) return std::move(builder.root);
  if (builder.own_error) return fail(with_position(text, *builder.own_error));
  if (builder.syntax_error_) {
    Error e = *builder.syntax_error_;
    if (builder.done) e.text = kErrTrailing;
    return fail(with_position(text, e));
  }
  return fail(with_position(text, Error{"invalid JSON", consumed}));
}

// ---- Parsed value to tree ----

Outcome tree_from_value(const Json& v, Node& out, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.kind = Node::Kind::Null;
      return std::nullopt;
    case Json::value_t::boolean:
      out.kind = Node::Kind::Bool;
      out.b = v.get<bool>();
      return std::nullopt;
    case Json::value_t::number_integer:
      out.kind = Node::Kind::Int;
      out.i = v.get<std::int64_t>();
      return std::nullopt;
    case Json::value_t::number_unsigned:
      out.kind = Node::Kind::Uint;
      out.u = v.get<std::uint64_t>();
      return std::nullopt;
    case Json::value_t::number_float:
      out.kind = Node::Kind::Float;
      out.d = v.get<double>();
      return std::nullopt;
    case Json::value_t::string:
      out.kind = Node::Kind::String;
      out.s = v.get_ref<const std::string&>();
      return std::nullopt;
    case Json::value_t::binary:
      return Error{"invalid type: byte array"};
    case Json::value_t::object:
    case Json::value_t::array:
      break;
  }
  if (depth >= kConfigJsonDepth) return Error{std::string(kErrTooDeep)};
  if (v.is_object()) {
    out.kind = Node::Kind::Object;
    out.members.reserve(v.size());
    for (const auto& [k, child] : v.items()) {
      out.members.emplace_back(k, Node{});
      out.key_pos.push_back(kNoPos);
      if (auto e = tree_from_value(child, out.members.back().second, depth + 1)) return e;
    }
  } else {
    out.kind = Node::Kind::Array;
    out.items.reserve(v.size());
    for (const auto& child : v) {
      out.items.emplace_back();
      if (auto e = tree_from_value(child, out.items.back(), depth + 1)) return e;
    }
  }
  return std::nullopt;
}

// ---- Tree to records ----

// The tree as the record decoder reads it.
class NodeView {
 public:
  explicit NodeView(const Node& n) : n_(&n) {}
  JsonKind kind() const { return n_->kind; }
  bool boolean() const { return n_->b; }
  std::int64_t integer() const { return n_->i; }
  std::uint64_t uinteger() const { return n_->u; }
  double real() const { return n_->d; }
  std::string_view lexeme() const { return n_->s; }
  const std::string& text() const { return n_->s; }
  std::size_t pos() const { return n_->pos; }
  std::size_t size() const { return n_->kind == JsonKind::Object ? n_->members.size() : n_->items.size(); }
  NodeView item(std::size_t i) const { return NodeView(n_->items[i]); }
  template <class F>
  Outcome for_each_member(F&& f) const {
    for (std::size_t m = 0; m < n_->members.size(); ++m) {
      if (Outcome e =
              f(std::string_view(n_->members[m].first), NodeView(n_->members[m].second), n_->key_pos[m]))
        return e;
    }
    return std::nullopt;
  }

 private:
  const Node* n_;
};

// Configuration records take their defaults for the fields left out.
constexpr DecodeRules kConfigRules{};

template <class R>
Outcome decode(const Node& n, R& out) {
  return decode_record(NodeView(n), out, kConfigRules);
}

template <class R>
Result<R> record_from_text(std::string_view text) {
  auto tree = tree_from_text(text);
  if (!tree) return fail(std::move(tree.error()));
  R rec{};
  if (auto e = decode(*tree, rec)) return fail(with_position(text, *e));
  return rec;
}

template <class R>
Result<R> record_from_value(const Json& value) {
  Node tree;
  if (auto e = tree_from_value(value, tree, 0)) return fail(std::move(e->text));
  R rec{};
  if (auto e = decode(tree, rec)) return fail(std::move(e->text));
  return rec;
}

template <class R>
Result<R> record_from_kind(const Json& value, Json::value_t kind) {
  if (value.type() != kind) {
    Node shape;
    if (value.is_object()) {
      shape.kind = Node::Kind::Object;
    } else if (value.is_array()) {
      shape.kind = Node::Kind::Array;
    } else if (auto e = tree_from_value(value, shape, 0)) {
      return fail(std::move(e->text));
    }
    return fail(fmt::format(fmt::runtime(kErrInvalidType), describe_found(NodeView(shape)),
                            fmt::format("struct {}", RecordDescription<R>::name)));
  }
  return record_from_value<R>(value);
}

}  // namespace

Result<Config> config_from_bytes(std::string_view bytes) { return record_from_text<Config>(bytes); }
Result<Config> config_from_text(std::string_view text) { return record_from_text<Config>(text); }
Result<Config> config_from_value(const Json& value) { return record_from_value<Config>(value); }
Result<LogsConfig> logs_config_from_value(const Json& value) { return record_from_value<LogsConfig>(value); }
Result<LogsConfig> logs_config_from_text(std::string_view text) { return record_from_text<LogsConfig>(text); }

Result<Config> config_visit_map(const Json& object) {
  return record_from_kind<Config>(object, Json::value_t::object);
}
Result<Config> config_visit_seq(const Json& array) {
  return record_from_kind<Config>(array, Json::value_t::array);
}
Result<LogsConfig> logs_config_visit_map(const Json& object) {
  return record_from_kind<LogsConfig>(object, Json::value_t::object);
}
Result<LogsConfig> logs_config_visit_seq(const Json& array) {
  return record_from_kind<LogsConfig>(array, Json::value_t::array);
}

}  // namespace mirvek::config
