// The seven background commands against real peers: a scripted Connector and the built-in
// simulator on 127.0.0.1, a local HTTPS server with a certificate made at test time, real log
// files and the real data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "agent/api.h"
#include "agent/state.h"
#include "command_fixture.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "config/config.h"
#include "simulator/simulator.h"
#include "support/loopback_peer.h"
#include "support/test_api_server.h"

namespace fs = std::filesystem;
using mirvek::Json;
using mirvek::commands::testing::top_level_keys;
using mirvek::testing::CommandPeer;
using mirvek::testing::read_file;
using mirvek::testing::TestApiServer;
using mirvek::testing::TestCertificate;
using mirvek::testing::write_file;

namespace {

// Builds test_connector arguments for 127.0.0.1. The command key is added only when one is given,
// so nullopt tests its absence.
std::string test_connector_args(std::uint16_t port, const std::optional<Json>& command) {
  Json args{{"host", "127.0.0.1"}, {"port", port}};
  if (command) args["command"] = *command;
  return mirvek::dump_compact(args);
}

// The body the test server returns for a good token; commands must give it back unchanged.
const Json kVerifyAnswer = {{"deviceId", "dev-1"},  {"deviceName", "CASSA-BAR"}, {"companyId", "c-1"},
                            {"companyName", "Bar"}, {"storeId", "s-1"},          {"storeName", "Centro"},
                            {"source", "cashlogy"}};

}  // namespace

class BackgroundCommands : public mirvek::commands::testing::CommandTest {
 protected:
  // Trust the test server's certificate, as the client's CA bundle.
  void trust(const TestCertificate& certificate) {
    // Sets the client's CA file to this certificate, then calls restart_state() so commands run
    // afterwards use it.
    env->api.ca_file = certificate.cert.string();
    restart_state();
  }
};

TEST_F(BackgroundCommands, TestConnectorSanitisesTheCommand) {
  // The peer pads its answer with spaces and CRLF. The reply "got <sent>" shows that both are
  // stripped.
  CommandPeer peer([](const std::string& request) { return "  got " + request + "\r\n"; });
  struct Case {
    std::optional<Json> given;  // nullopt: key absent
    std::string sent;
  };
  // A missing, null or empty command, the unknown letter X, an inner space and an over-long
  // command all give #T#1#, and surrounding spaces are trimmed. #T# plus 28 digits plus # is 32
  // characters and is kept; one more digit makes 33 and falls back.
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, "#T#1#"},
           {Json(nullptr), "#T#1#"},
           {Json("  #S#1#  "), "#S#1#"},
           {Json("#E#1#"), "#E#1#"},
           {Json("#G#2#"), "#G#2#"},
           {Json("#X#1#"), "#T#1#"},
           {Json("#T#1"), "#T#1#"},
           {Json("#T# 1#"), "#T#1#"},
           {Json("#T#" + std::string(29, '1') + "#"), "#T#1#"},
           {Json("#T#" + std::string(28, '1') + "#"), "#T#" + std::string(28, '1') + "#"},
           {Json(""), "#T#1#"},
       }) {
    auto r = run("test_connector", test_connector_args(peer.port(), c.given));
    ASSERT_TRUE(r) << r.error();
    // The four reply keys come back in alphabetical order.
    EXPECT_EQ(top_level_keys(*r), (std::vector<std::string>{"command", "durationMs", "ok", "response"}));
    const Json reply = Json::parse(*r);
    EXPECT_EQ(reply["command"], c.sent);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_TRUE(reply["durationMs"].is_number_unsigned());
    EXPECT_EQ(reply["response"], "got " + c.sent);
    // The peer received exactly the sanitised command.
    EXPECT_EQ(peer.requests().back(), c.sent);
  }
}

