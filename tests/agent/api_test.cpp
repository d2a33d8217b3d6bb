/*
 * Tests the agent's calls to its server: endpoint_url builds the address, serialize_ingest_request
 * writes the request text, ingest_result_from_text and verify_info_from_text decode answers, and
 * http_error_text words failures. The free tests check these pure functions on fixed strings. The
 * ApiServerTest cases run verify_device and send_ingest_body against a TestApiServer on loopback,
 * over HTTPS when given a certificate made in the fixture's temporary folder, and check both the
 * outcome and what the server received. RawPeer answers one connection by hand so that the exact
 * request bytes can be inspected; no server outlives its test.
 */
#include "agent/api.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>

#include "support/loopback_peer.h"
#include "support/sample_records.h"
#include "support/test_api_server.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

using namespace std::chrono_literals;
using mirvek::testing::TestApiServer;

// Only compared against the Authorization header the servers receive; its one requirement is that
// it holds no control characters.
constexpr std::string_view kToken = "tok-1234567890abcdef";

parse::SnapshotPayload snapshot() {
  return mirvek::testing::sample_totals_snapshot("s1", "2024-05-01T08:15:00+00:00");
}

parse::EventPayload deposit() {
  return mirvek::testing::sample_deposit("e1", "2024-05-01T08:00:00+00:00", 12000, "riga");
}

// One snapshot and one event with fixed ids and times, so serialize_ingest_request(request())
// gives the same text on every call and a test can compare the body a server saw against a fresh
// serialization.
IngestRequest request() {
  IngestRequest r;
  r.source = "connector";
  r.agentVersion = "0.1.16";
  r.snapshots = {snapshot()};
  r.events = {deposit()};
  return r;
}

// Two-second time-outs keep failing cases short; an empty ca_file does not accept the certificates
// made here, as UntrustedCertificateGetsNoRequest checks.
ApiOptions short_options(const std::string& ca = {}) {
  ApiOptions o;
  o.ingest_timeout = 2000ms;
  o.verify_timeout = 2000ms;
  o.ca_file = ca;
  return o;
}

// For answers of many megabytes: their transfer and decoding under the sanitizers on a loaded
// machine can take longer than a short time-out, and these tests are about the caps, not the clock.
ApiOptions large_body_options() {
  // Only the ingest time-out is raised; verify calls keep the two seconds of short_options.
  ApiOptions o = short_options();
  o.ingest_timeout = 60000ms;
  return o;
}

TEST(EndpointUrl, TrimsBlanksAndEveryTrailingSlash) {
  struct Case {
    std::string base, url;
  };
  // Leading and trailing blanks, including a no-break space and a tab, are trimmed and every
  // trailing slash is dropped before the path is appended; an empty base gives the bare path, with
  // no error at this level.
  for (const auto& c : std::vector<Case>{
           {"https://h/api/v1", "https://h/api/v1/agent/cashlogy/verify"},
           {"  https://h/api/v1///  ", "https://h/api/v1/agent/cashlogy/verify"},
           {"\u00a0https://h/api/v1/\t", "https://h/api/v1/agent/cashlogy/verify"},
           {"", "/agent/cashlogy/verify"},
       }) {
    EXPECT_EQ(endpoint_url(c.base, kVerifyPath), c.url) << c.base;
  }
}

TEST(IngestRequestText, KeepsDeclarationOrderEverywhere) {
  // The expected text pins key order, absent values written as null rather than left out, the
  // snapshot's raw as an object and the event's raw as a plain string, with no spaces anywhere.
  EXPECT_EQ(
      serialize_ingest_request(request()),
      R"({"deviceId":null,"source":"connector","agentVersion":"0.1.16","snapshots":[)"
      R"({"externalId":"s1","takenAt":"2024-05-01T08:15:00+00:00","businessDate":"2024-05-01",)"
      R"("recyclerCents":95000,"stackerCents":30000,"totalCents":125000,"raw":{"response":"#0#125000#95000#30000#"}}],)"
      R"("events":[{"externalId":"e1","occurredAt":"2024-05-01T08:00:00+00:00","businessDate":"2024-05-01",)"
      R"("kind":"DEPOSIT","depositCents":12000,"dispenseCents":0,"amountCents":12000,"status":null,)"
      R"("operator":null,"description":null,"raw":"riga"}]})");
}

