/*
 * Tests the JSON readers against a callback reader used as reference: parse_json on whole text,
 * and check_json, parse_json_elements and the quick pair surely_json and parse_sure_json_elements
 * on text handed out in pieces. For each text and limit set, every outcome must match the
 * reference word for word, error text included. Any difference in accepted input, depth counting,
 * top-key handling or error position therefore shows up. A step count keeps reading work linear in
 * the text, and the last test checks parse_json's top-key filter directly.
 */
#include "common/json_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_fixture.h"
#include "common/json_quick.h"
#include "support/json_reference.h"
#include "support/json_steps.h"

namespace mirvek {
namespace {

using testing::callback_parse;
using testing::outcome;
using testing::pieces_of;

TEST(JsonRead, GivesTheCallbackReadersValueOrErrorTextInWholeAndInPieces) {
  constexpr std::string_view kNames[] = {"a", "b"};
  // plain bounds depth only. unique also refuses a top-level key given twice. named, at depth 3,
  // keeps only the top keys a and b, and still bounds the depth of the members it skips.
  const JsonLimits plain{.max_depth = 8};
  const JsonLimits unique{.max_depth = 8, .unique_top_keys = true};
  const JsonLimits named{.max_depth = 3, .unique_top_keys = true, .top_keys = kNames};
  struct Case {
    std::string text;
    JsonLimits limits;
  };
  // Nine nested arrays, one level past the limit of 8 in plain; the eight-level text in the cases
  // sits right on that limit.
  const std::string deep_array = std::string(9, '[') + std::string(9, ']');
  for (const auto& c : std::initializer_list<Case>{
           // Values of every kind, and text the library refuses, with its positions in the text.
           {R"({"b":[1,-2,3.5,1e3,true,false,null,"x\u00e8\n"],"a":{"c":{}},"d":[]})", plain},
           {R"([{"a":1},{"b":[{"c":2}]},3,"s",[]])", plain},
           {"  42  ", plain},
           {"", plain},
           {"   ", plain},
           {"[1,2", plain},
           {"[1,]", plain},
           {R"({"a":})", plain},
           {R"({"a" 1})", plain},
           {R"({"a":1,})", plain},
           {"{1:2}", plain},
           {"tru", plain},
           {"[1] x", plain},
           {"[1]\n\n  ]", plain},
           {std::string("[1]\0[", 5), plain},
           {"\"abc", plain},
           {"\"a\x01\"", plain},
           {"[\"\xC3\x28\"]", plain},
           {"[\"\xED\xA0\x80\"]", plain},
           {R"(["\ud800"])", plain},
           {R"(["\ud83d\ude00"])", plain},
           {"[1e500]", plain},
           {"[-]", plain},
           {"[01]", plain},
           {"[18446744073709551616, -9223372036854775809]", plain},
           {"\xEF\xBB\xBF[1]", plain},
           {"\xEF\xBB[1]", plain},
           {"/* no */ [1]", plain},
           // Depth: values, keys and empty containers past the limit; the first fault wins.
           {deep_array, plain},
           {std::string(8, '[') + std::string(8, ']'), plain},
           {"[[[1]]]", {.max_depth = 2}},
           {"[[[]]]", {.max_depth = 2}},
           {"[[{}]]", {.max_depth = 2}},
           {R"([[{"a":1}]])", {.max_depth = 2}},
           {R"({"a":1})", {.max_depth = 0}},
           {"{}", {.max_depth = 0}},
           {"7", {.max_depth = 0}},
           {"[[[[1,]", {.max_depth = 2}},
           {"[1,,[[[[", {.max_depth = 2}},
           {R"({"a" x)", {.max_depth = 0}},
           {"[1]", {.max_depth = -1}},
           // Top keys: given twice, skipped unless named (and then never refused), bounded still.
           {R"({"a":1,"a":2})", unique},
           {R"({"a":1,"a":2})", plain},
           {R"([{"a":1,"a":2}])", unique},
           {R"({"x":{"a":1,"a":2}})", unique},
           {R"({"x":[1,{"y":2}],"a":1,"z":"w","b":{"c":3},"x":0})", named},
           {R"({"a":1,"b":2,"a":3})", named},
           {R"({"a":1,"x":[[[[1]]]]})", named},
           {R"({"a":1,"x":[[[1]]]})", named},
           {R"({"x":{"k":[1,2,{"z":null}]},"b":[{"c":[]}]})", named},
           {"[1,2,3]", named},
       }) {
    SCOPED_TRACE(c.text);
    // Every reader below must give this same outcome, error message included.
    const std::string want = outcome(callback_parse(c.text, c.limits));
    EXPECT_EQ(outcome(parse_json(c.text, c.limits)), want);
    // Sizes 1, 2 and 7 split tokens, strings and escapes at different places, and c.text.size() +
    // 1 hands over the whole text in one piece.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.text.size() + 1}) {
      SCOPED_TRACE(size);
      std::size_t at = 0;
      // check_json builds no value, so only success, or the reference's exact error text, is
      // compared.
      const Status checked = check_json(pieces_of(c.text, size, at), c.limits);
      EXPECT_EQ(checked ? "ok" : "error " + checked.error(), want.starts_with("value ") ? "ok" : want);
      // The elements handed out, put back in their array, make the value read whole.
      Json elements = Json::array();
      auto streamed = parse_json_elements(pieces_of(c.text, size, at), c.limits,
                                          [&](Json& element) { elements.push_back(std::move(element)); });
      // A top-level array comes back empty because its elements went to the callback. Any other
      // top-level value comes back whole, and a failure keeps its error.
      if (streamed && streamed->is_array()) {
        EXPECT_TRUE(streamed->empty());
        streamed = std::move(elements);
      }
      EXPECT_EQ(outcome(streamed), want);
      // The quick check is never sure of text the reader refuses, and the quick read of text it
      // is sure of gives the same value.
      if (!c.limits.unique_top_keys && c.limits.top_keys.empty() &&
          surely_json(pieces_of(c.text, size, at), c.limits.max_depth)) {
        // Being sure must imply that the reference accepts the text.
        EXPECT_TRUE(want.starts_with("value "));
        elements = Json::array();
        auto quick = parse_sure_json_elements(pieces_of(c.text, size, at), c.limits,
                                              [&](Json& element) { elements.push_back(std::move(element)); });
        // As for parse_json_elements, the collected elements take the place of the emptied array.
        if (quick && quick->is_array()) quick = std::move(elements);
        EXPECT_EQ(outcome(quick), want);
      }
    }
  }
}

// Pieces of 3 bytes split the elements. Each complete top-level element reaches the callback once,
// in text order, and the returned value is an empty array.
TEST(JsonRead, ElementsComeOutOneByOneInOrder) {
  const std::string text = R"([{"n":1,"x":[1,2]}, 2, "three", [4, [5]], {}, null])";
  std::size_t at = 0;
  std::vector<std::string> seen;
  const auto r = parse_json_elements(pieces_of(text, 3, at), {.max_depth = 4},
                                     [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"({"n":1,"x":[1,2]})", "2", R"("three")", "[4,[5]]", "{}", "null"}));
  // A fault after some elements: those before it are out, the text is the library's.
  seen.clear();
  // The third element breaks off inside its value. Only the first two reach the callback, and the
  // error must be the reference's text for the same input.
  const std::string cut = R"([{"n":1}, 2, {"n": )";
  // pieces_of resets at, so reusing the counter from the first read is fine.
  const auto bad = parse_json_elements(pieces_of(cut, 4, at), {.max_depth = 4},
                                       [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), callback_parse(cut, {.max_depth = 4}).error());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", "2"}));
}

