// The Connector client against real peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "connector/client.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"

namespace mirvek::connector {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;

// Connect limit first, response limit second, the same 1000 and 400 ms that settings_for gives, so
// direct and retried exchanges wait alike.
constexpr Timeouts kShort{1000ms, 400ms};

// Sends one command to the peer's loopback port and returns the client's result unchanged; the
// totals command is the default.
Result<std::string> exchange_with(const ScriptedPeer& peer, std::string_view command = "#T#1#",
                                  Timeouts limits = kShort) {
  return connector_exchange({"127.0.0.1", peer.port()}, command, limits);
}

// With backoffMs 100 and three attempts, the retry tests expect pauses of 100, 200 and 300 ms: the
// attempt number times the backoff, with a pause after the last attempt too.
config::ConnectorConfig settings_for(std::uint16_t port) {
  config::ConnectorConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.connectTimeoutMs = 1000;
  c.responseTimeoutMs = 400;
  c.maxAttempts = 3;
  c.backoffMs = 100;
  return c;
}

// Records the pauses between attempts instead of sleeping through them.
struct PauseLog {
  // Each pause the client asked for, in call order.
  std::vector<std::chrono::milliseconds> waits;
  // The returned function keeps a pointer to this log, so the log must outlive every call that is
  // handed the function.
  Pause fn() {
    return [this](std::chrono::milliseconds ms) { waits.push_back(ms); };
  }
};

TEST(ConnectorExchange, ReplyIsTrimmedAndCommandIsSentUnchanged) {
  // The script refers to the peer it belongs to; it runs only once a client connects, and by then
  // construction has finished.
  ScriptedPeer peer([&](int fd, int) {
    // Whatever arrives before the reply is the command; read it before answering.
    peer.record(testing::read_some(fd));
    testing::send_text(fd, "#0#125000#95000#30000#\r\n");
  });
  auto reply = exchange_with(peer, "#T#1#");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "#0#125000#95000#30000#");
  // received() holds only what the script chose to record, here the single read that came before
  // the reply.
  EXPECT_EQ(peer.received(), std::vector<std::string>{"#T#1#"});
}

TEST(ConnectorExchange, RepliesByPeerBehaviour) {
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  // Only the outer white space and line ends are trimmed: a bare "\r\n" still counts as a
  // successful empty reply, and the 0xFF byte becomes the three-byte UTF-8 replacement character.
  const std::vector<Case> cases{
      {"only line end: empty reply, still a reply", "\r\n", ""},
      {"white space only", " \t \r\n", ""},
      {"invalid UTF-8 replaced", "#0#\xff#1#", "#0#\xEF\xBF\xBD#1#"},
      {"inner line ends kept", "a\r\nb\r\n", "a\r\nb"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh peer; its destructor at the end of the iteration stops the accept
    // thread before the next case binds.
    ScriptedPeer peer([&](int fd, int) {
      testing::read_some(fd);
      testing::send_text(fd, c.sent);
    });
    auto reply = exchange_with(peer);
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, c.expected) << c.name;
  }
}

TEST(ConnectorExchange, FailuresGiveTheOperatorTexts) {
  {  // accepts and never sends: the response time-out ends the wait
    ScriptedPeer peer([](int fd, int) { testing::wait_for_close(fd); });
    // The 300 ms response limit, not the peer, ends this wait, because the peer blocks until the
    // client closes.
    auto reply = exchange_with(peer, "#T#1#", {1000ms, 300ms});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "nessuna risposta dal Connector");
  }
  {  // closes without a byte
    // The script returns after reading, and the peer then closes the socket with no data, which
    // yields the same text as silence.
    ScriptedPeer peer([](int fd, int) { testing::read_some(fd); });
    auto reply = exchange_with(peer);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "nessuna risposta dal Connector");
  }
  {  // data, then a reset instead of a close: what arrived is dropped
    ScriptedPeer peer([](int fd, int) {
      testing::read_some(fd);
      testing::send_text(fd, "#0#125000#95000#30000#");
      // SO_LINGER with a zero timeout makes the close in the peer's accept loop send a reset, so
      // the client sees a read error even though the reply bytes arrived first.
      testing::reset_connection(fd);
    });
    auto reply = exchange_with(peer);
    ASSERT_FALSE(reply) << "got reply " << *reply;
    EXPECT_TRUE(reply.error().starts_with("lettura risposta: ")) << reply.error();
    EXPECT_NE(reply.error().find("(os error "), std::string::npos) << reply.error();
  }
  {  // nothing listens
    // free_port binds port 0, reads back the port it was given and closes it again, so the connect
    // is refused; on Linux that error is 111.
    const std::uint16_t port = testing::free_port();
    auto reply = connector_exchange({"127.0.0.1", port}, "#T#1#", kShort);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("connessione rifiutata: ")) << reply.error();
    EXPECT_NE(reply.error().find("(os error 111)"), std::string::npos) << reply.error();
  }
}