TEST(AnswerDecoding, IngestResultNeedsThreeNonNegativeWholeNumbers) {
  struct Case {
    std::string body;
    std::optional<IngestResult> want;
  };
  // An object may list its members in any order and carry extras, and an array is read by position
  // as snapshots, events, duplicates; a missing member, a negative value, a float such as 1.0, a
  // quoted number, a repeated key, text after the value, empty text or null is refused.
  for (const auto& c : std::vector<Case>{
           {R"({"snapshots":1,"events":2,"duplicates":3})", IngestResult{1, 2, 3}},
           {R"({"duplicates":3,"events":2,"snapshots":1,"extra":"x"})", IngestResult{1, 2, 3}},
           {R"([1,2,3])", IngestResult{1, 2, 3}},
           {R"({"snapshots":1,"events":2})", std::nullopt},
           {R"({"snapshots":1,"events":-1,"duplicates":0})", std::nullopt},
           {R"({"snapshots":1.0,"events":2,"duplicates":0})", std::nullopt},
           {R"({"snapshots":"1","events":2,"duplicates":0})", std::nullopt},
           {R"({"snapshots":1,"snapshots":1,"events":2,"duplicates":0})", std::nullopt},
           {R"({"snapshots":1,"events":2,"duplicates":0} x)", std::nullopt},
           {R"([1,2])", std::nullopt},
           {"", std::nullopt},
           {"null", std::nullopt},
       }) {
    const auto got = ingest_result_from_text(c.body);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      // Every decoding refusal shares this prefix, so callers can tell it apart from the "Rete: "
      // and "HTTP " failures.
      EXPECT_TRUE(got.error().starts_with("Risposta non valida: Failed to read JSON: ")) << got.error();
    }
  }
}

TEST(AnswerDecoding, VerifyInfoNeedsSevenStrings) {
  const std::string good =
      R"({"deviceId":"d","deviceName":"n","companyId":"c","companyName":"cn","storeId":"s","storeName":"sn","source":"x"})";
  EXPECT_EQ(verify_info_from_text(good), (VerifyInfo{"d", "n", "c", "cn", "s", "sn", "x"}));
  EXPECT_EQ(verify_info_from_text(R"(["d","n","c","cn","s","sn","x"])"),
            (VerifyInfo{"d", "n", "c", "cn", "s", "sn", "x"}));
  // A null is not taken as an empty string: the refusal names the member, here deviceName.
  const auto null_name = verify_info_from_text(
      R"({"deviceId":"d","deviceName":null,"companyId":"c","companyName":"cn","storeId":"s","storeName":"sn","source":"x"})");
  ASSERT_FALSE(null_name);
  EXPECT_NE(null_name.error().find("deviceName"), std::string::npos) << null_name.error();
  // The compact form must reproduce good byte for byte, so serialization keeps this member order
  // and adds no spaces.
  EXPECT_EQ(serialize_verify_info_compact(VerifyInfo{"d", "n", "c", "cn", "s", "sn", "x"}), good);
}

