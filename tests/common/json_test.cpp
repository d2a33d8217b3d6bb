/*
 * Tests the JSON reading and writing helpers. The reading tests feed each text, whole and in
 * pieces, to parse_json, check_json, parse_json_elements and the quick pair surely_json and
 * parse_sure_json_elements. Each outcome must match a callback reader used as reference, and an
 * error kind tells the quick reader's not-sure answer apart from refused text. The writing tests
 * require dump_pretty and dump_compact to give the library's own dump text, with invalid UTF-8
 * replaced, for every kind of value, key order and size. They cover both the key-sorted Json and
 * the insertion-ordered OrderedJson. A step count keeps reading work linear in the text.
 */
#include "common/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json_reference.h"

namespace mirvek {
namespace {

using testing::callback_parse;

// The text in pieces of `size` bytes.
JsonPieces pieces_of(const std::string& text, std::size_t size, std::size_t& at) {
  // Resetting the caller's counter lets one counter serve several readers in turn. The returned
  // function holds text and at by reference, so both must outlive it, and making a new function
  // restarts any earlier one that shares the counter.
  at = 0;
  return [&text, size, &at]() {
    // Clamping at to the text size makes every call past the end return an empty piece. For
    // "[1,2]" in pieces of 2, the calls give "[1", ",2", "]", and then "" from then on.
    const std::string_view piece = std::string_view(text).substr(std::min(at, text.size()), size);
    at += piece.size();
    return piece;
  };
}

// The value's text with the kind of every number and string marked: integer, unsigned or float.
std::string typed(const Json& v) {
  // Builds a comparison text in which number kinds and exact float bits show, so two values that
  // dump alike can still differ.
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "{";
      // Keys go through Json(key).dump() so they are escaped like strings. The comma left after
      // the last member is harmless, since the text is only compared.
      for (const auto& [key, member] : v.items()) out += Json(key).dump() + ":" + typed(member) + ",";
      return out + "}";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& element : v) out += typed(element) + ",";
      return out + "]";
    }
    case Json::value_t::number_integer:
      // An integer and an unsigned number with the same digits, such as 5, give i5 and u5. A
      // reader that picks the other kind therefore fails the comparison.
      return "i" + v.dump();
    case Json::value_t::number_unsigned:
      return "u" + v.dump();
    case Json::value_t::number_float:
      // The hexadecimal float form shows every bit, so a value off by one unit in the last place,
      // or -0.0 against 0.0, does not match.
      return fmt::format("f{:a}", v.get<double>());
    default:
      // Strings, booleans, null, binary and discarded values use the library's own dump.
      return v.dump();
  }
}

// The outcome of a reader that returns Result: the typed value, or "error " followed by the error
// text.
std::string outcome(const Result<Json>& r) { return r ? "value " + typed(*r) : "error " + r.error(); }
// The readers that hand out elements, in the same words; text they leave to the library says so.
std::string outcome(const std::expected<Json, JsonError>& r) {
  // A not_sure failure is written as "not sure " plus its text, which no reference outcome starts
  // with. A streaming reader that refuses text must therefore report it as invalid to match the
  // reference.
  if (r) return "value " + typed(*r);
  return (r.error().kind == JsonErrorKind::not_sure ? "not sure " : "error ") + r.error().text;
}

// Each case runs through every reader and must give the reference's outcome. plain bounds depth
// only, unique refuses a top key given twice, and named, at depth 3, keeps only the top keys a and
// b.
TEST(JsonRead, GivesTheCallbackReadersValueOrErrorTextInWholeAndInPieces) {
  constexpr std::string_view kNames[] = {"a", "b"};
  const JsonLimits plain{.max_depth = 8};
  const JsonLimits unique{.max_depth = 8, .unique_top_keys = true};
  const JsonLimits named{.max_depth = 3, .unique_top_keys = true, .top_keys = kNames};
  struct Case {
    std::string text;
    JsonLimits limits;
  };
  // Nine nested arrays, one past the limit of 8 in plain; the eight-level text in the cases sits
  // right on that limit.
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
      // value, or an error, is compared as it stands.
      if (streamed && streamed->is_array()) {
        EXPECT_TRUE(streamed->empty());
        streamed = std::move(elements);
      }
      EXPECT_EQ(outcome(streamed), want);
      // The quick check is never sure of text the reader refuses, and the quick read of text it
      // is sure of gives the same value.
      if (!c.limits.unique_top_keys && c.limits.top_keys.empty() &&
          surely_json(pieces_of(c.text, size, at), c.limits.max_depth)) {
        // Being sure must imply that the reference accepts the text, so a not-sure outcome never
        // reaches the comparison below.
        EXPECT_TRUE(want.starts_with("value "));
        elements = Json::array();
        auto quick = parse_sure_json_elements(pieces_of(c.text, size, at), c.limits,
                                              [&](Json& element) { elements.push_back(std::move(element)); });
        if (quick && quick->is_array()) quick = std::move(elements);
        EXPECT_EQ(outcome(quick), want);
      }
    }
  }
}

