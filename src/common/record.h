#pragma once
// A record's one description: its fields in declaration order, each a JSON key and the member it
// names; the member's type gives the field's kind. The writers (key-sorted value, compact and
// pretty text in declaration order, compact text in key order) and the strict decoder all walk
// that description, so a field cannot be written by one form and forgotten by another.
//
// A record type describes itself with a specialisation:
//   template <> struct RecordDescription<Point> {
//     static constexpr std::string_view name = "Point";
//     static constexpr std::tuple fields{field("x", &Point::x), field("y", &Point::y)};
//   };
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/inline_text.h"
#include "common/json.h"

namespace mirvek {

template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M R::*member;
};
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class R>
struct RecordDescription;

template <class R>
concept DescribedRecord = requires {
  RecordDescription<std::remove_cv_t<R>>::fields;
};

template <DescribedRecord R>
inline constexpr std::size_t kFieldCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordDescription<std::remove_cv_t<R>>::fields)>>;

// A member type that holds any JSON value as it came (a record's "raw" source); it provides
// `Json to_json() const`, `void append_compact(std::string&) const` and a constructor from Json.
template <class T>
inline constexpr bool kHoldsAnyJson = false;

// The keys in declaration order.
template <DescribedRecord R>
constexpr std::array<std::string_view, kFieldCount<R>> field_keys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, kFieldCount<R>>{f.key...}; },
                    RecordDescription<std::remove_cv_t<R>>::fields);
}

// The field positions in ascending byte order of their keys (how the value form orders them).
template <DescribedRecord R>
constexpr std::array<std::size_t, kFieldCount<R>> key_order() {
  constexpr auto keys = field_keys<R>();
  std::array<std::size_t, kFieldCount<R>> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

// Calls f(key, member) for every field in declaration order.
template <class R, class F>
requires DescribedRecord<R>
constexpr void for_each_field(R& r, F&& f) {
  std::apply([&](const auto&... d) { (f(d.key, r.*(d.member)), ...); },
             RecordDescription<std::remove_cv_t<R>>::fields);
}

// ---- JSON text pieces shared by every compact writer ----

inline void append_json_int(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void append_json_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace record_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_convertible_v<const T&, std::string_view>;

template <class T>
inline constexpr bool kIsUnsigned = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <class T>
inline constexpr bool kIsSigned = std::is_signed_v<T>&& std::is_integral_v<T>;

// `"key":` preceded by the separator, made once per field at compile time.
struct KeyPrefix {
  char text[64]{};
  std::size_t size = 0;
};
constexpr KeyPrefix key_prefix(std::string_view key, char separator) {
  KeyPrefix p;
  p.text[p.size++] = separator;
  p.text[p.size++] = '"';
  for (char c : key) p.text[p.size++] = c;
  p.text[p.size++] = '"';
  p.text[p.size++] = ':';
  return p;
}

template <class T>
Json value_of(const T& v);

template <class T>
void append_compact_value(std::string& out, const T& v);

template <bool Sorted, DescribedRecord R, std::size_t... I>
void append_fields(std::string& out, const R& r, std::index_sequence<I...>) {
  constexpr auto& fields = RecordDescription<R>::fields;
  constexpr auto order = key_order<R>();
  auto one = [&]<std::size_t Pos, std::size_t F>() {
    static constexpr KeyPrefix prefix = key_prefix(std::get<F>(fields).key, Pos == 0 ? '{' : ',');
    out.append(prefix.text, prefix.size);
    append_compact_value(out, r.*(std::get<F>(fields).member));
  };
  if constexpr (Sorted) {
    (one.template operator()<I, order[I]>(), ...);
  } else {
    (one.template operator()<I, I>(), ...);
  }
}

template <class T>
void append_compact_value(std::string& out, const T& v) {
  if constexpr (DescribedRecord<T>) {
    append_fields<false>(out, v, std::make_index_sequence<kFieldCount<T>>{});
    out += '}';
  } else if constexpr (kHoldsAnyJson<T>) {
    v.append_compact(out);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      append_compact_value(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      append_compact_value(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (kIsUnsigned<T>) {
    append_json_uint(out, v);
  } else if constexpr (kIsSigned<T>) {
    append_json_int(out, v);
  } else {
    static_assert(kIsText<T>, "no JSON form for this member type");
    append_json_string(out, std::string_view(v));
  }
}

template <class T>
Json value_of(const T& v) {
  if constexpr (DescribedRecord<T>) {
    Json obj = Json::object();
    for_each_field(v, [&](std::string_view key, const auto& m) { obj[std::string(key)] = value_of(m); });
    return obj;
  } else if constexpr (kHoldsAnyJson<T>) {
    return v.to_json();
  } else if constexpr (IsOptional<T>::value) {
    return v ? value_of(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json list = Json::array();
    for (const auto& item : v) list.push_back(value_of(item));
    return list;
  } else if constexpr (kIsUnsigned<T>) {
    return Json(static_cast<std::uint64_t>(v));
  } else if constexpr (kIsSigned<T> || std::is_same_v<T, bool>) {
    return Json(v);
  } else {
    static_assert(kIsText<T>, "no JSON form for this member type");
    return Json(std::string(std::string_view(v)));
  }
}

inline void append_indent(std::string& out, int depth) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
}

template <class T>
void append_pretty_value(std::string& out, const T& v, int depth) {
  if constexpr (DescribedRecord<T>) {
    out += "{\n";
    bool first = true;
    for_each_field(v, [&](std::string_view key, const auto& m) {
      if (!first) out += ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      append_pretty_value(out, m, depth + 1);
    });
    out += '\n';
    append_indent(out, depth);
    out += '}';
  } else {
    // A leaf reads the same in both forms; a list would not (the pretty form breaks its lines).
    static_assert(!IsVector<T>::value, "the pretty form writes fields and nested records only");
    append_compact_value(out, v);
  }
}

}  // namespace record_detail

// The value form: a JSON object whose keys the JSON type keeps in ascending byte order.
template <DescribedRecord R>
Json record_value(const R& r) {
  return record_detail::value_of(r);
}

// Compact text, members in declaration order.
template <DescribedRecord R>
void append_record_compact(std::string& out, const R& r) {
  record_detail::append_compact_value(out, r);
}

template <DescribedRecord R>
std::string record_compact(const R& r) {
  std::string out;
  append_record_compact(out, r);
  return out;
}

// Compact text, members in ascending byte order of their keys: the text dump_compact gives for
// record_value(r), written without the value in between.
template <DescribedRecord R>
void append_record_sorted(std::string& out, const R& r) {
  record_detail::append_fields<true>(out, r, std::make_index_sequence<kFieldCount<R>>{});
  out += '}';
}

// Two-space indented text in declaration order, as dump_pretty writes a value in that order.
template <DescribedRecord R>
std::string record_pretty(const R& r) {
  std::string out;
  record_detail::append_pretty_value(out, r, 0);
  return out;
}

}  // namespace mirvek