// The exact words of an answer that is not the record: the field is named first, the record's own
// fields are looked for in the record's order whatever the order of the text.
TEST(AnswerDecoding, RefusedAnswersKeepTheirWording) {
  struct Case {
    std::string body;
    std::string error;  // after "Risposta non valida: Failed to read JSON: "
  };
  // Worked example of record order: in {"duplicates":"x","snapshots":1} the bad duplicates comes
  // first in the text, yet the error is the missing events, because events is checked before
  // duplicates; likewise duplicates -2 with events "e" reports events. A wrong value is echoed in
  // its JSON form, nested objects included.
  for (const auto& c : std::vector<Case>{
           {R"({"events":2,"duplicates":0})", "missing field `snapshots`"},
           {R"({"duplicates":"x","snapshots":1})", "missing field `events`"},
           {R"({"snapshots":1,"events":-1,"duplicates":0})",
            "invalid value for `events`: -1, expected a non-negative whole number"},
           {R"({"snapshots":1.0,"events":2,"duplicates":0})",
            "invalid value for `snapshots`: 1.0, expected a non-negative whole number"},
           {R"({"snapshots":"1","events":2,"duplicates":0})",
            "invalid value for `snapshots`: \"1\", expected a non-negative whole number"},
           {R"({"snapshots":1,"events":{"a":[true,null]},"duplicates":0})",
            R"(invalid value for `events`: {"a":[true,null]}, expected a non-negative whole number)"},
           {R"({"duplicates":-2,"events":"e","snapshots":1})",
            "invalid value for `events`: \"e\", expected a non-negative whole number"},
           {R"([1,2])", "invalid length 2, expected struct IngestResult with 3 elements"},
           {R"([1,2,3,4])", "invalid length 4, expected struct IngestResult with 3 elements"},
           {R"([1,null,3])", "invalid value for `events`: null, expected a non-negative whole number"},
           {"null", "invalid type: null, expected struct IngestResult"},
           {"7", "invalid type: number, expected struct IngestResult"},
           {R"("x")", "invalid type: string, expected struct IngestResult"},
           {"true", "invalid type: boolean, expected struct IngestResult"},
           {R"({"snapshots":1,"snapshots":1,"events":2,"duplicates":0})", "duplicate field `snapshots`"},
       }) {
    const auto got = ingest_result_from_text(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), "Risposta non valida: Failed to read JSON: " + c.error) << c.body;
  }
  const std::string fields =
      R"("deviceId":"d","deviceName":"n","companyId":"c","companyName":"cn","storeId":"s")";
  // The same order rule holds for VerifyInfo: with storeName 5 and source 7 only storeName is
  // named, and a wrong storeName is reported before a missing source. Type errors name the JSON
  // kind, not the value.
  for (const auto& c : std::vector<Case>{
           {"{" + fields + R"(,"storeName":null,"source":"x"})",
            "invalid type for `storeName`: null, expected a string"},
           {"{" + fields + R"(,"storeName":5,"source":7})",
            "invalid type for `storeName`: number, expected a string"},
           {"{" + fields + R"(,"storeName":[],"source":"x"})",
            "invalid type for `storeName`: array, expected a string"},
           {"{" + fields + R"(,"storeName":{},"source":"x"})",
            "invalid type for `storeName`: object, expected a string"},
           {"{" + fields + R"(,"storeName":false})",
            "invalid type for `storeName`: boolean, expected a string"},
           {"{" + fields + R"(,"source":"x"})", "missing field `storeName`"},
           {R"(["d","n","c","cn","s","sn",1.5])", "invalid type for `source`: number, expected a string"},
           {R"(["d","n","c","cn","s","sn","x",""])",
            "invalid length 8, expected struct VerifyInfo with 7 elements"},
           {"[]", "invalid length 0, expected struct VerifyInfo with 7 elements"},
           {"-3", "invalid type: number, expected struct VerifyInfo"},
       }) {
    const auto got = verify_info_from_text(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), "Risposta non valida: Failed to read JSON: " + c.error) << c.body;
  }
}

TEST(HttpErrorText, FollowsMessageBodyAndSizeRules) {
  struct Case {
    HttpFailure failure;
    std::string text;
  };
  const std::string html(1000, 'h');
  // A transport message gives "Rete: " and that message; otherwise the text is "HTTP " and the
  // status, then a non-empty string message member, or else the non-empty raw body. Either is cut
  // to 200 characters, so the 1000-byte body keeps its first 200, and a non-string message like 5
  // falls back to the whole body.
  for (const auto& c : std::vector<Case>{
           {{"Connection refused", 0, {}}, "Rete: Connection refused"},
           {{{}, 401, R"({"message":"token non valido"})"}, "HTTP 401: token non valido"},
           {{{}, 404, ""}, "HTTP 404"},
           {{{}, 422, R"({"message":""})"}, "HTTP 422"},
           {{{}, 500, html}, "HTTP 500: " + std::string(200, 'h')},
           {{{}, 500, R"({"message":5})"}, R"(HTTP 500: {"message":5})"},
           // A JSON message is capped like a plain body.
           {{{}, 500, R"({"message":")" + std::string(250, 'm') + "\"}"},
            "HTTP 500: " + std::string(200, 'm')},
           {{{}, 500, R"({"message":")" + std::string(150, 'm') + "\"}"},
            "HTTP 500: " + std::string(150, 'm')},
           {{{}, 502, std::nullopt}, "HTTP 502"},
           {{{}, 503, std::string(300, '\xe9')},
            "HTTP 503: " +
                [] {
                  // Each 0xE9 byte is invalid UTF-8 on its own and becomes one three-byte
                  // replacement character; the cap counts characters, so the text keeps 200 of
                  // them, 600 bytes.
                  std::string s;
                  for (int i = 0; i < 200; ++i) s += "\xef\xbf\xbd";
                  return s;
                }()},
       }) {
    EXPECT_EQ(http_error_text(c.failure), c.text);
  }
}