// At a depth limit of 4, five nested empty arrays or objects still count as sure, while a sixth
// level, or a value inside the fifth, does not. Exponents, 101-digit numbers, surrogate-pair
// escapes, byte-order marks, control bytes, broken UTF-8 and trailing text are never sure.
TEST(JsonRead, QuickCheckIsSureOfPlainJsonOnly) {
  struct Case {
    std::string text;
    bool sure;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"([{"Data":"2024-05-01 10:00","Importo":"12,50","n":-0.25,"x":[true,false,null,{}],"y":[]}])",
            true},
           {" \t\r\n{ \"a\" : [ 1 , 2.0 , -3 , 0 ] , \"b\" : \"caff\xC3\xA8 \\\" \\\\ \\/ "
            "\\b\\f\\n\\r\\t\\u00e8\\u0000\" } \n",
            true},
           {"12", true},
           {"\"x\"", true},
           {std::string(4, '[') + std::string(4, ']'), true},
           // Left to the library, read or refused there.
           {std::string(5, '[') + std::string(5, ']'), true},
           {R"({"a":{"b":{"c":{"d":{}}}}})", true},
           {std::string(6, '[') + std::string(6, ']'), false},
           {R"({"a":{"b":{"c":{"d":{"e":1}}}}})", false},
           {"[1e5]", false},
           {"[1.5E-3]", false},
           {"[" + std::string(101, '7') + "]", false},
           {R"(["\ud83d\ude00"])", false},
           {std::string("[1]\0", 4), false},
           {"\xEF\xBB\xBF[1]", false},
           {"[\"\xC3\x28\"]", false},
           {"[\"\xC3\"]", false},
           {"[\"\xC3", false},
           {"[\"a\x01\"]", false},
           {"", false},
           {" ", false},
           {"[1,]", false},
           {"[01]", false},
           {"[-]", false},
           {"[1.]", false},
           {"[.5]", false},
           {"[tru]", false},
           {"[truex]", false},
           {"nul", false},
           {R"({"a" 1})", false},
           {R"({"a":1,})", false},
           {R"({1:2})", false},
           {"[1] [2]", false},
           {"[1}", false},
           {"{]", false},
           {R"(["\x"])", false},
           {R"(["\u12"])", false},
       }) {
    SCOPED_TRACE(c.text);
    // Sizes 1 and 3 split tokens and escapes, and c.text.size() + 1 gives the whole text at once,
    // even when it is empty.
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, c.text.size() + 1}) {
      std::size_t at = 0;
      EXPECT_EQ(surely_json(pieces_of(c.text, size, at), 4), c.sure) << size;
    }
  }
}

