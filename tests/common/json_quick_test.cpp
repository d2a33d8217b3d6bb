/*
 * Tests the quick path for plain JSON. surely_json must say yes only to text in its narrow plain
 * form, and parse_sure_json_elements must turn that text into exactly the values the callback
 * reader builds, number kinds included. Each text is fed through pieces_of at several piece sizes,
 * so a token split across pieces, down to one byte at a time, must give the same answer as the
 * whole text. Values are compared through the fixture's typed text, which marks integer, unsigned
 * and float numbers apart.
 */
#include "common/json_quick.h"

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
#include "support/json_reference.h"

namespace mirvek {
namespace {

using testing::callback_parse;
using testing::outcome;
using testing::pieces_of;

// Each case pairs a text with the answer surely_json must give at a depth limit of 4. With that
// limit, five nested empty arrays or objects still count as sure, while a sixth level, or a value
// inside the fifth, does not.
TEST(JsonQuick, QuickCheckIsSureOfPlainJsonOnly) {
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
    // Sizes 1 and 3 split tokens and escapes across pieces. c.text.size() + 1 hands the whole text
    // over in one piece, even when the text is empty.
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, c.text.size() + 1}) {
      std::size_t at = 0;
      // pieces_of resets at, so one counter serves every size. The size is streamed into the
      // failure message to show which split went wrong.
      EXPECT_EQ(surely_json(pieces_of(c.text, size, at), 4), c.sure) << size;
    }
  }
}

// Numbers and strings of every form the quick reader takes, read into the library's values.
TEST(JsonQuick, QuickReadGivesTheLibrarysNumbersAndStrings) {
  // Numbers on either side of the 64-bit signed and unsigned limits, long decimals, a 100-digit
  // integer and long fractions. Each must come out as the same integer, unsigned or float kind,
  // with the same bits, that the library gives.
  const std::string numbers =
      "[0,-0,-0.0,0.5,1,-1,12.50,100.0,3.141592653589793238462643383279,0.1,0.30000000000000004,"
      "-1.000000000000000111,9223372036854775807,9223372036854775808,-9223372036854775808,"
      "-9223372036854775809,18446744073709551615,18446744073709551616,123456789012345678901234567890," +
      std::string(100, '9') + ",-" + std::string(99, '9') + ".5,0." + std::string(98, '3') + "]";
  // Escapes across the one-, two- and three-byte UTF-8 ranges, raw multibyte text, a key given
  // twice inside an object, and an empty key. The quick read must match whatever the library does
  // with the repeated key.
  const std::string strings =
      R"(["", "plain", "caffè €  𝄞", "\" \\ \/ \b \f \n \r \t", "\u0000\u001f\u007f\u0080\u00e8\u07ff\u0800\u20ac\uffff",)"
      R"( "\uD7FF\uE000", "a\u0041b", {"k\u00e8y": "v", "k\u00e8y": "w", "": null}, [true, false, null]])";
  for (const std::string& text :
       {numbers, strings, std::string(R"({"files":{"a.csv":{"mtime":1700000000,"size":0}}})")}) {
    SCOPED_TRACE(text);
    // The reference is the callback reader at depth 8. Every text here must be a value, or the
    // comparisons below would prove nothing.
    const std::string want = outcome(callback_parse(text, {.max_depth = 8}));
    ASSERT_TRUE(want.starts_with("value "));
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
      std::size_t at = 0;
      ASSERT_TRUE(surely_json(pieces_of(text, size, at), 8)) << size;
      Json elements = Json::array();
      auto quick = parse_sure_json_elements(pieces_of(text, size, at), {.max_depth = 8},
                                            [&](Json& element) { elements.push_back(std::move(element)); });
      // A top-level array's elements go to the callback and leave the returned array empty, so the
      // collected ones are put back before comparing. The object text comes back whole.
      if (quick && quick->is_array()) quick = std::move(elements);
      EXPECT_EQ(outcome(quick), want) << size;
    }
  }
  // Text it is not sure of fails after the elements before it.
  std::size_t at = 0;
  std::vector<std::string> seen;
  // With 4-byte pieces, the exponent in 3e5 is met after {"n":1} and 2 have been handed out.
  // Reading stops there, so 4 never reaches the callback.
  const std::string changed = R"([{"n":1},2,3e5,4])";
  const auto r = parse_sure_json_elements(pieces_of(changed, 4, at), {.max_depth = 8},
                                          [&](Json& element) { seen.push_back(element.dump()); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not plain JSON");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"n":1})", "2"}));
}

}  // namespace
}  // namespace mirvek
