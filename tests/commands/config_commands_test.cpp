// get_config, get_status, save_config, import_config, set_token and clear_token against real
// files in a fresh data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/push.h"
#include "agent/state.h"
#include "command_fixture.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/token_store.h"

namespace fs = std::filesystem;
using mirvek::Json;
using mirvek::commands::testing::top_level_keys;
using mirvek::testing::read_file;
using mirvek::testing::write_file;

namespace {

// True when every object in the text lists its keys in ascending byte order.
bool keys_sorted_everywhere(const std::string& text) {
  // Reserializing compactly and comparing byte for byte only holds when the text is already
  // compact, and relies on the parsed object writing its keys in ascending order.
  return mirvek::dump_compact(Json::parse(text)) == text;
}

}  // namespace

class ConfigCommands : public mirvek::commands::testing::CommandTest {
 protected:
  // A failed command records a non-fatal failure with its error and returns a null Json, so the
  // lookups that follow still run.
  Json json(std::string_view name, std::string_view args = "{}") {
    auto r = run(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    return r ? Json::parse(*r) : Json();
  }
  fs::path config_file() const { return data_dir() / "config.json"; }
  fs::path token_file() const { return data_dir() / "token.dat"; }
};

// A fresh data folder has no config file or token, so the reply carries the default Config, no
// token and no preview; its six keys come in ascending order at every depth.
TEST_F(ConfigCommands, GetConfigOnAFreshMachine) {
  auto r = run("get_config");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(top_level_keys(*r), (std::vector<std::string>{"config", "dataDir", "hasToken", "simulatorRunning",
                                                          "tokenPreview", "version"}));
  EXPECT_TRUE(keys_sorted_everywhere(*r)) << *r;
  const Json reply = Json::parse(*r);
  EXPECT_EQ(reply["config"], mirvek::config::serialize_config_value(mirvek::config::Config{}));
  EXPECT_EQ(reply["dataDir"], data_dir().string());
  EXPECT_EQ(reply["hasToken"], false);
  EXPECT_EQ(reply["simulatorRunning"], false);
  EXPECT_TRUE(reply["tokenPreview"].is_null());
  EXPECT_EQ(reply["version"], "0.1.16");
}

// Trimming happens before the length check, and the check counts bytes, not characters: eight é
// take 2 bytes each, 16 in all, and pass, while seven é plus a is 15 bytes and fails. The Unicode
// spaces in the second case are trimmed like ASCII ones.
TEST_F(ConfigCommands, SetTokenTrimsAndNeedsSixteenBytes) {
  struct Case {
    std::string given;                  // JSON string contents
    std::optional<std::string> stored;  // nullopt: rejected as too short
  };
  for (const auto& c : std::initializer_list<Case>{
           {"  abcdefghijklmnop  ", "abcdefghijklmnop"},
           {"\u3000\u00a0abcdefghijklmnop\u2029", "abcdefghijklmnop"},
           {"abcdefghijklmno", std::nullopt},
           {"  abcdefghijklmno \t", std::nullopt},
           {"", std::nullopt},
           {" \t\n ", std::nullopt},
           {"éééééééé", "éééééééé"},    // 8 characters, 16 bytes
           {"éééééééa", std::nullopt},  // 8 characters, 15 bytes
       }) {
    // Clearing first makes each rejected case show that no file and no in-memory token appear,
    // rather than seeing a token left by the previous case.
    ASSERT_TRUE(run("clear_token"));
    auto r = run("set_token", mirvek::dump_compact(Json{{"token", c.given}}));
    if (!c.stored) {
      ASSERT_FALSE(r) << c.given;
      EXPECT_EQ(r.error(), "Il token del dispositivo sembra troppo corto");
      EXPECT_FALSE(fs::exists(token_file())) << c.given;
      EXPECT_FALSE(services.state->token.copy()) << c.given;
      continue;
    }
    ASSERT_TRUE(r) << c.given << ": " << r.error();
    // For the ASCII cases the preview is abcdef followed by an ellipsis.
    const std::string preview = mirvek::utf8_prefix(*c.stored, 6) + "…";
    EXPECT_EQ(*r, R"({"tokenPreview":")" + preview + R"("})");
    EXPECT_EQ(services.state->token.copy(), c.stored);
    EXPECT_EQ(mirvek::config::load_token(env->data_folder), c.stored) << "token.dat holds the trimmed token";
    const Json cfg = json("get_config");
    EXPECT_EQ(cfg["hasToken"], true);
    EXPECT_EQ(cfg["tokenPreview"], preview);
    EXPECT_EQ(json("get_status")["tokenReady"], true);
  }
}

// A number, null, a missing key and a short string are all refused, and neither token.dat's bytes
// nor the token in memory change.
TEST_F(ConfigCommands, SetTokenRejectionsLeaveTheStoredTokenAlone) {
  ASSERT_TRUE(run("set_token", R"({"token":"first-token-0123456789"})"));
  const std::string before = read_file(token_file());
  for (std::string_view args :
       {R"({"token":12345678901234567})", R"({"token":null})", R"({})", R"({"token":"short"})"}) {
    EXPECT_FALSE(run("set_token", args)) << args;
    EXPECT_EQ(read_file(token_file()), before) << args;
    EXPECT_EQ(services.state->token.copy(), "first-token-0123456789") << args;
  }
  // The token is never echoed anywhere but as its preview.
  for (std::string_view name : {"get_config", "get_status"}) {
    EXPECT_EQ(run(name)->find("first-token-0123456789"), std::string::npos) << name;
  }
}

TEST_F(ConfigCommands, SetTokenKeepsTheTokenInMemoryWhenTheFileCannotBeWritten) {
  services.state->token.replace("held-in-memory-0123");
  // The data folder's place is taken by a plain file, so nothing can be stored.
  write_file(data_dir(), "not a folder");
  // With the data folder replaced by a plain file the store cannot be written, and the token held
  // in memory is not replaced by the new one.
  auto r = run("set_token", R"({"token":"a-new-token-0123456789"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(services.state->token.copy(), "held-in-memory-0123");
}

// Only the missing-token error is cleared, and only when the token is stored: a refused short
// token leaves it, and any other error such as HTTP 500 survives a successful store.
TEST_F(ConfigCommands, StoringATokenEndsOnlyTheMissingTokenPushError) {
  struct Case {
    std::string_view error_before;
    std::string_view token;
    std::optional<std::string> error_after;
  };
  const std::string no_token(mirvek::agent::kNoToken);
  for (const auto& c : std::initializer_list<Case>{
           {mirvek::agent::kNoToken, "stored-token-0123456789", std::nullopt},
           {mirvek::agent::kNoToken, "short", no_token},  // refused: still no token
           {"HTTP 500", "stored-token-0123456789", "HTTP 500"},
       }) {
    ASSERT_TRUE(run("clear_token"));
    services.state->status.with(
        [&](mirvek::agent::AgentStatus& s) { s.lastPushError = std::string(c.error_before); });
    (void)run("set_token", mirvek::dump_compact(Json{{"token", c.token}}));
    const Json status = json("get_status");
    if (c.error_after) {
      EXPECT_EQ(status["lastPushError"], *c.error_after) << c.error_before << " / " << c.token;
    } else {
      EXPECT_TRUE(status["lastPushError"].is_null()) << status;
      EXPECT_EQ(status["tokenReady"], true);
    }
  }
}

// clear_token answers JSON null whether or not a file existed, and also forgets a token held only
// in memory.
TEST_F(ConfigCommands, ClearTokenRemovesFileAndForgetsToken) {
  ASSERT_TRUE(run("set_token", R"({"token":"abcdefghijklmnopqrst"})"));
  ASSERT_TRUE(fs::exists(token_file()));
  EXPECT_EQ(run("clear_token").value(), "null");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(json("get_config")["hasToken"], false);
  EXPECT_EQ(json("get_status")["tokenReady"], false);

  // No file at all: still null, and a token held only in memory is forgotten.
  services.state->token.replace("only-in-memory-012345");
  EXPECT_EQ(run("clear_token").value(), "null");
  EXPECT_FALSE(services.state->token.copy());
}

TEST_F(ConfigCommands, ClearTokenFailureKeepsTheToken) {
  services.state->token.replace("kept-token-0123456789");
  // A non-empty folder where token.dat should be cannot be removed as a file.
  write_file(token_file() / "inner", "x");
  // A non-empty folder named token.dat cannot be removed, so clear_token fails with a remove
  // token: prefix and the in-memory token stays as it was.
  auto r = run("clear_token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remove token: ")) << r.error();
  EXPECT_EQ(services.state->token.copy(), "kept-token-0123456789");
}

// save_config writes and echoes the config exactly as sent, with a one-second poll interval and an
// invalid commandTotals. The state reloads it with the interval raised to 2 and commandTotals
// replaced by #T#1#.
TEST_F(ConfigCommands, SaveConfigWritesAsReceivedAndTheStateLoadsItClamped) {
  mirvek::config::Config sent;
  sent.configured = true;
  sent.source.connector.pollIntervalSecs = 1;
  sent.source.connector.commandTotals = "not a command";
  const std::string args = R"({"config":)" + mirvek::config::serialize_config_compact(sent) + "}";

  auto r = run("save_config", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, mirvek::config::serialize_config_compact(sent));
  // The reply follows serialization order, with schemaVersion first, not ascending key order.
  EXPECT_EQ(top_level_keys(*r).front(), "schemaVersion");

  const Json file = Json::parse(read_file(config_file()));
  EXPECT_EQ(file["source"]["connector"]["pollIntervalSecs"], 1);
  EXPECT_EQ(file["source"]["connector"]["commandTotals"], "not a command");

  const Json held = json("get_config")["config"];
  EXPECT_EQ(held["configured"], true);
  EXPECT_EQ(held["source"]["connector"]["pollIntervalSecs"], 2);
  EXPECT_EQ(held["source"]["connector"]["commandTotals"], "#T#1#");
}

// Five positional elements are accepted: as the expected Config shows, the second sets configured
// and the third sets source, here its priority, while the empty objects leave the rest at
// defaults.
TEST_F(ConfigCommands, SaveConfigArrayFormIsAccepted) {
  auto r = run("save_config", R"({"config":[1,true,{"priority":"logs_only"},{},{}]})");
  ASSERT_TRUE(r) << r.error();
  mirvek::config::Config expected;
  expected.configured = true;
  expected.source.priority = "logs_only";
  EXPECT_EQ(*r, mirvek::config::serialize_config_compact(expected));
  EXPECT_EQ(services.state->config.copy(), expected);
}

// Each of these is refused as an invalid config argument: missing, null, a string holding JSON,
// six array elements, a fractional schemaVersion and a negative batchSize. The file's bytes and
// the held config stay as they were after the first save.
TEST_F(ConfigCommands, RejectedSaveLeavesConfigFileBytesUnchanged) {
  ASSERT_TRUE(run("save_config", R"({"config":{"configured":true}})"));
  const std::string before = read_file(config_file());
  const auto held = services.state->config.copy();
  for (std::string_view args :
       {R"({})", R"({"config":null})", R"({"config":"{}"})", R"({"config":[1,true,{},{},{},{}]})",
        R"({"config":{"schemaVersion":1.5}})", R"({"config":{"destination":{"batchSize":-3}}})"}) {
    auto r = run("save_config", args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().starts_with("invalid argument `config` for command `save_config`: ")) << r.error();
    EXPECT_EQ(read_file(config_file()), before) << args;
    EXPECT_EQ(services.state->config.copy(), held) << args;
  }
}

// A write failure is reported without the invalid argument prefix, which keeps it apart from
// validation errors, and the held config is not changed.
TEST_F(ConfigCommands, FailedWriteLeavesStateAsItWas) {
  const auto held = services.state->config.copy();
  write_file(data_dir(), "not a folder");
  auto r = run("save_config", R"({"config":{"configured":true}})");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().starts_with("invalid argument")) << r.error();
  EXPECT_EQ(services.state->config.copy(), held);
}