TEST(ConnectorExchange, SilenceAfterDataEndsTheReplyWithoutWaitingForTheResponseTimeout) {
  ScriptedPeer peer([](int fd, int) {
    testing::read_some(fd);
    testing::send_text(fd, "#0#1#");
    testing::wait_for_close(fd);  // stays open and silent
  });
  const auto start = std::chrono::steady_clock::now();
  // The response limit is 20 s, but the test allows under 10 s, so the reply must end through the
  // client's own silence rule after the first data.
  auto reply = exchange_with(peer, "#T#1#", {1000ms, 20000ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "#0#1#");
  // Waiting for the 20 s response time-out here would be the fault.
  EXPECT_LT(took, 10s);
}

TEST(ConnectorExchange, OversizeBurstIsCutAtTheCap) {
  // 40000 bytes, more than the client keeps; the reply stops with the read chunk that crosses
  // kReplyCap, so its size falls between the cap plus one and the cap plus one chunk.
  const std::string burst(40000, 'x');
  ScriptedPeer peer([&](int fd, int) {
    testing::read_some(fd);
    testing::send_text(fd, burst);
    // The peer keeps the connection open, so no close from the peer ends the read.
    testing::wait_for_close(fd);
  });
  auto reply = exchange_with(peer);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_GT(reply->size(), kReplyCap);
  EXPECT_LE(reply->size(), kReplyCap + kReadChunk);
}

TEST(ConnectorExchange, NoDescriptorLeaksOverManyExchanges) {
  // Connection index mod 3 picks the path: 0 answers, 1 closes without a byte, 2 sends one byte
  // and then resets.
  ScriptedPeer peer([](int fd, int index) {
    testing::read_some(fd);
    // Alternate answered, empty and reset exchanges so every path of the client runs.
    if (index % 3 == 0) testing::send_text(fd, "#0#1#2#3#\r\n");
    if (index % 3 == 2) {
      testing::send_text(fd, "x");
      testing::reset_connection(fd);
    }
  });
  (void)exchange_with(peer);  // warm up lazily opened descriptors
  const std::size_t before = testing::open_fd_count();
  int answered = 0;
  for (int i = 0; i < 500; ++i) answered += exchange_with(peer).has_value() ? 1 : 0;
  (void)connector_exchange({"127.0.0.1", testing::free_port()}, "#T#1#", kShort);
  EXPECT_GT(answered, 100);
  EXPECT_EQ(testing::open_fd_count(), before);
}

// Each attempt meets "#ER:CLAIM#", so all three connections are made, each records the same
// operator text, and the result is empty.
TEST(SendWithRetry, BusyReplyOnEveryAttemptPausesAfterEachAndGivesNothing) {
  ScriptedPeer peer([](int fd, int) {
    testing::read_some(fd);
    testing::send_text(fd, "#ER:CLAIM#\r\n");
  });
  PauseLog pauses;
  std::uint32_t attempts = 0;
  std::vector<std::string> errors;
  auto reply = send_with_retry(settings_for(peer.port()), "#T#1#", attempts, errors, pauses.fn());
  EXPECT_FALSE(reply);
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(peer.connections(), 3);
  EXPECT_EQ(errors, std::vector<std::string>(3, "Macchina occupata da un'altra operazione, riprovo"));
  EXPECT_EQ(pauses.waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 300ms}));
}

