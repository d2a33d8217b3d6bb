#pragma once
// The one strict decoder of described records (common/record.h); its texts are in json_errors.h.
//
// It reads through a view of a JSON value, so the same rules serve a parsed Json value and a tree
// that also knows where each token ended, how a number was written and which keys came twice.
// A view V provides: kind(), boolean(), integer(), uinteger(), real(), lexeme() (the text of a
// floating-point number when known, else empty), text(), pos() (kNoTextPos when unknown), size(),
// item(i), for_each_member(f) with f(key, value view, key position) returning
// std::optional<DecodeError> (the first error stops the walk), and to_json().
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_errors.h"
#include "common/record.h"

namespace mirvek {

using DecodeError = JsonFault;                     // pos: kNoTextPos when unknown
using DecodeOutcome = std::optional<DecodeError>;  // nothing: success

// How a record's fields may be left out, and how an error names its field.
struct DecodeRules {
  // Every field but the optional ones must be given, and an array holds exactly one element per
  // field. Otherwise a field left out keeps its default.
  bool all_fields_required = false;
  // Type and value errors end with " (field `key`)".
  bool name_the_field = false;
  // An object's fields are taken in the record's order, not the text's: the first field missing or
  // wrong in that order is the one an error names.
  bool in_field_order = false;
  const DecodeTexts* texts = &kRecordTexts;
};

// A record's payload: every field but the optional ones, a type error naming its field.
inline constexpr DecodeRules kPayloadRules{.all_fields_required = true, .name_the_field = true};

// A server's answer: every field given, looked for in the record's order.
inline constexpr DecodeRules kAnswerRules{
    .all_fields_required = true, .in_field_order = true, .texts = &kAnswerTexts};

// The error paths are kept out of line and cold: a caller that inlines the decoder's walk for
// speed (the queue's ingest body) would otherwise pull the writing of every error text in with it,
// which costs minutes of compile time and nothing at run time. An error text, filled in:
template <class... A>
[[gnu::noinline, gnu::cold]] std::string decode_text(std::string_view pattern, const A&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

// What a value was found to be, as every decoding error says it.
template <class V>
[[gnu::noinline, gnu::cold]] std::string describe_found(const V& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return fmt::format("boolean `{}`", v.boolean());
    case JsonKind::Int:
      return decode_text("integer `{}`", v.integer());
    case JsonKind::Uint:
      return decode_text("integer `{}`", v.uinteger());
    case JsonKind::Float:
      return fmt::format("floating point `{}`",
                         v.lexeme().empty() ? fmt::format("{}", v.real()) : v.lexeme());
    case JsonKind::String:
      return fmt::format("string {}", dump_compact(Json(v.text())));
    case JsonKind::Object:
      return "map";
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Other:
      break;
  }
  return "value";
}

// What kind of value was found, in the words of a command's argument errors ("found an integer").
constexpr std::string_view kind_found(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "a boolean";
    case JsonKind::Int:
    case JsonKind::Uint:
      return "an integer";
    case JsonKind::Float:
      return "a number with a fraction or exponent";
    case JsonKind::String:
      return "a string";
    case JsonKind::Array:
      return "an array";
    case JsonKind::Object:
      return "an object";
    case JsonKind::Other:
      break;
  }
  return "an unsupported value";
}

namespace record_detail {

// A target that takes nothing: the value is checked as a member of type M would take it.
template <class M>
struct Discard {};
template <class T>
struct Target {
  using Member = T;
  static constexpr bool kKeeps = true;
};
template <class M>
struct Target<Discard<M>> {
  using Member = M;
  static constexpr bool kKeeps = false;
};

// The JSON type of a value, as the JSON library names it.
constexpr std::string_view json_type_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Int:
    case JsonKind::Uint:
    case JsonKind::Float:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
    case JsonKind::Other:
      break;
  }
  return "binary";
}

