#pragma once
// Inside mirvek_common only: the handler the library's reader (json_read.cpp) and the quick reader
// (json_quick.cpp) hand each value, key and end to, so both build the same value under the same
// limits. One handler per read, used on the reading thread; it owns the value it builds.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.h"

namespace mirvek::json_detail {

// A step counter that counts nothing: the reader as it always runs.
struct NoSteps {
  void operator()(std::uint64_t = 1) {}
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
        if (!keys_.insert(k).second) return refuse(fmt::format(fmt::runtime(kErrDuplicateField), k));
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
    return !refuse(std::string(kErrNestingTooDeep));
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

}  // namespace mirvek::json_detail