// The read's work, counted in steps (bytes read, events handled, lookups made), grows in
// proportion to the text for every shape, where the callback reader's grew with the square of an
// array's length. Each shape is read at four sizes; the steps per byte may not grow.
TEST(JsonRead, WorkGrowsLinearlyWithTheText) {
  // In the skipped-members shape only k1 and k7 are kept, so every other member must still be read
  // through to its end.
  constexpr std::string_view kNames[] = {"k1", "k7"};
  struct Shape {
    std::string name;
    std::function<std::string(int)> make;
    JsonLimits limits;
  };
  const std::vector<Shape> shapes{
      {"array of objects",
       [](int n) {
         std::string s = "[";
         for (int i = 0; i < n; ++i)
           s += fmt::format(
               R"({}{{"data":"2024-05-01 10:{:02}","tipo":"Versamento","importo":{}.50,"n":[{}]}})",
               i ? "," : "", i % 60, i, i);
         return s + "]";
       },
       {.max_depth = 256}},
      {"object of many members",
       [](int n) {
         std::string s = "{";
         // For n = 2 this gives {"k0":{"v":0},"k1":{"v":1}}. With unique_top_keys, every top key
         // needs a repeat check, so this shape catches checks whose cost grows with the member
         // count.
         for (int i = 0; i < n; ++i) s += fmt::format(R"({}"k{}":{{"v":{}}})", i ? "," : "", i, i);
         return s + "}";
       },
       {.max_depth = 128, .unique_top_keys = true}},
      {"members skipped by name",
       [](int n) {
         std::string s = "{";
         // For n = 2 this gives {"k0":[{"v":[0]}],"k1":[{"v":[1]}]}. Only k1 and k7 are kept, so
         // nearly every member is skipped.
         for (int i = 0; i < n; ++i) s += fmt::format(R"({}"k{}":[{{"v":[{}]}}])", i ? "," : "", i, i);
         return s + "}";
       },
       {.max_depth = 128, .unique_top_keys = true, .top_keys = kNames}},
      {"nested objects side by side",
       [](int n) {
         std::string s = "[";
         for (int i = 0; i < n; ++i) {
           s += i ? "," : "";
           // Each element opens 20 objects, each with "a":1 and a "b" holding the next one, ends
           // in the number i, and closes all 20. With the outer array that is 21 levels, inside
           // the limit of 64.
           for (int d = 0; d < 20; ++d) s += R"({"a":1,"b":)";
           s += std::to_string(i) + std::string(20, '}');
         }
         return s + "]";
       },
       {.max_depth = 64}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    double first_per_byte = 0;
    // Three sizes, each four times the last.
    for (const int n : {1000, 4000, 16000}) {
      const std::string text = shape.make(n);
      ASSERT_TRUE(parse_json(text, shape.limits).has_value());
      // Work is measured by the hook's step count, not by time, so the check does not depend on
      // the machine.
      const std::uint64_t steps = testing::parse_json_steps(text, shape.limits);
      const double per_byte = static_cast<double>(steps) / static_cast<double>(text.size());
      EXPECT_GE(per_byte, 1.0) << "every byte is a step";
      // The 1000-element read sets the baseline, and larger reads may exceed it by at most 5%. If
      // 1000 elements take 3.0 steps per byte, 16000 may take at most 3.15.
      if (first_per_byte == 0) first_per_byte = per_byte;
      EXPECT_LE(per_byte, first_per_byte * 1.05) << n << " elements";
    }
  }
}

// With top keys named, the repeated x is skipped rather than refused, while the repeated a is
// refused. Depth still counts inside skipped members.
TEST(Json, CheckedParseKeepsOnlyTheNamedTopKeysAndRefusesThoseGivenTwice) {
  constexpr std::string_view kNames[] = {"a", "b"};
  const JsonLimits named{.max_depth = 8, .unique_top_keys = true, .top_keys = kNames};
  const auto v = parse_json(R"({"x":[1,{"y":2}],"a":1,"z":"w","b":{"c":3},"x":0})", named);
  EXPECT_EQ(v, Json::parse(R"({"a":1,"b":{"c":3}})"));
  EXPECT_FALSE(parse_json(R"({"a":1,"b":2,"a":3})", named));
  EXPECT_FALSE(
      parse_json(R"({"a":1,"x":[[[[1]]]]})", {.max_depth = 3, .unique_top_keys = true, .top_keys = kNames}))
      << "skipped, still bounded";
  // The array form keeps everything.
  EXPECT_EQ(parse_json("[1,2,3]", named)->size(), 3u);
  // Without names every top key counts, and one given twice is refused.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2})", {.max_depth = 8, .unique_top_keys = true}));
}

}  // namespace
}  // namespace mirvek