TEST_F(BackgroundCommands, TestConnectorBadArgumentsOpenNoConnection) {
  CommandPeer peer([](const std::string&) { return "#0#"; });
  // Out-of-range, fractional, string and boolean ports, a missing host or port, and a non-string
  // host each fail with an argument error naming test_connector.
  for (std::string_view args :
       {R"({"host":"127.0.0.1","port":65536})", R"({"host":"127.0.0.1","port":-1})",
        R"({"host":"127.0.0.1","port":80.5})", R"({"host":"127.0.0.1","port":"8092"})",
        R"({"host":"127.0.0.1","port":true})", R"({"host":"127.0.0.1"})", R"({"port":8092})",
        R"({"host":1,"port":8092})"}) {
    auto r = run("test_connector", args);
    ASSERT_FALSE(r) << args;
    EXPECT_TRUE(r.error().starts_with("invalid argument `")) << r.error();
    EXPECT_NE(r.error().find("for command `test_connector`"), std::string::npos) << r.error();
  }
  // A non-string command is an error, not a fallback to #T#1#, and none of these calls opened a
  // connection.
  auto bad_command = run("test_connector", test_connector_args(peer.port(), Json(5)));
  ASSERT_FALSE(bad_command);
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(BackgroundCommands, TestConnectorBusyReplyIsASuccessAndFailuresAreTheExchangeTexts) {
  // #ER:CLAIM# passes through as a successful response after a single exchange.
  CommandPeer busy([](const std::string&) { return "#ER:CLAIM#"; });
  auto r = run("test_connector", test_connector_args(busy.port(), std::nullopt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json::parse(*r)["response"], "#ER:CLAIM#");
  EXPECT_EQ(busy.connections(), 1) << "one exchange, no retry";

  // Port 0 gives the refused-connection text. An unresolvable host gives an error with no "test: "
  // prefix.
  auto refused = run("test_connector", test_connector_args(0, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("connessione rifiutata: ")) << refused.error();
  auto unresolved = run("test_connector", R"({"host":"not a host","port":8092})");
  ASSERT_FALSE(unresolved);
  EXPECT_FALSE(unresolved.error().starts_with("test: ")) << unresolved.error();
}

// A host with a NUL inside is no address: cut at the NUL it would reach 127.0.0.1.
TEST_F(BackgroundCommands, TestConnectorRefusesAHostWithANul) {
  CommandPeer peer([](const std::string&) { return "#0#"; });
  // The explicit lengths 18 and 10 keep the NUL inside each std::string. Both hosts are refused
  // before any connection.
  for (const std::string& host : {std::string("127.0.0.1\0.example", 18), std::string("127.0.0.1\0", 10)}) {
    auto r = run("test_connector", mirvek::dump_compact(Json{{"host", host}, {"port", peer.port()}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("indirizzo non valido: ")) << r.error();
  }
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(BackgroundCommands, TestConnectorAgainstTheSimulator) {
  mirvek::simulator::Simulator sim(mirvek::system_clock(), mirvek::LocalZone::current());
  // Starting on port 0 lets the system pick the port, which bound_port then reports.
  ASSERT_TRUE(sim.start(0));
  const std::uint16_t port = *sim.bound_port();
  struct Case {
    std::optional<Json> given;
    std::string sent, response;
  };
  // T#1# gets its leading # back. #I#1# passes sanitising, and the simulator's #ER:UNKNOWN# still
  // counts as a successful command.
  for (const auto& c : std::initializer_list<Case>{
           {std::nullopt, "#T#1#", "#0#125000#95000#30000#"},
           {Json(" #S#1# "), "#S#1#", "#0#OK#1#0#"},
           {Json("#F#1#"), "#F#1#", "#0#50000#125000#"},
           {Json("T#1#"), "#T#1#", "#0#125000#95000#30000#"},
           {Json("#I#1#"), "#I#1#", "#ER:UNKNOWN#"},
       }) {
    auto r = run("test_connector", test_connector_args(port, c.given));
    ASSERT_TRUE(r) << r.error();
    const Json reply = Json::parse(*r);
    EXPECT_EQ(reply["command"], c.sent);
    EXPECT_EQ(reply["response"], c.response);
  }
  sim.stop();
}

TEST_F(BackgroundCommands, PreviewLogs) {
  const fs::path folder = tmp / "cash logs";
  std::string lines;
  // 50 lines at minutes 10 to 59, more than the 40-row cap.
  for (int i = 0; i < 50; ++i) lines += "2026-12-13 10:" + std::to_string(10 + i) + ":00 VERSAMENTO 10,00\n";
  write_file(folder / "cassa.log", lines);
  write_file(folder / "ignored.bin", "x");

  // enabled false still previews the folder, and the .bin file is not listed.
  auto r = run("preview_logs",
               mirvek::dump_compact(Json{{"logsConfig", {{"enabled", false}, {"folder", folder.string()}}}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(top_level_keys(*r), (std::vector<std::string>{"files", "rows", "warnings"}));
  const Json preview = Json::parse(*r);
  ASSERT_EQ(preview["files"].size(), 1u);
  EXPECT_EQ(preview["files"][0]["name"], "cassa.log");
  EXPECT_EQ(preview["rows"].size(), 40u) << "at most 40 rows";
  EXPECT_FALSE(fs::exists(data_dir() / "logs-state.json")) << "a preview stores nothing";

  // A blank or all-space folder returns the plain Italian message, with no argument prefix.
  for (std::string_view blank : {"", "   "}) {
    auto e = run("preview_logs", mirvek::dump_compact(Json{{"logsConfig", {{"folder", blank}}}}));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "Indica la cartella dei log di Cashlogy");
  }
  auto arr =
      run("preview_logs", mirvek::dump_compact(Json{{"logsConfig", Json::array({true, folder.string()})}}));
  EXPECT_TRUE(arr) << arr.error();
  auto bad = run("preview_logs", R"({"logsConfig":"folder"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid argument `logsConfig` for command `preview_logs`: "))
      << bad.error();
}

TEST_F(BackgroundCommands, TestDestinationSendsTheTrimmedToken) {
  const auto cert = mirvek::testing::make_certificate(tmp.path());
  TestApiServer tls(&cert);
  std::mutex m;
  std::vector<std::string> auth;
  tls.on_post("/api/v1/agent/cashlogy/verify", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    auth.push_back(req.get_header_value("Authorization"));
    // Only the exact trimmed token gets the answer; any other token gets 401.
    if (req.get_header_value("Authorization") == "Bearer good-token-0123456789") {
      res.set_content(kVerifyAnswer.dump(), "application/json");
    } else {
      res.status = 401;
      res.set_content(R"({"message":"token sconosciuto"})", "application/json");
    }
  });
  trust(cert);

  // The spaces and the tab around the token are trimmed before it goes into the Bearer header.
  auto r =
      run("test_destination",
          mirvek::dump_compact(Json{{"apiUrl", tls.base_url()}, {"token", "  good-token-0123456789\t"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(top_level_keys(*r), (std::vector<std::string>{"deviceId", "deviceName", "companyId",
                                                          "companyName", "storeId", "storeName", "source"}));
  EXPECT_EQ(Json::parse(*r), kVerifyAnswer);

  auto rejected =
      run("test_destination", mirvek::dump_compact(Json{{"apiUrl", tls.base_url()}, {"token", "other"}}));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().starts_with("HTTP 401")) << rejected.error();
  EXPECT_EQ(rejected.error().find("other"), std::string::npos) << "no command echoes the token";
  {
    std::lock_guard lock(m);
    // The server saw the trimmed good token first, then the other one.
    EXPECT_EQ(auth, (std::vector<std::string>{"Bearer good-token-0123456789", "Bearer other"}));
  }
  // Neither the token nor the result is stored.
  EXPECT_FALSE(fs::exists(data_dir() / "token.dat"));
  // token.copy() is empty, so test_destination kept no token in the state.
  EXPECT_FALSE(services.state->token.copy());

  auto missing = run("test_destination", mirvek::dump_compact(Json{{"apiUrl", tls.base_url()}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid argument `token` for command `test_destination`: missing required key");
}

TEST_F(BackgroundCommands, VerifySavedUsesTheStoredToken) {
  const auto cert = mirvek::testing::make_certificate(tmp.path());
  TestApiServer tls(&cert);
  std::atomic<int> requests{0};
  std::string seen;
  tls.on_post("/api/v1/agent/cashlogy/verify", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    seen = req.get_header_value("Authorization");
    res.set_content(kVerifyAnswer.dump(), "application/json");
  });
  trust(cert);
  const std::string args = mirvek::dump_compact(Json{{"apiUrl", tls.base_url()}});

  // With no token stored, the command fails before sending any request. A missing apiUrl fails as
  // an argument error.
  auto none = run("verify_saved", args);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Token del dispositivo mancante");
  auto no_url = run("verify_saved", "{}");
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error(), "invalid argument `apiUrl` for command `verify_saved`: missing required key");
  EXPECT_EQ(requests, 0);

  // After set_token, the stored token goes into the Bearer header.
  ASSERT_TRUE(run("set_token", R"({"token":"stored-token-0123456789"})"));
  auto r = run("verify_saved", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json::parse(*r), kVerifyAnswer);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(seen, "Bearer stored-token-0123456789");
}

TEST_F(BackgroundCommands, SyncNowWithoutTokenOrSourceStillAnswersTheStatus) {
  // A Connector port nobody listens on, one attempt, no log source.
  mirvek::config::Config c;
  // Nothing listens on port 1 and only one attempt is allowed, so the read fails. With no token
  // the push fails too, yet sync_now still returns the status with both errors.
  c.source.connector.port = 1;
  c.source.connector.maxAttempts = 1;
  ASSERT_TRUE(run("save_config", R"({"config":)" + mirvek::config::serialize_config_compact(c) + "}"));
  auto r = run("sync_now");
  ASSERT_TRUE(r) << r.error();
  // The status object starts with its source key.
  EXPECT_EQ(top_level_keys(*r).front(), "source");
  const Json status = Json::parse(*r);
  EXPECT_FALSE(status["lastReadError"].is_null());
  EXPECT_EQ(status["lastPushError"], "Token del dispositivo mancante");
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["tokenReady"], false);
}

TEST_F(BackgroundCommands, SyncNowReadsTheSimulatorAndPushesToTheServer) {
  mirvek::simulator::Simulator sim(mirvek::system_clock(), mirvek::LocalZone::current());
  ASSERT_TRUE(sim.start(0));
  const auto cert = mirvek::testing::make_certificate(tmp.path());
  TestApiServer tls(&cert);
  std::atomic<int> ingests{0};
  Json received;
  tls.on_post("/api/v1/agent/cashlogy/ingest", [&](const httplib::Request& req, httplib::Response& res) {
    ++ingests;
    received = Json::parse(req.body);
    // The handler acknowledges as many snapshots and events as it received, with no duplicates.
    res.set_content(mirvek::dump_compact(Json{{"snapshots", received["snapshots"].size()},
                                              {"events", received["events"].size()},
                                              {"duplicates", 0}}),
                    "application/json");
  });
  trust(cert);

  mirvek::config::Config c;
  // The Connector points at the simulator and the destination at the HTTPS server, with one
  // attempt.
  c.source.connector.port = *sim.bound_port();
  c.source.connector.maxAttempts = 1;
  c.destination.apiUrl = tls.base_url();
  ASSERT_TRUE(run("save_config", R"({"config":)" + mirvek::config::serialize_config_compact(c) + "}"));
  ASSERT_TRUE(run("set_token", R"({"token":"sync-token-0123456789"})"));

  auto r = run("sync_now");
  ASSERT_TRUE(r) << r.error();
  const Json status = Json::parse(*r);
  EXPECT_EQ(status["source"], "connector");
  EXPECT_EQ(status["connected"], true);
  EXPECT_TRUE(status["lastReadError"].is_null()) << status;
  EXPECT_TRUE(status["lastPushError"].is_null()) << status;
  EXPECT_EQ(status["queueLen"], 0) << "its own push already delivered its own read";
  EXPECT_EQ(ingests, 1);
  EXPECT_EQ(received["snapshots"].size(), 1u);
  // 125000 is the first figure of the simulator's #T#1# answer, #0#125000#95000#30000#.
  EXPECT_EQ(received["snapshots"][0]["totalCents"], 125000);
  sim.stop();
}

TEST_F(BackgroundCommands, ExportDiagnosticsWritesOnePackageWithoutTheToken) {
  ASSERT_TRUE(run("set_token", R"({"token":"secret-token-0123456789"})"));
  auto r = run("export_diagnostics");
  ASSERT_TRUE(r) << r.error();
  // The reply is a JSON string holding the path of the written file.
  const fs::path written = Json::parse(*r).get<std::string>();
  EXPECT_EQ(written.parent_path(), data_dir());
  // The file sits in the data folder and is named diagnostics-, then 8 digits, a dash, 6 digits
  // and .json.
  EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex(R"(diagnostics-\d{8}-\d{6}\.json)")))
      << written;
  const std::string text = read_file(written);
  EXPECT_EQ(text.find("secret-token-0123456789"), std::string::npos);
  EXPECT_TRUE(Json::accept(text));

  // A failure of the writer is its own text, with no prefix added.
  fs::remove_all(data_dir());
  write_file(data_dir(), "not a folder");
  auto failed = run("export_diagnostics");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().starts_with("diagnostics: ")) << failed.error();
}

TEST_F(BackgroundCommands, DiscoverConnectorAnswersEvenWhenNothingIsFound) {
  // The unknown argument key is ignored. The answer still lists all seven keys when no Connector
  // is found, with a null response and at least one note.
  auto r = run("discover_connector", R"({"ignored":true})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(top_level_keys(*r), (std::vector<std::string>{"process", "pids", "ports", "chosenPort",
                                                          "examined", "response", "notes"}));
  const Json found = Json::parse(*r);
  EXPECT_TRUE(found["response"].is_null());
  EXPECT_FALSE(found["notes"].empty());
}
