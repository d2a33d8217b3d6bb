/*
 * config_from_text parses JSON with a depth limit and decodes it into a Config that starts from
 * the defaults; its errors end with " at line N column M". config_from_value decodes an already
 * parsed Json by the same rules, and its errors carry no position. A record read from an object
 * takes fields by exact name, ignores unknown keys and, in text, rejects duplicates. A record read
 * from an array fills fields in declaration order and rejects more elements than it has fields.
 * SourcePriority keeps its text as written and derives its kind once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "common/json_tree.h"
#include "common/record_decode.h"
#include "config/config.h"
#include "config/fields.h"

namespace mirvek::config {
namespace {

// The logs record read from text by the decoder config_from_text runs for the whole record (its
// errors without their position): the application reads the logs record only as a value.
Result<LogsConfig> logs_config_from_text(std::string_view text) {
  // Uses the same depth limit as config_from_text, so nesting is bounded the same way for the logs
  // record.
  auto tree = parse_json_node(text, kConfigJsonDepth);
  if (!tree) return fail(std::move(tree.error().text));
  LogsConfig rec{};
  // DecodeRules{} is the default rule set; decode_record returns an error only when decoding
  // fails.
  if (auto e = decode_record(JsonNodeView(*tree), rec, DecodeRules{})) return fail(std::move(e->text));
  return rec;
}

// Text errors must end with this suffix and value errors must not, which tells the two decoders
// apart.
const std::regex kPosition(R"( at line \d+ column \d+$)");

struct Accepted {
  std::string text;
  std::function<bool(const Config&)> check;
};

TEST(ConfigDecodeText, AcceptedInputsFillFromTheDefaults) {
  const Config d;
  // Each accepted text is paired with a check, because a partial record must change only the
  // fields it names.
  for (
      const auto& c : std::vector<Accepted>{
          {"{}", [&](const Config& c) { return c == d; }},
          {"[]", [&](const Config& c) { return c == d; }},
          {" \t\r\n{}\n\n \t", [&](const Config& c) { return c == d; }},
          {R"({"schemaVersion":2})",
           [&](const Config& c) {
             // Only schemaVersion changes; the other sections keep their defaults.
             return c.schemaVersion == 2 && c.source == d.source && c.system == d.system;
           }},
          {R"({"source":{"connector":{"port":9000}}})",
           [&](const Config& c) {
             // Fields missing from the partial connector, and the sibling sections, all keep their
             // defaults.
             return c.source.connector.port == 9000 && c.source.connector.host == "127.0.0.1" &&
                    c.source.priority == "connector_first" && c.source.logs == LogsConfig{} &&
                    c.destination == d.destination;
           }},
          {R"({"Configured":true,"PORT":1,"other":{"deep":[1,2,{"x":null}]},"n":1.5e300})",
           [&](const Config& c) { return c == d; }},
          {R"({"source":{"connector":{"en\u0061bled":false}}})",
           [](const Config& c) { return !c.source.connector.enabled; }},
          {R"({"source":{"logs":{"importFrom":null}}})",
           [](const Config& c) { return !c.source.logs.importFrom; }},
          {R"({"source":{"logs":{"importFrom":""}}})",
           [](const Config& c) { return c.source.logs.importFrom == std::optional<std::string>(""); }},
          {R"({"source":{"logs":{"importFrom":"31/13/2026"}}})",
           [](const Config& c) {
             // importFrom is taken as any string; its contents are not checked here.
             return c.source.logs.importFrom == std::optional<std::string>("31/13/2026");
           }},
          {R"({"source":{"connector":{"port":65535,"maxAttempts":4294967295,"backoffMs":18446744073709551615}}})",
           [](const Config& c) {
             // Each unsigned field accepts the top of its width: 65535, 4294967295 and
             // 18446744073709551615.
             return c.source.connector.port == 65535 && c.source.connector.maxAttempts == 4294967295u &&
                    c.source.connector.backoffMs == 18446744073709551615ull;
           }},
          {R"({"source":{"connector":{"port":-0}}})",
           [](const Config& c) { return c.source.connector.port == 0; }},
          {"[1,true]",
           [&](const Config& c) { return c.schemaVersion == 1 && c.configured && c.source == d.source; }},
          {R"({"source":["logs_only"]})",
           [&](const Config& c) {
             // An array for SourceConfig fills only its first field, the priority; the rest keep
             // their defaults.
             return c.source.priority == "logs_only" && c.source.connector == d.source.connector &&
                    c.source.logs == d.source.logs;
           }},
          {R"({"source":{"connector":{"commandTotals":" #X# "}}})",
           [](const Config& c) { return c.source.connector.commandTotals == " #X# "; }},
          {R"({"system":{"theme":"caff\u00e8 \ud83d\ude00"}})",
           [](const Config& c) { return c.system.theme == "caff\xC3\xA8 \xF0\x9F\x98\x80"; }},
      }) {
    // Every accepted text must decode, and the error is shown if one does not.
    auto r = config_from_text(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error();
    EXPECT_TRUE(c.check(*r)) << c.text;
  }
}

// The priority is decided once, as it is decoded; its text, known or not, is written back as it
// came, in every form.
TEST(ConfigDecodeText, PriorityIsDecidedOnceAndItsTextKept) {
  using Kind = SourcePriority::Kind;
  struct Case {
    std::string text;
    Kind kind;
  };
  // Only the exact lower-case texts select a kind. Upper case, a leading space, empty text or
  // anything else gives connector_first, while the text itself is kept.
  for (const auto& c : std::vector<Case>{
           {"connector_first", Kind::connector_first},
           {"connector_only", Kind::connector_only},
           {"logs_only", Kind::logs_only},
           {"LOGS_ONLY", Kind::connector_first},
           {" logs_only", Kind::connector_first},
           {"", Kind::connector_first},
           {"caff\u00e8", Kind::connector_first},
       }) {
    SCOPED_TRACE(c.text);
    const std::string text = R"({"source":{"priority":")" + c.text + R"("}})";
    auto r = config_from_text(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source.priority.kind(), c.kind);
    // Re-reading the pretty form must give an equal Config and the same text again, so an unknown
    // priority survives a save.
    auto again = config_from_text(serialize_pretty(*r));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *r);
    EXPECT_EQ(serialize_pretty(*again), serialize_pretty(*r));
    EXPECT_EQ(serialize_value(*r)["source"]["priority"], serialize_value(*again)["source"]["priority"]);
    // 13 is the length of {"priority":", so the compact form begins with the priority field and
    // its exact text.
    EXPECT_EQ(serialize_compact(r->source).substr(0, 13 + r->source.priority.text().size()),
              R"({"priority":")" + r->source.priority.text());
  }
  // A default SourcePriority is connector_first. Assigning a literal or a std::string re-derives
  // the kind.
  SourcePriority p;
  EXPECT_EQ(p.kind(), Kind::connector_first);
  EXPECT_EQ(p, "connector_first");
  p = "connector_only";
  EXPECT_EQ(p.kind(), Kind::connector_only);
  p = std::string("logs_only");
  EXPECT_EQ(p.kind(), Kind::logs_only);
}

TEST(ConfigDecodeText, RejectedInputsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string fragment;  // part of the error text
  };
  // 200 nested arrays exceed the depth limit even inside an unknown field.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const auto& c : std::initializer_list<Case>{
           {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
           {"", "line 1 column 0"},
           {"{} {}", "trailing characters at line 1 column 4"},
           {"{}x", "trailing characters"},
           {"[1,true,{},{},{},6]", "trailing characters"},
           {"{\"configured\":1}", "invalid type: integer `1`, expected a boolean"},
           {"{\"configured\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
           {"{\"configured\":null}", "invalid type: null, expected a boolean"},
           {"{\"source\":{\"logs\":{\"folder\":null}}}", "expected a string"},
           {"{\"source\":{\"logs\":{\"importFrom\":5}}}", "expected a string or null"},
           {"{\"source\":{\"connector\":{\"port\":65536}}}", "invalid value: integer `65536`, expected u16"},
           {"{\"source\":{\"connector\":{\"port\":-1}}}", "invalid value: integer `-1`, expected u16"},
           {"{\"source\":{\"connector\":{\"maxAttempts\":4294967296}}}", "expected u32"},
           {"{\"source\":{\"connector\":{\"backoffMs\":18446744073709551616}}}",
            "invalid value: integer `18446744073709551616`, expected u64"},
           {"{\"destination\":{\"batchSize\":5.0}}", "invalid type: floating point `5.0`"},
           {"{\"destination\":{\"pushIntervalSecs\":1e2}}", "invalid type: floating point `1e2`"},
           {"{\"source\":null}", "invalid type: null, expected struct SourceConfig"},
           {"{\"source\":\"x\"}", "invalid type: string \"x\", expected struct SourceConfig"},
           {"{\"source\":5}", "expected struct SourceConfig"},
           {"5", "expected struct Config"},
           {"{\"configured\":true,\"configured\":false}", "duplicate field `configured` at line 1 column 31"},
           {"{\"source\":{\"connector\":{\"port\":1,\"port\":2}}}", "duplicate field `port`"},
           {"{\"unknown\":" + deep + "}", "recursion limit exceeded"},
           {"{\"a\":tru}", "line 1 column"},
           {"{\"system\":{\"theme\":\"\xff\"}}", "line 1 column"},
           {"{\"system\":{\"theme\":\"\\ud800\"}}", "line 1 column"},
           {"{\"system\":{\"theme\":\"a\nb\"}}", "line"},
           {"{\n  \"configured\": 1\n}", "at line 2 column 17"},
           {"// c\n{}", "line 1"},
       }) {
    auto r = config_from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << c.text << " -> " << r.error();
    // Every text error, whatever its kind, ends with a line and column.
    EXPECT_TRUE(std::regex_search(r.error(), kPosition)) << r.error();
  }
}

TEST(ConfigDecodeValue, ParsedValuesFollowTheSameRules) {
  // A parsed value keeps the later of two repeated keys, so no duplicate can be seen any more.
  auto dup = config_from_value(Json::parse(R"({"configured":false,"configured":true})"));
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->configured);

  Json built = Json::object();
  // The library stores this as a signed integer; a non-negative one is accepted for the u16 port.
  built["source"]["connector"]["port"] = 9001;  // a signed integer in the value, but not negative
  auto b = config_from_value(built);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->source.connector.port, 9001);

  struct Case {
    Json value;
    std::string fragment;
  };
  for (const auto& c : std::initializer_list<Case>{
           {Json::parse("[1,true,{},{},{},6]"), "invalid length 6, expected fewer elements in array"},
           {Json{{"configured", 1}}, "expected a boolean"},
           {Json{{"source", {{"connector", {{"port", -1}}}}}}, "invalid value: integer `-1`, expected u16"},
           {Json{{"destination", {{"batchSize", 5.0}}}}, "floating point"},
           {Json{{"source", nullptr}}, "expected struct SourceConfig"},
           {Json("text"), "expected struct Config"},
       }) {
    auto r = config_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_NE(r.error().find(c.fragment), std::string::npos) << r.error();
    // Errors from a parsed value have no text to point into, so they carry no position.
    EXPECT_FALSE(std::regex_search(r.error(), kPosition)) << r.error();
  }

  // Built in place: copying a deeply nested value would itself recurse in the library.
  Json wrapper = Json::object();
  // Each step writes a new array into element 0 of the current one and descends into it, giving
  // 1000 levels.
  Json* at = &wrapper["unknown"];
  for (int i = 0; i < 1000; ++i) at = &((*at)[0] = Json::array());
  auto d = config_from_value(wrapper);
  ASSERT_FALSE(d);
  // The depth limit holds for values too, and the error is exactly this message with no position.
  EXPECT_EQ(d.error(), "recursion limit exceeded");
}

TEST(ConfigDecodeValue, RecordReadersForObjectsAndArrays) {
  // visit_map reads only objects and visit_seq only arrays; each fails on the other shape.
  auto m = config_visit_map(Json{{"configured", true}});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->configured);
  auto s = config_visit_seq(Json::array({7}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->schemaVersion, 7u);
  EXPECT_FALSE(config_visit_map(Json::array()));
  EXPECT_FALSE(config_visit_seq(Json::object()));
  // null is rejected with the struct's type name in the message.
  EXPECT_NE(config_visit_map(nullptr).error().find("invalid type: null, expected struct Config"),
            std::string::npos);

  auto lm = logs_config_visit_map(Json{{"enabled", true}, {"folder", "C:/logs"}});
  ASSERT_TRUE(lm);
  EXPECT_TRUE(lm->enabled);
  EXPECT_EQ(lm->folder, "C:/logs");
  EXPECT_EQ(lm->pattern, LogsConfig{}.pattern);
  // [true, "/var/log", "*.csv"] fills enabled, folder and pattern in order; format keeps its
  // default "auto".
  auto ls = logs_config_visit_seq(Json::array({true, "/var/log", "*.csv"}));
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->pattern, "*.csv");
  EXPECT_EQ(ls->format, "auto");
  EXPECT_NE(logs_config_visit_seq(Json{{"a", 1}}).error().find("expected struct LogsConfig"),
            std::string::npos);
}

TEST(ConfigDecodeValue, LogsConfigFromValueAndText) {
  // Fields absent from the object keep their defaults: skipProcessed stays true.
  auto v = logs_config_from_value(Json::parse(R"({"format":"csv","importFrom":"2026-01-02","watch":false})"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->format, "csv");
  EXPECT_EQ(v->importFrom, std::optional<std::string>("2026-01-02"));
  EXPECT_FALSE(v->watch);
  EXPECT_TRUE(v->skipProcessed);

  // Thirteen elements are more than LogsConfig has fields, so the array is rejected by its length.
  auto a = logs_config_from_value(
      Json::parse(R"([false,"","*.log","auto","auto","auto","auto",true,"fallback",null,true,true,1])"));
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find("invalid length 13"), std::string::npos) << a.error();

  // Duplicate keys are rejected in the logs record just as in the whole config.
  auto t = logs_config_from_text(R"({"delimiter":";","delimiter":","})");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("duplicate field `delimiter`"), std::string::npos);
  EXPECT_FALSE(logs_config_from_value(Json{{"hasHeader", "yes"}}));
  // config_from_text("{}") gives exactly the default Config.
  EXPECT_EQ(config_from_text("{}").value(), Config{});
}

}  // namespace
}  // namespace mirvek::config