// Numbers and strings of every form the quick reader takes, read into the library's values.
TEST(JsonRead, QuickReadGivesTheLibrarysNumbersAndStrings) {
  // Values on either side of the 64-bit signed and unsigned limits, long decimals, a 100-digit
  // integer and long fractions. The typed comparison makes each land in the kind, and with the
  // bits, that the library picks.
  const std::string numbers =
      "[0,-0,-0.0,0.5,1,-1,12.50,100.0,3.141592653589793238462643383279,0.1,0.30000000000000004,"
      "-1.000000000000000111,9223372036854775807,9223372036854775808,-9223372036854775808,"
      "-9223372036854775809,18446744073709551615,18446744073709551616,123456789012345678901234567890," +
      std::string(100, '9') + ",-" + std::string(99, '9') + ".5,0." + std::string(98, '3') + "]";
  // Escapes across the one-, two- and three-byte UTF-8 ranges, raw multibyte text, a key given
  // twice and an empty key. The quick read must match whatever the library does with each.
  const std::string strings =
      R"(["", "plain", "caffè €  𝄞", "\" \\ \/ \b \f \n \r \t", "\u0000\u001f\u007f\u0080\u00e8\u07ff\u0800\u20ac\uffff",)"
      R"( "\uD7FF\uE000", "a\u0041b", {"k\u00e8y": "v", "k\u00e8y": "w", "": null}, [true, false, null]])";
  for (const std::string& text :
       {numbers, strings, std::string(R"({"files":{"a.csv":{"mtime":1700000000,"size":0}}})")}) {
    SCOPED_TRACE(text);
    // The reference at depth 8 must accept every text, or the comparisons below would prove
    // nothing.
    const std::string want = outcome(callback_parse(text, {.max_depth = 8}));
    ASSERT_TRUE(want.starts_with("value "));
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
      std::size_t at = 0;
      ASSERT_TRUE(surely_json(pieces_of(text, size, at), 8)) << size;
      Json elements = Json::array();
      auto quick = parse_sure_json_elements(pieces_of(text, size, at), {.max_depth = 8},
                                            [&](Json& element) { elements.push_back(std::move(element)); });
      // Elements given to the callback leave the returned array empty, so the collected ones are
      // put back. The third text is an object and comes back whole.
      if (quick && quick->is_array()) quick = std::move(elements);
      EXPECT_EQ(outcome(quick), want) << size;
    }
  }
  // Text it is not sure of fails after the elements before it.
  std::size_t at = 0;
  std::vector<std::string> seen;
  // With 4-byte pieces, the exponent in 3e5 is met after {"n":1} and 2 have been handed out, so 4
  // is never seen.
  const std::string changed = R"([{"n":1},2,3e5,4])";
  const auto r = parse_sure_json_elements(pieces_of(changed, 4, at), {.max_depth = 8},
                                          [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_FALSE(r.has_value());
  // The kind must be not_sure rather than invalid. The text is valid JSON, just outside the quick
  // form.
  EXPECT_EQ(r.error().kind, JsonErrorKind::not_sure);
  EXPECT_EQ(r.error().text, "not plain JSON");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", "2"}));
}

// Pieces of 3 bytes split the elements. Each complete top-level element reaches the callback once,
// in order, and the returned value is an empty array.
TEST(JsonRead, ElementsComeOutOneByOneInOrder) {
  const std::string text = R"([{"n":1,"x":[1,2]}, 2, "three", [4, [5]], {}, null])";
  std::size_t at = 0;
  std::vector<std::string> seen;
  const auto r = parse_json_elements(pieces_of(text, 3, at), {.max_depth = 4},
                                     [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, Json::array());
  EXPECT_EQ(seen,
            (std::vector<std::string>{R"({"n":1,"x":[1,2]})", "2", R"("three")", "[4,[5]]", "{}", "null"}));
  // A fault after some elements: those before it are out, the text is the library's.
  seen.clear();
  // The third element breaks off inside its value, so only the first two are handed out before the
  // failure.
  const std::string cut = R"([{"n":1}, 2, {"n": )";
  const auto bad = parse_json_elements(pieces_of(cut, 4, at), {.max_depth = 4},
                                       [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_FALSE(bad.has_value());
  // A truncated text is a real fault, so its kind is invalid, and its message is the reference's
  // own for the same input.
  EXPECT_EQ(bad.error().kind, JsonErrorKind::invalid);
  EXPECT_EQ(bad.error().text, callback_parse(cut, {.max_depth = 4}).error());
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", "2"}));
}

// The read's work, counted in steps (bytes read, events handled, lookups made), grows in
// proportion to the text for every shape, where the callback reader's grew with the square of an
// array's length. Each shape is read at four sizes; the steps per byte may not grow.
TEST(JsonRead, WorkGrowsLinearlyWithTheText) {
  // In the skipped-members shape only k1 and k7 are kept, so every other member must be read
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
         // For n = 2 this gives {"k0":{"v":0},"k1":{"v":1}}. Each top key needs a repeat check
         // under unique_top_keys.
         for (int i = 0; i < n; ++i) s += fmt::format(R"({}"k{}":{{"v":{}}})", i ? "," : "", i, i);
         return s + "}";
       },
       {.max_depth = 128, .unique_top_keys = true}},
      {"members skipped by name",
       [](int n) {
         std::string s = "{";
         // For n = 2 this gives {"k0":[{"v":[0]}],"k1":[{"v":[1]}]}, and all but k1 and k7 are
         // skipped.
         for (int i = 0; i < n; ++i) s += fmt::format(R"({}"k{}":[{{"v":[{}]}}])", i ? "," : "", i, i);
         return s + "}";
       },
       {.max_depth = 128, .unique_top_keys = true, .top_keys = kNames}},
      {"nested objects side by side",
       [](int n) {
         std::string s = "[";
         for (int i = 0; i < n; ++i) {
           s += i ? "," : "";
           // Twenty objects, each holding the next under "b", closed after the number i. That is
           // 21 levels with the outer array, inside the limit of 64.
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
      // The step count comes from a test hook, so the check does not depend on time or machine.
      const std::uint64_t steps = TEST_parse_json_steps(text, shape.limits);
      const double per_byte = static_cast<double>(steps) / static_cast<double>(text.size());
      EXPECT_GE(per_byte, 1.0) << "every byte is a step";
      // The 1000-element read sets the baseline, and larger reads may exceed it by at most 5%. A
      // baseline of 3.0 steps per byte allows at most 3.15.
      if (first_per_byte == 0) first_per_byte = per_byte;
      EXPECT_LE(per_byte, first_per_byte * 1.05) << n << " elements";
    }
  }
}

// The library's own text for a value, pretty and compact, as the writer must give it.
template <class J>
void expect_library_text(const J& v) {
  // Indent 2 with spaces, no escaping of non-ASCII bytes, and the replace handler, so invalid
  // UTF-8 becomes U+FFFD instead of throwing. Indent -1 gives the one-line compact form.
  EXPECT_EQ(dump_pretty(v), v.dump(2, ' ', false, J::error_handler_t::replace));
  EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, J::error_handler_t::replace));
}

// Every kind of value, nested every way, and the strings the writer escapes, replaces or copies
// whole (also past sixteen bytes, where the plain-text scan takes blocks).
TEST(JsonWrite, GivesTheLibrarysTextForEveryValue) {
  // Forty plain bytes run past the sixteen-byte block, so the byte that needs work comes after the
  // block scan.
  const std::string long_plain(40, 'x');
  // Control bytes up to 0x1f and the space after them, DEL with and without an escape beside it,
  // and valid multibyte text. Then invalid UTF-8 as each line names it: a bad byte, a cut
  // sequence, a surrogate, an overlong form, a code point above the range, and a cut sequence
  // after 40 plain bytes.
  const std::vector<std::string> texts{
      "",
      "plain",
      long_plain,
      long_plain + "\"",
      "quote \" backslash \\ slash /",
      std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20", 10),
      "DEL \x7f",
      "DEL \x7f beside an escape \t and caff\xc3\xa8",
      "caff\xc3\xa8 \xe2\x82\xac \xf0\x9d\x84\x9e",
      long_plain + "\xc3\xa8\n",
      "bad \xff byte",
      "cut \xc3",
      "surrogate \xed\xa0\x80",
      "overlong \xc0\xaf",
      "above \xf4\x90\x80\x80",
      long_plain + "\xe2\x82 \"\x01",
  };
  // Each text is both an array element and an object key mapped to itself, so keys take the same
  // escaping and replacement paths. The sixteen texts are distinct, so keyed has sixteen members.
  Json strings = Json::array();
  Json keyed = Json::object();
  for (const std::string& t : texts) {
    strings.push_back(t);
    keyed[t] = t;
  }
  // One binary value holding bytes, and one with an empty payload and subtype 7, inside an array.
  Json binary_in_array = Json::array({Json::binary({1, 2, 255}), Json::binary({}, 7)});
  // A discarded value, whose dump text the writer must reproduce as the library writes it.
  Json discarded = Json::array({Json(Json::value_t::discarded)});
  // The int64 and uint64 limits, floats from the smallest subnormal 5e-324 to 1e300 and -0.0,
  // non-finite values, and nested empties. Each must come out exactly as the library prints it.
  const std::vector<std::pair<std::string, Json>> cases{
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"negative", -42},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
      {"floats", Json::array({1.0, 0.1, 1e300, -0.0, 5e-324, -1.5e-7, 123456789.0})},
      {"not finite",
       Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()})},
      {"string", "caff\xc3\xa8"},
      {"empty object", Json::object()},
      {"empty array", Json::array()},
      {"empties nested", Json::parse(R"({"a":{},"b":[],"c":[{},[],[[]],{"d":{}}]})")},
      {"array of objects", Json::parse(R"([{"a":1,"b":[true,null]},{"c":"x"},{}])")},
      {"mixed", Json::parse(R"({"n":-1,"u":18446744073709551615,"f":2.5,"s":"t","l":[1,[2,[3]]]})")},
      {"strings", strings},
      {"keys", keyed},
      {"binary", binary_in_array},
      {"binary in object", Json{{"outer", {{"inner", binary_in_array}}}}},
      {"discarded", discarded},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    // Each case is checked in both pretty and compact form.
    expect_library_text(v);
  }

  // Long arrays and objects side by side, and long members before many short ones: the writer
  // guesses the room the rest will take from the first members.
  Json siblings = Json::array();
  // 100 objects side by side, each holding n and an array of 70 products i * j.
  for (int i = 0; i < 100; ++i) {
    Json inner = Json::array();
    for (int j = 0; j < 70; ++j) inner.push_back(i * j);
    siblings.push_back(Json{{"n", i}, {"inner", inner}});
  }
  Json long_first = Json::object();
  // 200 keys, k000 to k199. The first 16 hold 5000 bytes each, 80000 in all, and the other 184
  // hold one byte each, so a size guessed from the first members is far from what the rest take.
  for (int i = 0; i < 200; ++i) long_first[fmt::format("k{:03}", i)] = std::string(i < 16 ? 5000 : 1, 'v');
  for (const Json* v : {&siblings, &long_first}) expect_library_text(*v);

  // Deep nesting: objects and arrays in turn, each with a scalar beside the inner value.
  Json deep = "bottom";
  // 200 levels, alternating: even levels wrap the value as [level, deep], odd ones as
  // {"k":level,"v":deep}. Level 0 gives [0,"bottom"] and level 1 gives {"k":1,"v":[0,"bottom"]};
  // the outermost, level 199, is an object.
  for (int level = 0; level < 200; ++level)
    deep = level % 2 ? Json{{"k", level}, {"v", deep}} : Json::array({level, deep});
  // Added after the loops, this trace covers only the deep check below.
  SCOPED_TRACE("deep");
  expect_library_text(deep);
}