class ApiServerTest : public ::testing::Test {
 protected:
  // Holds the certificates made by make_certificate for as long as the test runs.
  mirvek::testing::TempDir dir;
};

TEST_F(ApiServerTest, VerifyOverPlainHttpToLoopbackSendsPathHeadersAndEmptyObject) {
  TestApiServer server;
  server.on_post([](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"deviceId":"d1","deviceName":"CASSA","companyId":"c","companyName":"Bar","storeId":"s","storeName":"Centro","source":"cashlogy"})",
        "application/json");
  });
  // The two extra slashes are dropped by endpoint_url, so the request path has a single slash
  // before agent.
  const auto info = verify_device(server.base_url() + "//", kToken, short_options());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->deviceName, "CASSA");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/agent/cashlogy/verify");
  // Verify posts the empty object with its Content-Length of 2 and no Expect header, so no
  // 100-continue exchange is asked for.
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), "2");
  EXPECT_EQ(seen[0].header("Expect"), "");
}

TEST_F(ApiServerTest, IngestOverTrustedHttpsSendsTheBodyAndReadsTheAnswer) {
  const auto cert = mirvek::testing::make_certificate(dir.path());
  TestApiServer server(&cert);
  server.on_post([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"snapshots":1,"events":1,"duplicates":0})", "application/json");
  });
  // Passing the test certificate as ca_file is what lets the client accept this HTTPS server; the
  // body sent must equal a fresh serialization.
  const auto result = send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()),
                                       short_options(cert.cert.string()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (IngestResult{1, 1, 0}));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/agent/cashlogy/ingest");
  EXPECT_EQ(seen[0].body, serialize_ingest_request(request()));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(kToken));
}

TEST_F(ApiServerTest, UntrustedCertificateGetsNoRequest) {
  const auto cert = mirvek::testing::make_certificate(dir.path());
  const auto other = mirvek::testing::make_certificate(dir.path(), "other");
  TestApiServer server(&cert);
  // Neither the default (empty ca) nor another self-made certificate accepts the server's
  // certificate, and the failure is reported as a network one.
  for (const std::string& ca : {std::string(), other.cert.string()}) {
    const auto result =
        send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()), short_options(ca));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Rete: ")) << result.error();
  }
  // Zero requests means no HTTP request got through: the refusal happens during the connection,
  // before the handler.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiServerTest, RefusesUnsafeUrlsAndTokensBeforeSendingAnything) {
  TestApiServer server;
  struct Case {
    std::string url;
    std::string token;
    std::string error_part;
  };
  // Each case must fail with "Rete: " before connecting: plain http to a non-loopback host,
  // schemes such as ftp and file, a token with CR, LF, NUL or DEL that could split headers, and an
  // empty URL or one holding a NUL.
  for (const auto& c : std::vector<Case>{
           {"http://192.0.2.10/api/v1", std::string(kToken), "connessione non cifrata"},
           {"http://example.invalid/api/v1", std::string(kToken), "connessione non cifrata"},
           {fmt::format("ftp://127.0.0.1:{}/api", server.port()), std::string(kToken),
            "protocollo non supportato: ftp"},
           {fmt::format("file:///etc/passwd"), std::string(kToken), "protocollo non supportato: file"},
           {server.base_url(), "tok\r\nX-Injected: 1", "caratteri di controllo"},
           {server.base_url(), std::string("tok\0en", 6), "caratteri di controllo"},
           {server.base_url(), "tok\x7f", "caratteri di controllo"},
           {"", std::string(kToken), "URL non valido"},
           // Cut at the NUL, this would post the token to the test server itself.
           {fmt::format("http://127.0.0.1:{}", server.port()) + std::string("\0.example.invalid/api/v1", 25),
            std::string(kToken), "URL non valido"},
           {server.base_url() + std::string("\0", 1), std::string(kToken), "URL non valido"},
       }) {
    const auto result = verify_device(c.url, c.token, short_options());
    ASSERT_FALSE(result) << c.url;
    EXPECT_TRUE(result.error().starts_with("Rete: ")) << result.error();
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
  // The one server counts requests from all ten cases; zero shows none of them reached it.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiServerTest, PlainHttpIsForThisComputerOnly) {
  struct Case {
    std::string host;
    bool allowed;
  };
  // Port 1 on loopback refuses the connection, so an allowed host fails later, with another text.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1", true},
           {"127.255.0.9", true},
           {"[::1]", true},
           {"localhost", true},
           {"127.0.0.1.nip.example", false},
           {"localhost.example", false},
           {"128.0.0.1", false},
           {"[::2]", false},
           {"10.0.0.1", false},
       }) {
    const auto result = verify_device(fmt::format("http://{}:1/api/v1", c.host), kToken, short_options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find("connessione non cifrata") == std::string::npos, c.allowed)
        << c.host << ": " << result.error();
  }
}

