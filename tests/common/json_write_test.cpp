#include "common/json_write.h"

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

#include "common/json_read.h"

namespace mirvek {
namespace {

// The library's own text for a value, pretty and compact, as the writer must give it.
template <class J>
void expect_library_text(const J& v) {
  EXPECT_EQ(dump_pretty(v), v.dump(2, ' ', false, J::error_handler_t::replace));
  EXPECT_EQ(dump_compact(v), v.dump(-1, ' ', false, J::error_handler_t::replace));
}

// Every kind of value, nested every way, and the strings the writer escapes, replaces or copies
// whole (also past sixteen bytes, where the plain-text scan takes blocks).
TEST(JsonWrite, GivesTheLibrarysTextForEveryValue) {
  const std::string long_plain(40, 'x');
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
  Json strings = Json::array();
  Json keyed = Json::object();
  for (const std::string& t : texts) {
    strings.push_back(t);
    keyed[t] = t;
  }
  Json binary_in_array = Json::array({Json::binary({1, 2, 255}), Json::binary({}, 7)});
  Json discarded = Json::array({Json(Json::value_t::discarded)});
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
    expect_library_text(v);
  }

  // Long arrays and objects side by side, and long members before many short ones: the writer
  // guesses the room the rest will take from the first members.
  Json siblings = Json::array();
  for (int i = 0; i < 100; ++i) {
    Json inner = Json::array();
    for (int j = 0; j < 70; ++j) inner.push_back(i * j);
    siblings.push_back(Json{{"n", i}, {"inner", inner}});
  }
  Json long_first = Json::object();
  for (int i = 0; i < 200; ++i) long_first[fmt::format("k{:03}", i)] = std::string(i < 16 ? 5000 : 1, 'v');
  for (const Json* v : {&siblings, &long_first}) expect_library_text(*v);

  // Deep nesting: objects and arrays in turn, each with a scalar beside the inner value.
  Json deep = "bottom";
  for (int level = 0; level < 200; ++level)
    deep = level % 2 ? Json{{"k", level}, {"v", deep}} : Json::array({level, deep});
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
  const std::vector<std::string> odd{"cassa_{:05}.csv",    "dir\\{}\\\"q\".log",
                                     "tab\t{}\x01.csv",    "vendite {} caff\xc3\xa8 \xe2\x82\xac.csv",
                                     "latin1 {} \xe8.csv", "\xf0\x9f\x92\xb6_{}"};
  Json doc = {{"files", Json::object()}};
  OrderedJson ordered = {{"files", OrderedJson::object()}};
  for (int i = 0; i < 1000; ++i) {
    const std::string name = fmt::format(fmt::runtime(odd[i % odd.size()]), i);
    const std::int64_t mtime = i % 7 == 0 ? -i : 1600000000 + std::int64_t{i} * 977;
    const std::uint64_t size = i % 11 == 0 ? std::numeric_limits<std::uint64_t>::max() - i : 475u + i;
    Json entry = {{"mtime", mtime}, {"size", size}};
    if (i % 13 == 0) entry["lines"] = Json::array({i, "x", Json::object()});
    doc["files"][name] = entry;
    ordered["files"][name] = OrderedJson::parse(entry.dump());
  }
  ASSERT_EQ(doc["files"].size(), 1000u);
  expect_library_text(doc);
  expect_library_text(ordered);
}

TEST(Json, DumpsReplaceInvalidUtf8InsteadOfThrowing) {
  Json v = {{"b", "x\xFFy"}, {"a", 1}};
  EXPECT_EQ(dump_compact(v), "{\"a\":1,\"b\":\"x\xEF\xBF\xBDy\"}");
  OrderedJson o;
  o["b"] = 1;
  o["a"] = "\xC3\xA8";
  EXPECT_EQ(dump_compact(o), "{\"b\":1,\"a\":\"\xC3\xA8\"}");
  EXPECT_EQ(dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": \"\xC3\xA8\"\n}");
}

}  // namespace
}  // namespace mirvek