// Leading and trailing whitespace and the array form are accepted. Two documents, trailing bytes,
// a wrong type and empty text are refused with a message that names a line, leaving the file
// untouched.
TEST_F(ConfigCommands, ImportConfig) {
  struct Case {
    std::string payload;
    bool ok;
  };
  for (const auto& c : std::initializer_list<Case>{
           {R"({"configured":true,"destination":{"storeId":"S1"}})", true},
           {"  \n{}\n ", true},
           {R"([1,true])", true},
           {R"({"configured":true} {"configured":false})", false},
           {R"({"configured":true}x)", false},
           {R"({"configured":"yes"})", false},
           {"", false},
       }) {
    // Every case starts from the same saved config, so a refused import can be checked against the
    // file bytes just before it.
    ASSERT_TRUE(run("save_config", R"({"config":{"destination":{"storeId":"BEFORE"}}})"));
    const std::string before = read_file(config_file());
    auto r = run("import_config", mirvek::dump_compact(Json{{"payload", c.payload}}));
    if (!c.ok) {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_TRUE(r.error().starts_with("Config non valida: ")) << r.error();
      EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
      EXPECT_EQ(read_file(config_file()), before) << c.payload;
      continue;
    }
    ASSERT_TRUE(r) << c.payload << ": " << r.error();
    auto parsed = mirvek::config::config_from_text(c.payload);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*r, mirvek::config::serialize_config_compact(*parsed));
    EXPECT_EQ(services.state->config.copy(), *parsed);
    // The file holds the pretty serialization, ending in a line feed only when the file written by
    // save_config did.
    EXPECT_EQ(read_file(config_file()),
              mirvek::config::serialize_config_pretty(*parsed) + (before.ends_with("\n") ? "\n" : ""));
  }
  // A missing payload key gets the argument-checking message, not the Config non valida one.
  EXPECT_EQ(run("import_config", "{}").error(),
            "invalid argument `payload` for command `import_config`: missing required key");
  // An empty object imports as a config with configured false.
  auto empty = run("import_config", R"({"payload":"{}"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json::parse(*empty)["configured"], false);
}