TEST_F(ApiServerTest, LoopbackNamesMayUsePlainHttp) {
  TestApiServer server;
  // Host names match without regard to case, and each of the three posts must reach the server.
  for (const std::string host : {"localhost", "127.0.0.1", "LOCALHOST"}) {
    const auto result = send_ingest_body(fmt::format("http://{}:{}/api/v1", host, server.port()), kToken,
                                         serialize_ingest_request(request()), short_options());
    EXPECT_TRUE(result) << host << ": " << result.error();
  }
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(ApiServerTest, ErrorStatusesAndBadAnswersGiveTheirTexts) {
  TestApiServer server;
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // Trace of the 500 case: "<html>" is 6 characters plus 994 x, 1000 in all; the text keeps 200,
  // so 6 plus 194. A 502 body one byte over kErrorBodyCap is dropped whole and gives the bare
  // status. The 200, 204 and 302 cases have no text to match and must end in a decoding refusal.
  for (const auto& c : std::vector<Case>{
           {401, R"({"message":"Token non valido"})", "HTTP 401: Token non valido"},
           {404, "", "HTTP 404"},
           {500, "<html>" + std::string(994, 'x'), "HTTP 500: <html>" + std::string(194, 'x')},
           {502, std::string(kErrorBodyCap + 1, 'x'), "HTTP 502"},
           {200, R"({"snapshots":1,"events":2})", ""},
           {204, "", ""},
           {302, "moved", ""},
       }) {
    // The handler captures c by reference and is replaced on each iteration, so every request sees
    // the current case.
    server.on_post([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "/elsewhere");
      if (!c.body.empty()) res.set_content(c.body, "text/html");
    });
    const auto before = server.request_count();
    const auto result = send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()),
                                         large_body_options());
    ASSERT_FALSE(result) << c.status;
    if (c.text.empty()) {
      EXPECT_TRUE(result.error().starts_with("Risposta non valida: ")) << c.status << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.text);
    }
    // Counting from before on each case shows one request per call: no retry and, for 302, no
    // following of Location.
    EXPECT_EQ(server.request_count(), before + 1) << "exactly one request, redirects not followed";
  }
}

// An answer of many members is decoded in one pass (its other members are read past, not kept);
// the record's own members still decide.
TEST_F(ApiServerTest, AnswerOfManyMembersDecodes) {
  // About 400000 members make an answer of several megabytes, hence large_body_options; a repeated
  // events after the record's members, or a missing duplicates, must still be refused at the end
  // of the long text.
  constexpr int kMembers = 400000;
  std::string body = "{";
  for (int i = 0; i < kMembers; ++i) body += fmt::format("\"m{}\":{},", i, i);
  TestApiServer server;
  for (const auto& [tail, ok] : std::vector<std::pair<std::string, bool>>{
           {R"("snapshots":1,"events":2,"duplicates":3})", true},
           {R"("snapshots":1,"events":2,"duplicates":3,"events":4})", false},
           {R"("snapshots":1,"events":2})", false},
       }) {
    const std::string answer = body + tail;
    server.on_post([&](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
    const auto result = send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()),
                                         large_body_options());
    if (ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, (IngestResult{1, 2, 3}));
    } else {
      ASSERT_FALSE(result) << tail;
      EXPECT_TRUE(result.error().starts_with("Risposta non valida: Failed to read JSON: ")) << result.error();
    }
  }
}

// A server's message of ten mebibytes gives an error text of 200 characters of it.
TEST_F(ApiServerTest, LongErrorMessageIsCappedAt200Characters) {
  TestApiServer server;
  const std::string message = "\u00e8" + std::string(kErrorBodyCap - 40, 'x');
  server.on_post([&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"message":")" + message + "\"}", "application/json");
  });
  const auto result =
      send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()), large_body_options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "HTTP 500: \xC3\xA8" + std::string(199, 'x'));
}

