#pragma once
// What the tests of the JSON readers share: text handed out in pieces, and every reader's outcome
// in the same words.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/result.h"

namespace mirvek::testing {

// The text in pieces of `size` bytes.
inline JsonPieces pieces_of(const std::string& text, std::size_t size, std::size_t& at) {
  at = 0;
  return [&text, size, &at]() {
    const std::string_view piece = std::string_view(text).substr(std::min(at, text.size()), size);
    at += piece.size();
    return piece;
  };
}

// The value's text with the kind of every number and string marked: integer, unsigned or float.
inline std::string typed(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, member] : v.items()) out += Json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& element : v) out += typed(element) + ",";
      return out + "]";
    }
    case Json::value_t::number_integer:
      return "i" + v.dump();
    case Json::value_t::number_unsigned:
      return "u" + v.dump();
    case Json::value_t::number_float:
      return fmt::format("f{:a}", v.get<double>());
    default:
      return v.dump();
  }
}

// Every reader's outcome in the same words; text the quick reader leaves to the library fails with
// kNotSureJson, which no library text equals.
inline std::string outcome(const Result<Json>& r) { return r ? "value " + typed(*r) : "error " + r.error(); }

}  // namespace mirvek::testing