TEST(JsonWrite, KeepsTheOrderOfAnOrderedValue) {
  const auto v =
      OrderedJson::parse(R"({"z":1,"a":{"y":[],"b":{},"m":[{"q":null,"c":"\u00e8"}]},"k\"ey":-0.5,"":true})");
  expect_library_text(v);
  EXPECT_EQ(dump_compact(v), R"({"z":1,"a":{"y":[],"b":{},"m":[{"q":null,"c":"è"}]},"k\"ey":-0.5,"":true})");
  // The text of the log state, written in the shape a reader of the file sees.
  const auto state = OrderedJson::parse(R"({"files":{"b.csv":{"mtime":1600000000,"size":475},"a.csv":{}}})");
  // The pretty form uses a two-space indent and ": " after keys, writes an empty object as {}, and
  // puts no newline after the closing brace.
  EXPECT_EQ(dump_pretty(state),
            "{\n"
            "  \"files\": {\n"
            "    \"b.csv\": {\n"
            "      \"mtime\": 1600000000,\n"
            "      \"size\": 475\n"
            "    },\n"
            "    \"a.csv\": {}\n"
            "  }\n"
            "}");
}

// A state document of a thousand files with names of every odd kind, as the log reader keeps it.
TEST(JsonWrite, GivesTheLibrarysTextForALargeStateDocument) {
  // Name patterns, each with {} for the index: backslashes and quotes, a tab and a control byte,
  // multibyte UTF-8, a lone byte that is not valid UTF-8 and must be replaced, and a four-byte
  // sequence.
  const std::vector<std::string> odd{"cassa_{:05}.csv",    "dir\\{}\\\"q\".log",
                                     "tab\t{}\x01.csv",    "vendite {} caff\xc3\xa8 \xe2\x82\xac.csv",
                                     "latin1 {} \xe8.csv", "\xf0\x9f\x92\xb6_{}"};
  Json doc = {{"files", Json::object()}};
  OrderedJson ordered = {{"files", OrderedJson::object()}};
  for (int i = 0; i < 1000; ++i) {
    // fmt::runtime is needed because the pattern is chosen at run time. Every pattern holds the
    // index, so all 1000 names differ.
    const std::string name = fmt::format(fmt::runtime(odd[i % odd.size()]), i);
    // Every seventh mtime is -i, so 0 for i = 0 and -7 for i = 7. The rest are 1600000000 + 977 *
    // i, so 1600000977 for i = 1.
    const std::int64_t mtime = i % 7 == 0 ? -i : 1600000000 + std::int64_t{i} * 977;
    // Every eleventh size is near the uint64 maximum, beyond int64, so it must stay unsigned; the
    // rest are 475 + i.
    const std::uint64_t size = i % 11 == 0 ? std::numeric_limits<std::uint64_t>::max() - i : 475u + i;
    Json entry = {{"mtime", mtime}, {"size", size}};
    // Every thirteenth entry also gets a mixed array under "lines".
    if (i % 13 == 0) entry["lines"] = Json::array({i, "x", Json::object()});
    doc["files"][name] = entry;
    // Reparsing the entry's dump gives the ordered copy the same members. Json writes keys sorted,
    // so they arrive as lines, mtime, size.
    ordered["files"][name] = OrderedJson::parse(entry.dump());
  }
  // A repeated name would merge entries and shrink the document, so the count of 1000 proves the
  // names unique.
  ASSERT_EQ(doc["files"].size(), 1000u);
  expect_library_text(doc);
  expect_library_text(ordered);
}

