// Argument decoding: what each argument type accepts and the one invalid-argument text.
#include "commands/args.h"

#include <gtest/gtest.h>

using mirvek::commands::CommandArgs;
namespace cmd = mirvek::commands;

namespace {

// Parses raw text, so each test can pass malformed JSON straight to the decoders.
CommandArgs args_of(std::string_view json) { return CommandArgs::parse(json); }

}  // namespace

TEST(DecodePort, OnlyIntegersFromZeroTo65535) {
  struct Case {
    std::string_view args;
    std::optional<std::uint16_t> port;
  };
  // Only integer literals pass. 80.0 and 1e3 fail although they are whole numbers, and so do
  // 65536, -1 and 2^64, which does not fit in 64 bits. Every failure starts with the key and
  // command in backticks.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"port":0})", 0},
           {R"({"port":8092})", 8092},
           {R"({"port":65535})", 65535},
           {R"({"port":65536})", std::nullopt},
           {R"({"port":-1})", std::nullopt},
           {R"({"port":80.5})", std::nullopt},
           {R"({"port":80.0})", std::nullopt},
           {R"({"port":1e3})", std::nullopt},
           {R"({"port":"8092"})", std::nullopt},
           {R"({"port":true})", std::nullopt},
           {R"({"port":null})", std::nullopt},
           {R"({"port":18446744073709551616})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    auto r = cmd::decode_port("test_connector", "port", args_of(c.args));
    if (c.port) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(*r, *c.port) << c.args;
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_TRUE(r.error().starts_with("invalid argument `port` for command `test_connector`: "))
          << r.error();
    }
  }
}

TEST(DecodeText, StringsOnlyAndOptionalAcceptsNullOrAbsence) {
  struct Case {
    std::string_view args;
    std::optional<std::string> text;                     // decode_text
    std::optional<std::optional<std::string>> optional;  // decode_optional_text; outer nullopt: error
  };
  using O = std::optional<std::string>;
  // decode_text keeps the string exactly, spaces included, and fails on null, on a missing key and
  // on any non-string. decode_optional_text turns null or a missing key into an empty optional but
  // still fails on numbers, booleans, arrays and objects. Keys are case-sensitive: "K" leaves "k"
  // absent.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"k":"abc"})", "abc", O("abc")},
           {R"({"k":""})", "", O("")},
           {R"({"k":"  #T#1# "})", "  #T#1# ", O("  #T#1# ")},
           {R"({"k":null})", std::nullopt, O()},
           {R"({})", std::nullopt, O()},
           {R"({"k":12})", std::nullopt, std::nullopt},
           {R"({"k":true})", std::nullopt, std::nullopt},
           {R"({"k":["a"]})", std::nullopt, std::nullopt},
           {R"({"k":{"a":1}})", std::nullopt, std::nullopt},
           {R"({"K":"abc"})", std::nullopt, O()},
       }) {
    auto t = cmd::decode_text("c", "k", args_of(c.args));
    EXPECT_EQ(t.has_value(), c.text.has_value()) << c.args;
    if (t && c.text) {
      EXPECT_EQ(*t, *c.text) << c.args;
    }
    auto o = cmd::decode_optional_text("c", "k", args_of(c.args));
    EXPECT_EQ(o.has_value(), c.optional.has_value()) << c.args;
    if (o && c.optional) {
      EXPECT_EQ(*o, *c.optional) << c.args;
    }
  }
}

TEST(DecodeBool, OnlyJsonBooleans) {
  struct Case {
    std::string_view args;
    std::optional<bool> value;
  };
  // Only true and false decode; the string "true", 1, null and a missing key all fail.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"enabled":true})", true},
           {R"({"enabled":false})", false},
           {R"({"enabled":"true"})", std::nullopt},
           {R"({"enabled":1})", std::nullopt},
           {R"({"enabled":null})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    auto r = cmd::decode_bool("set_autostart", "enabled", args_of(c.args));
    EXPECT_EQ(r.has_value(), c.value.has_value()) << c.args;
    if (r && c.value) {
      EXPECT_EQ(*r, *c.value) << c.args;
    }
  }
}