// One of the texts about a value, filled in.
template <class V>
[[gnu::noinline, gnu::cold]] DecodeError fault(const V& v, std::string_view text, std::string_view found,
                                               std::string_view expected, std::string_view field) {
  std::string json_text;
  if constexpr (requires { v.to_json(); }) {
    if (text.find("{4}") != std::string_view::npos) json_text = dump_compact(v.to_json());
  }
  return DecodeError{decode_text(text, found, expected, field, json_type_name(v.kind()), json_text), v.pos()};
}

template <class V>
DecodeError invalid_type(const V& v, std::string_view expected, std::string_view field,
                         const DecodeRules& rules) {
  return fault(v, rules.texts->wrong_type, describe_found(v), expected, field);
}
template <class V>
DecodeError invalid_value(const V& v, std::string_view found, std::string_view expected,
                          std::string_view field, const DecodeRules& rules) {
  return fault(v, rules.texts->wrong_value, found, expected, field);
}

template <class U>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<U, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<U, std::uint32_t>) return "u32";
  return "u64";
}

template <class V, class T>
DecodeOutcome decode_value(const V& v, T& out, std::string_view field, const DecodeRules& rules);

// The fields of an object, found by key. Each field's value goes to `take` at once, or, in the
// record's order, once every key is known. A key given twice or a required field left out fails.
template <class V, class R, class Take>
DecodeOutcome decode_object(const V& v, R& rec, const DecodeRules& rules, Take& take) {
  constexpr std::size_t n = kFieldCount<R>;
  using Item = decltype(v.item(0));
  std::array<bool, n> filled{};
  std::array<std::optional<Item>, n> found;  // in the record's order: found first, decoded after
  const DecodeOutcome err =
      v.for_each_member([&](std::string_view key, const auto& value, std::size_t key_pos) -> DecodeOutcome {
        DecodeOutcome e;
        std::size_t index = 0;
        for_each_field(rec, [&](std::string_view name, auto& member) {
          if (name == key && !e) {
            if (filled[index]) {
              e = DecodeError{decode_text(kErrDuplicateField, name), key_pos};
            } else {
              filled[index] = true;
              if (rules.in_field_order) {
                found[index].emplace(value);
              } else {
                e = take(value, member, name, index);
              }
            }
          }
          ++index;
        });
        return e;
      });
  if (err) return err;
  DecodeOutcome missing;
  std::size_t index = 0;
  for_each_field(rec, [&]<class M>(std::string_view name, M& member) {
    if (missing) return;
    if (!filled[index]) {
      if (rules.all_fields_required && !IsOptional<M>::value)
        missing = DecodeError{decode_text(kErrMissingField, name)};
    } else if (rules.in_field_order) {
      missing = take(*found[index], member, name, index);
    }
    ++index;
  });
  return missing;
}

// The fields of an array, one element each in the record's order; more elements than fields
// fail, and fewer when every field is required.
template <class V, class R, class Take>
DecodeOutcome decode_array(const V& v, R& rec, const DecodeRules& rules, Take& take) {
  using Description = RecordDescription<R>;
  constexpr std::size_t n = kFieldCount<R>;
  const std::size_t size = v.size();
  if (size > n) {
    const auto extra = v.item(n);
    if (extra.pos() != kNoTextPos) return DecodeError{std::string(kErrTrailing), extra.pos()};
    return DecodeError{decode_text(rules.texts->too_many, size, Description::name, n)};
  }
  if (size < n && rules.all_fields_required)
    return DecodeError{decode_text(rules.texts->too_few, size, Description::name, n)};
  DecodeOutcome e;
  std::size_t index = 0;
  for_each_field(rec, [&](std::string_view name, auto& member) {
    if (index < size && !e) e = take(v.item(index), member, name, index);
    ++index;
  });
  return e;
}