// The busy marker is the exact upper-case text "#ER:CLAIM#" anywhere in the reply; lower case or a
// missing closing '#' is an ordinary reply, taken after one attempt with no errors.
TEST(SendWithRetry, BusyMarkerIsFoundAnywhereButOnlyInUpperCase) {
  struct Case {
    std::string sent;
    bool busy;
    std::string reply;  // when not busy
  };
  for (const auto& c : std::vector<Case>{{"#0#OK#ER:CLAIM#", true, ""},
                                         {"x#ER:CLAIM#y", true, ""},
                                         {"#er:claim#", false, "#er:claim#"},
                                         {"#ER:CLAIM", false, "#ER:CLAIM"},
                                         {"\r\n", false, ""}}) {  // an empty reply is a reply: no retry
    ScriptedPeer peer([&](int fd, int) {
      testing::read_some(fd);
      testing::send_text(fd, c.sent);
    });
    PauseLog pauses;
    std::uint32_t attempts = 0;
    std::vector<std::string> errors;
    auto reply = send_with_retry(settings_for(peer.port()), "#S#1#", attempts, errors, pauses.fn());
    EXPECT_EQ(!reply.has_value(), c.busy) << c.sent;
    // The reply value is only read when one came back, so a failed case reports its mismatch
    // instead of reading an empty result.
    if (!c.busy && reply) {
      EXPECT_EQ(*reply, c.reply);
    }
    EXPECT_EQ(attempts, c.busy ? 3u : 1u) << c.sent;
    EXPECT_EQ(errors.size(), c.busy ? 3u : 0u) << c.sent;
  }
}

// The first connect is refused because nothing listens; the pause after it starts the peer on that
// same port, so the second attempt is answered: two attempts and one error, prefixed with the
// command.
TEST(SendWithRetry, RefusedFirstAttemptThenAnswered) {
  const std::uint16_t port = testing::free_port();
  std::unique_ptr<ScriptedPeer> peer;
  // The Connector comes up during the pause after the refused attempt.
  Pause start_peer = [&](std::chrono::milliseconds) {
    // Only the first pause starts a peer; later pauses leave the running one alone.
    if (!peer) {
      peer = std::make_unique<ScriptedPeer>(
          [](int fd, int) {
            testing::read_some(fd);
            testing::send_text(fd, "#0#125000#95000#30000#\r\n");
          },
          port);
    }
  };
  std::uint32_t attempts = 0;
  std::vector<std::string> errors;
  auto reply = send_with_retry(settings_for(port), "#T#1#", attempts, errors, start_peer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "#0#125000#95000#30000#");
  EXPECT_EQ(attempts, 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("#T#1#: connessione rifiutata: ")) << errors[0];
}

// With maxAttempts 0 the client never connects, so the peer's unprompted send is never seen, and
// no attempt, error or pause is counted.
TEST(SendWithRetry, ZeroAttemptsSendsNothing) {
  ScriptedPeer peer([](int fd, int) { testing::send_text(fd, "#0#"); });
  auto settings = settings_for(peer.port());
  settings.maxAttempts = 0;
  PauseLog pauses;
  std::uint32_t attempts = 0;
  std::vector<std::string> errors;
  EXPECT_FALSE(send_with_retry(settings, "#T#1#", attempts, errors, pauses.fn()));
  EXPECT_EQ(attempts, 0u);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(pauses.waits.empty());
}

// Answers each command by its letter; `busy_totals` makes the totals command busy for ever.
ScriptedPeer::Script connector_script(ScriptedPeer& peer, bool busy_totals) {
  // The peer is captured by reference, so it must outlive every connection the script serves.
  return [&peer, busy_totals](int fd, int) {
    const std::string request = testing::read_some(fd);
    peer.record(request);
    // Requests are matched by their command prefix; a request with no match gets no bytes and is
    // simply closed.
    if (request.starts_with("#T#"))
      testing::send_text(fd, busy_totals ? "#ER:CLAIM#" : "#0#125000#95000#30000#");
    if (request.starts_with("#S#")) testing::send_text(fd, "#0#OK#");
    if (request.starts_with("#E#")) testing::send_text(fd, "2024-05-01 10:00:00,DEPOSIT,120.00");
    if (request.starts_with("#F#")) testing::send_text(fd, "#0#50000#");
  };
}