TEST_F(ApiServerTest, SuccessBodyOverSixteenMebibytesIsRefused) {
  TestApiServer server;
  server.on_post([](const httplib::Request&, httplib::Response& res) {
    // The leading spaces alone pass kSuccessBodyCap, so a body whose JSON would otherwise decode
    // is refused.
    res.set_content(std::string(kSuccessBodyCap + 10, ' ') + R"({"snapshots":1,"events":2,"duplicates":3})",
                    "application/json");
  });
  const auto result =
      send_ingest_body(server.base_url(), kToken, serialize_ingest_request(request()), large_body_options());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Risposta non valida: ")) << result.error();
}

TEST_F(ApiServerTest, HangingServerEndsWithinTheInjectedTimeout) {
  TestApiServer server;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds the request up to five seconds unless released, far past the 300 ms verify time-out.
  server.on_post([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 5s, [&] { return release; });
    res.set_content("{}", "application/json");
  });
  ApiOptions o = short_options();
  o.verify_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto result = verify_device(server.base_url(), kToken, o);
  const auto took = std::chrono::steady_clock::now() - start;
  {
    // Released only after verify_device returns, so the call really faced a hanging server;
    // releasing lets the handler end at once instead of sleeping out its five seconds while the
    // server stops.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Rete: ")) << result.error();
  // Three seconds leaves room over 300 ms on a loaded machine while still catching a call that
  // waited for the handler.
  EXPECT_LT(took, 3s);
}

// A raw peer that records the request bytes exactly as they arrive and answers once.
class RawPeer {
 public:
  // port_ is declared before fd_, so its default of 0 is in place when listen_loopback receives it
  // in fd_'s initializer. The thread accepts a single connection.
  explicit RawPeer(std::string answer)
      : answer_(std::move(answer)), fd_(mirvek::testing::listen_loopback(port_)) {
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        // Reads until the header block ends and then until Content-Length body bytes follow it; no
        // such header counts as an empty body, and stoul stops at the CR after the digits.
        // Example: headers ending at offset 200 with Content-Length 150 need 354 bytes.
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto cl = got.find("Content-Length: ");
          const std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + want) break;
        }
        const auto n = ::recv(c, buf, sizeof buf, 0);
        // A closed or failed connection ends the read with what has arrived.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The promise is set before the answer goes out, so the test gets the request bytes even if
      // the client has already gone; MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
      received_.set_value(got);
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // Shutting down and closing the listening socket makes a pending accept fail, so the thread
  // returns and join does not block when no client came.
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // A std::promise hands out its future once; a second call throws std::future_error.
  std::future<std::string> received() { return received_.get_future(); }

 private:
  std::string answer_;
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::promise<std::string> received_;
  std::thread thread_;
};

TEST_F(ApiServerTest, RequestIsHttp11WithHeadersInOrder) {
  const std::string body = R"({"snapshots":0,"events":0,"duplicates":0})";
  RawPeer peer(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
  auto received = peer.received();
  // The base ends in a slash, which must not show up doubled in the request line.
  const auto result = send_ingest_body(fmt::format("http://127.0.0.1:{}/api/v1/", peer.port()), kToken,
                                       serialize_ingest_request(request()), short_options());
  ASSERT_TRUE(result) << result.error();
  const std::string raw = received.get();
  EXPECT_TRUE(raw.starts_with("POST /api/v1/agent/cashlogy/ingest HTTP/1.1\r\n")) << raw;
  const auto auth = raw.find("\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n");
  const auto accept = raw.find("\r\nAccept: application/json\r\n");
  const auto type = raw.find("\r\nContent-Type: application/json\r\n");
  ASSERT_NE(auth, std::string::npos) << raw;
  ASSERT_NE(accept, std::string::npos) << raw;
  ASSERT_NE(type, std::string::npos) << raw;
  // Order is checked by position in the raw bytes: Authorization, then Accept, then Content-Type.
  EXPECT_LT(auth, accept);
  EXPECT_LT(accept, type);
  EXPECT_EQ(raw.find("User-Agent"), std::string::npos) << raw;
  // The body follows the blank line directly and equals a fresh serialization, so it was sent
  // unchanged.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + serialize_ingest_request(request()))) << raw;
}

}  // namespace
}  // namespace mirvek::agent