// Text that is not JSON is refused with the reader's own message and our position, never with the
// library's tag or its position, wherever the fault lies: right after a number or a string that
// ends a line (the reader has read the line feed ahead), at the first byte, at the end of the text,
// within a line.
TEST_F(ConfigCommands, ImportConfigNamesASyntaxErrorWithTheReadersMessageAlone) {
  struct Case {
    std::string payload;
    std::string message;  // the reader's, before " at line L column C"
  };
  // These are the two messages most cases share, differing only in which literal was unexpected.
  const std::string object_string =
      "syntax error while parsing object - unexpected string literal; expected '}'";
  const std::string object_number =
      "syntax error while parsing object - unexpected number literal; expected '}'";
  for (const auto& c : std::initializer_list<Case>{
           {"{\n  \"configured\": true,\n  \"destination\": {\"batchSize\": 5 6\n}}", object_number},
           {"{\n  \"a\": 1,\n  \"b\": 2 3\r\n}", object_number},
           {"[true,\n[1 2\n]]", "syntax error while parsing array - unexpected number literal; expected ']'"},
           {"{\n  \"configured\": true,\n  \"system\": {\"x\": 1}\n  \"destination\": {}\n}", object_string},
           {"{\n  \"a\": 12\n\"b\": 2}", object_string},
           {"{\r\n  \"a\": 1.5\r\n  \"b\": 2\r\n}", object_string},
           {"{\n  \"a\": \"text\"\n  \"b\": 2\n}", object_string},
           {"{\n  \"a\": 1\n\n", "syntax error while parsing object - unexpected end of input; expected '}'"},
           {"x{}", "syntax error while parsing value - invalid literal; last read: 'x'"},
           {"{\"configured\": tru}",
            "syntax error while parsing value - invalid literal; last read: '\"configured\": tru}'"},
       }) {
    auto r = run("import_config", mirvek::dump_compact(Json{{"payload", c.payload}}));
    ASSERT_FALSE(r) << c.payload;
    // Only the prefix up to at line is compared, so the line and column numbers themselves are not
    // pinned down.
    const std::string lead = "Config non valida: " + c.message + " at line ";
    EXPECT_TRUE(r.error().starts_with(lead)) << c.payload << "\n -> " << r.error();
  }
}

// The status keys come in a fixed order, source first, rather than ascending; a fresh state
// reports no source, no device name, no token and nothing set aside.
TEST_F(ConfigCommands, GetStatusOnAFreshState) {
  auto r = run("get_status");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      top_level_keys(*r),
      (std::vector<std::string>{"source", "connected", "lastReadAt", "lastReadError", "lastPushAt",
                                "lastPushError", "lastSnapshot", "lastSnapshotAt", "lastEvents", "queueLen",
                                "cycles", "deviceName", "tokenReady", "lastSetAside", "setAsideLen"}));
  const Json s = Json::parse(*r);
  EXPECT_EQ(s["source"], "none");
  EXPECT_TRUE(s["lastSetAside"].is_null());
  EXPECT_EQ(s["setAsideLen"], 0);
  EXPECT_TRUE(s["deviceName"].is_null());
  EXPECT_EQ(s["tokenReady"], false);
}