// Totals, status, events and closure are each answered on the first try, so four attempts in that
// order.
TEST(ReadConnector, AllFourAnsweredAtOnce) {
  std::unique_ptr<ScriptedPeer> peer;
  // The pointer is declared before the peer is made so the script can refer to it; a script is
  // rebuilt for each connection.
  peer = std::make_unique<ScriptedPeer>([&](int fd, int i) { connector_script(*peer, false)(fd, i); });
  PauseLog pauses;
  auto read = read_connector(settings_for(peer->port()), pauses.fn());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->attempts, 4u);
  EXPECT_TRUE(read->errors.empty());
  EXPECT_EQ(read->totals, "#0#125000#95000#30000#");
  EXPECT_EQ(read->status, "#0#OK#");
  EXPECT_EQ(read->events, "2024-05-01 10:00:00,DEPOSIT,120.00");
  EXPECT_EQ(read->closure, "#0#50000#");
  EXPECT_EQ(peer->received(), (std::vector<std::string>{"#T#1#", "#S#1#", "#E#1#", "#F#1#"}));
}

// The totals command stays busy through all three attempts, which fails the whole read before
// status, events or closure are sent.
TEST(ReadConnector, BusyTotalsFailTheReadAndNothingElseIsSent) {
  std::unique_ptr<ScriptedPeer> peer;
  peer = std::make_unique<ScriptedPeer>([&](int fd, int i) { connector_script(*peer, true)(fd, i); });
  PauseLog pauses;
  auto read = read_connector(settings_for(peer->port()), pauses.fn());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Il Connector non ha risposto ai totali");
  EXPECT_EQ(peer->received(), std::vector<std::string>(3, "#T#1#"));
}

TEST(ReadConnector, SwitchesDecideWhatIsSent) {
  std::unique_ptr<ScriptedPeer> peer;
  // Totals would be busy here, so a successful read also shows that the totals command was
  // skipped.
  peer = std::make_unique<ScriptedPeer>([&](int fd, int i) { connector_script(*peer, true)(fd, i); });
  auto settings = settings_for(peer->port());
  settings.readTotals = false;
  settings.readStatus = false;
  settings.readClosure = false;
  PauseLog pauses;
  auto read = read_connector(settings, pauses.fn());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->totals);
  EXPECT_FALSE(read->status);
  EXPECT_FALSE(read->closure);
  EXPECT_EQ(read->events, "2024-05-01 10:00:00,DEPOSIT,120.00");
  EXPECT_EQ(read->attempts, 1u);
  EXPECT_EQ(peer->received(), std::vector<std::string>{"#E#1#"});
}

// With two attempts each, totals take one, and status, events and closure fail twice each: 1 + 6 =
// 7 attempts and six errors, in command order from the first status failure to the last closure
// failure.
TEST(ReadConnector, FailedOptionalCommandsStayAbsentAndTheirErrorsAreKept) {
  // Only totals are answered; every other command meets a peer that closes without a byte.
  ScriptedPeer peer([](int fd, int) {
    const std::string request = testing::read_some(fd);
    if (request.starts_with("#T#")) testing::send_text(fd, "#0#1#2#3#");
  });
  auto settings = settings_for(peer.port());
  settings.maxAttempts = 2;
  PauseLog pauses;
  auto read = read_connector(settings, pauses.fn());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->totals, "#0#1#2#3#");
  EXPECT_FALSE(read->status);
  EXPECT_FALSE(read->events);
  EXPECT_FALSE(read->closure);
  EXPECT_EQ(read->attempts, 7u);
  ASSERT_EQ(read->errors.size(), 6u);
  EXPECT_EQ(read->errors[0], "#S#1#: nessuna risposta dal Connector");
  EXPECT_EQ(read->errors[5], "#F#1#: nessuna risposta dal Connector");
}

}  // namespace
}  // namespace mirvek::connector