TEST(Json, CheckedParseKeepsOnlyTheNamedTopKeysAndRefusesThoseGivenTwice) {
  constexpr std::string_view kNames[] = {"a", "b"};
  const JsonLimits named{.max_depth = 8, .unique_top_keys = true, .top_keys = kNames};
  const auto v = parse_json(R"({"x":[1,{"y":2}],"a":1,"z":"w","b":{"c":3},"x":0})", named);
  // Only a and b survive, and the repeated x is skipped rather than refused.
  EXPECT_EQ(v, Json::parse(R"({"a":1,"b":{"c":3}})"));
  // A named top key given twice is refused.
  EXPECT_FALSE(parse_json(R"({"a":1,"b":2,"a":3})", named));
  EXPECT_FALSE(
      parse_json(R"({"a":1,"x":[[[[1]]]]})", {.max_depth = 3, .unique_top_keys = true, .top_keys = kNames}))
      << "skipped, still bounded";
  // The array form keeps everything.
  EXPECT_EQ(parse_json("[1,2,3]", named)->size(), 3u);
  // Without names every top key counts, and one given twice is refused.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2})", {.max_depth = 8, .unique_top_keys = true}));
}

// \xFF is not valid UTF-8, so the compact dump writes U+FFFD in its place instead of throwing.
// Json sorts keys, so a comes out before b.
TEST(Json, DumpsReplaceInvalidUtf8InsteadOfThrowing) {
  Json v = {{"b", "x\xFFy"}, {"a", 1}};
  EXPECT_EQ(dump_compact(v), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
  // OrderedJson keeps insertion order, b before a, and valid UTF-8 is written unescaped in both
  // forms.
  OrderedJson o;
  o["b"] = 1;
  o["a"] = "\xC3\xA8";
  EXPECT_EQ(dump_compact(o), "{\"b\":1,\"a\":\"\xC3\xA8\"}");
  EXPECT_EQ(dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": \"\xC3\xA8\"\n}");
}

}  // namespace
}  // namespace mirvek