// Decodes `v` into `out`; or, when checking, only finds whether it would decode (with the same
// error), leaving the view of each field's value in `values` (when given) and `out` as it was.
template <bool kCheck, class V, DescribedRecord R>
DecodeOutcome decode_fields(const V& v, R& out, const DecodeRules& rules,
                            std::optional<decltype(v.item(0))>* values = nullptr) {
  auto of_field = [&](DecodeOutcome e, std::string_view key) {
    if (e && rules.name_the_field) e->text = decode_text(kErrOfField, e->text, key);
    return e;
  };
  // One field's value: decoded into its member, or checked.
  auto take = [&]<class M>(const auto& value, M& member, std::string_view name, std::size_t index) {
    if constexpr (kCheck) {
      if (values != nullptr) values[index].emplace(value);
      Discard<M> nothing;
      return of_field(record_detail::decode_value(value, nothing, name, rules), name);
    } else {
      return of_field(record_detail::decode_value(value, member, name, rules), name);
    }
  };
  // A decode starts from the defaults and the fields given overwrite theirs; a check writes
  // nothing, so it walks the fields of `out` itself.
  auto start = [&]() -> decltype(auto) {
    if constexpr (kCheck) {
      return (out);
    } else {
      return R{};
    }
  };
  decltype(auto) rec = start();
  DecodeOutcome e;
  if (v.kind() == JsonKind::Object) {
    e = decode_object(v, rec, rules, take);
  } else if (v.kind() == JsonKind::Array) {
    e = decode_array(v, rec, rules, take);
  } else {
    return fault(v, rules.texts->not_a_record, describe_found(v),
                 fmt::format("struct {}", RecordDescription<R>::name), {});
  }
  if (e) return e;
  if constexpr (!kCheck) out = std::move(rec);
  return std::nullopt;
}

template <class V, class T>
DecodeOutcome decode_value(const V& v, T& out, std::string_view field, const DecodeRules& rules) {
  using M = typename Target<T>::Member;
  constexpr bool keep = Target<T>::kKeeps;
  if constexpr (DescribedRecord<M>) {
    if constexpr (keep) {
      return record_detail::decode_fields<false>(v, out, rules);
    } else {
      M scratch{};
      return record_detail::decode_fields<true>(v, scratch, rules);
    }
  } else if constexpr (kHoldsAnyJson<M> || std::is_same_v<M, Json>) {
    if constexpr (keep) out = M(v.to_json());
  } else if constexpr (std::is_same_v<M, bool>) {
    if (v.kind() != JsonKind::Bool) return invalid_type(v, "a boolean", field, rules);
    if constexpr (keep) out = v.boolean();
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    if (v.kind() == JsonKind::Null) {
      if constexpr (keep) out.reset();
    } else if (v.kind() == JsonKind::String) {
      if constexpr (keep) out = v.text();
    } else {
      return invalid_type(v, "a string or null", field, rules);
    }
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    if (v.kind() == JsonKind::Int) {
      if constexpr (keep) out = v.integer();
    } else if (v.kind() == JsonKind::Uint &&
               v.uinteger() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if constexpr (keep) out = static_cast<std::int64_t>(v.uinteger());
    } else if (v.kind() == JsonKind::Uint) {
      return invalid_value(v, describe_found(v), "i64", field, rules);
    } else {
      return invalid_type(v, "i64", field, rules);
    }
  } else if constexpr (kIsUnsigned<M>) {
    constexpr auto name = unsigned_name<M>();
    const std::string_view any_fault = rules.texts->wrong_unsigned;
    auto wrong_value = [&](std::string_view found) {
      return any_fault.empty() ? invalid_value(v, found, name, field, rules)
                               : fault(v, any_fault, found, name, field);
    };
    std::uint64_t u = 0;
    if (v.kind() == JsonKind::Uint) {
      u = v.uinteger();
    } else if (v.kind() == JsonKind::Int) {
      if (v.integer() < 0) return wrong_value(describe_found(v));
      u = static_cast<std::uint64_t>(v.integer());
    } else if (v.kind() == JsonKind::Float && !v.lexeme().empty() &&
               v.lexeme().find_first_of(".eE") == std::string_view::npos) {
      // Digits alone that the reader could not hold in 64 bits.
      return wrong_value(decode_text("integer `{}`", v.lexeme()));
    } else {
      return any_fault.empty() ? invalid_type(v, name, field, rules)
                               : fault(v, any_fault, describe_found(v), name, field);
    }
    if (u > std::numeric_limits<M>::max()) return wrong_value(decode_text("integer `{}`", u));
    if constexpr (keep) out = static_cast<M>(u);
  } else {
    static_assert(kIsText<M>, "no decoder for this member type");
    if (v.kind() != JsonKind::String) return invalid_type(v, "a string", field, rules);
    if constexpr (keep) out = v.text();
  }
  return std::nullopt;
}

}  // namespace record_detail