TEST(CommandArgs, TextThatIsNotAnObjectHasNoKeys) {
  std::string deep(1000, '[');
  // Empty text, non-objects, a cut-off object and an object followed by extra text all read as
  // having no port.
  for (std::string_view text : {"", "null", "[1,2]", "\"port\"", "{\"port\":", "{\"port\":1} x", "42"}) {
    EXPECT_FALSE(cmd::decode_port("c", "port", args_of(text))) << text;
  }
  // A valid port next to 1000 nested arrays still fails, so the whole text is refused.
  const std::string too_deep = R"({"port":1,"x":)" + deep + std::string(1000, ']') + "}";
  EXPECT_FALSE(cmd::decode_port("c", "port", args_of(too_deep)));
  // Three levels of nesting are accepted, and the port after them reads as 7.
  EXPECT_EQ(cmd::decode_port("c", "port", args_of(R"({"x":[[[]]],"port":7})")).value(), 7);
}

TEST(DecodeSaveConfigArg, ObjectAndArrayFormsAreOneRecord) {
  mirvek::config::Config expected;
  expected.configured = true;
  expected.destination.deviceName = "CASSA-2";

  struct Case {
    std::string args;
    bool ok;
  };
  // The array form is read by position: the second element fills configured and the fourth fills
  // destination, matching the object form. Unknown object keys are ignored and four elements are
  // enough, but a sixth element fails. A bad value nested inside, such as schemaVersion -1 or a
  // connector port of 65536, fails the whole argument.
  for (const auto& c : std::initializer_list<Case>{
           {R"({"config":{"configured":true,"destination":{"deviceName":"CASSA-2"}}})", true},
           {R"({"config":{"configured":true,"destination":{"deviceName":"CASSA-2"},"unknown":5}})", true},
           {R"({"config":[1,true,{},{"deviceName":"CASSA-2"},{}]})", true},
           {R"({"config":[1,true,{},{"deviceName":"CASSA-2"}]})", true},
           {R"({"config":[1,true,{},{"deviceName":"CASSA-2"},{},7]})", false},
           {R"({"config":null})", false},
           {R"({"config":"{}"})", false},
           {R"({"config":{"schemaVersion":-1}})", false},
           {R"({"config":{"source":{"connector":{"port":65536}}}})", false},
           {R"({})", false},
       }) {
    auto r = cmd::decode_save_config_arg("save_config", args_of(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << c.args << (r ? "" : ": " + r.error());
    if (r) {
      EXPECT_EQ(*r, expected) << c.args;
    } else {
      EXPECT_TRUE(r.error().starts_with("invalid argument `config` for command `save_config`: "))
          << r.error();
    }
  }
  // A number where the record belongs gets an error that names the Config record.
  auto wrong = cmd::decode_save_config_arg("save_config", args_of(R"({"config":5})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("Config record"), std::string::npos) << wrong.error();
}

TEST(DecodeLogsConfigArg, ObjectAndArrayForms) {
  mirvek::config::LogsConfig expected;
  expected.enabled = true;
  expected.folder = "/var/log/cash";
  struct Case {
    std::string args;
    bool ok;
  };
  // Arrays of two and of twelve elements decode. The twelve-element array still equals expected,
  // so its ten values after the folder agree with LogsConfig's defaults. A thirteenth element, a
  // string for enabled, a bare boolean or a missing logsConfig key all fail.
  for (
      const auto& c : std::initializer_list<Case>{
          {R"({"logsConfig":{"enabled":true,"folder":"/var/log/cash"}})", true},
          {R"({"logsConfig":[true,"/var/log/cash"]})", true},
          {R"({"logsConfig":[true,"/var/log/cash","*.log;*.csv;*.txt;*.json","auto","auto","auto","auto",true,"fallback",null,true,true]})",
           true},
          {R"({"logsConfig":[true,"/var/log/cash","*.log;*.csv;*.txt;*.json","auto","auto","auto","auto",true,"fallback",null,true,true,1]})",
           false},
          {R"({"logsConfig":{"enabled":"yes"}})", false},
          {R"({"logsConfig":true})", false},
          {R"({"config":{}})", false},
      }) {
    auto r = cmd::decode_logs_config_arg("preview_logs", args_of(c.args));
    ASSERT_EQ(r.has_value(), c.ok) << c.args << (r ? "" : ": " + r.error());
    if (r) {
      EXPECT_EQ(*r, expected) << c.args;
    }
  }
}
