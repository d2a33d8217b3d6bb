/*
 * Tests parse_json under JsonLimits: its top-key filter, its refusal of duplicate keys and its
 * depth bound. It also tests dump_compact and dump_pretty, which replace invalid UTF-8 instead of
 * throwing, sort keys in Json and keep insertion order in OrderedJson.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "common/json.h"

namespace mirvek {
namespace {

TEST(Json, CheckedParseKeepsOnlyTheNamedTopKeysAndRefusesThoseGivenTwice) {
  constexpr std::string_view kNames[] = {"a", "b"};
  const JsonLimits named{.max_depth = 8, .unique_top_keys = true, .top_keys = kNames};
  // Only a and b survive. The x given twice is not refused, since with named keys only a named key
  // repeated counts.
  const auto v = parse_json(R"({"x":[1,{"y":2}],"a":1,"z":"w","b":{"c":3},"x":0})", named);
  EXPECT_EQ(v, Json::parse(R"({"a":1,"b":{"c":3}})"));
  EXPECT_FALSE(parse_json(R"({"a":1,"b":2,"a":3})", named));
  // The skipped key x still counts toward max_depth, and its four nested arrays exceed 3.
  EXPECT_FALSE(
      parse_json(R"({"a":1,"x":[[[[1]]]]})", {.max_depth = 3, .unique_top_keys = true, .top_keys = kNames}))
      << "skipped, still bounded";
  // The array form keeps everything.
  EXPECT_EQ(parse_json("[1,2,3]", named)->size(), 3u);
  // Without names every top key counts, and one given twice is refused.
  EXPECT_FALSE(parse_json(R"({"x":1,"x":2})", {.max_depth = 8, .unique_top_keys = true}));
}

TEST(Json, DumpsReplaceInvalidUtf8InsteadOfThrowing) {
  Json v = {{"b", "x\xFFy"}, {"a", 1}};
  // Json sorts its keys, so a comes first; OrderedJson below keeps b before a as inserted.
  EXPECT_EQ(dump_compact(v), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
  OrderedJson o;
  o["b"] = 1;
  o["a"] = "\xC3\xA8";
  EXPECT_EQ(dump_compact(o), "{\"b\":1,\"a\":\"\xC3\xA8\"}");
  EXPECT_EQ(dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": \"\xC3\xA8\"\n}");
}

}  // namespace
}  // namespace mirvek