template <DescribedRecord R, class V>
DecodeOutcome decode_record(const V& v, R& out, const DecodeRules& rules) {
  return record_detail::decode_fields<false>(v, out, rules);
}

// Whether `v` decodes as R, with decode_record's answer and error, building nothing: the view of
// each field's value is left in `values`, in declaration order (empty for a field left out).
template <DescribedRecord R, class V>
DecodeOutcome check_record(const V& v, const DecodeRules& rules,
                           std::array<std::optional<V>, kFieldCount<R>>& values) {
  R scratch{};
  return record_detail::decode_fields<true>(v, scratch, rules, values.data());
}

// A view of a parsed Json value.
class JsonView {
 public:
  explicit JsonView(const Json& v) : v_(&v) {}
  JsonKind kind() const {
    switch (v_->type()) {
      case Json::value_t::null:
        return JsonKind::Null;
      case Json::value_t::boolean:
        return JsonKind::Bool;
      case Json::value_t::number_integer:
        return JsonKind::Int;
      case Json::value_t::number_unsigned:
        return JsonKind::Uint;
      case Json::value_t::number_float:
        return JsonKind::Float;
      case Json::value_t::string:
        return JsonKind::String;
      case Json::value_t::object:
        return JsonKind::Object;
      case Json::value_t::array:
        return JsonKind::Array;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    return JsonKind::Other;
  }
  bool boolean() const { return v_->get<bool>(); }
  std::int64_t integer() const { return v_->get<std::int64_t>(); }
  std::uint64_t uinteger() const { return v_->get<std::uint64_t>(); }
  double real() const { return v_->get<double>(); }
  std::string_view lexeme() const { return {}; }
  const std::string& text() const { return v_->get_ref<const std::string&>(); }
  std::size_t pos() const { return kNoTextPos; }
  std::size_t size() const { return v_->size(); }
  JsonView item(std::size_t i) const { return JsonView((*v_)[i]); }
  template <class F>
  DecodeOutcome for_each_member(F&& f) const {
    for (auto it = v_->begin(); it != v_->end(); ++it) {
      if (DecodeOutcome e = f(std::string_view(it.key()), JsonView(it.value()), kNoTextPos)) return e;
    }
    return std::nullopt;
  }
  const Json& to_json() const { return *v_; }

 private:
  const Json* v_;
};

// A view of a value as written (parse_json_node), which knows where each token ended, how a
// floating-point number was written and which keys came twice.
class JsonNodeView {
 public:
  explicit JsonNodeView(const JsonNode& n) : n_(&n) {}
  JsonKind kind() const { return n_->kind; }
  bool boolean() const { return n_->b; }
  std::int64_t integer() const { return n_->i; }
  std::uint64_t uinteger() const { return n_->u; }
  double real() const { return n_->d; }
  std::string_view lexeme() const { return n_->s; }
  const std::string& text() const { return n_->s; }
  std::size_t pos() const { return n_->pos; }
  std::size_t size() const { return n_->items.size(); }
  JsonNodeView item(std::size_t i) const { return JsonNodeView(n_->items[i]); }
  template <class F>
  DecodeOutcome for_each_member(F&& f) const {
    for (std::size_t m = 0; m < n_->keys.size(); ++m) {
      if (DecodeOutcome e = f(std::string_view(n_->keys[m]), JsonNodeView(n_->items[m]), n_->key_pos[m]))
        return e;
    }
    return std::nullopt;
  }

 private:
  const JsonNode* n_;
};

}  // namespace mirvek
