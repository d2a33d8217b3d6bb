// The built-in simulator over real sockets on 127.0.0.1, and a full Connector read of it.
#include "simulator/simulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/local_zone.h"
#include "config/config.h"
#include "connector/client.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::simulator {
namespace {

using namespace std::chrono_literals;

// 2024-05-01 10:15:30 in Rome (UTC+2).
const Instant kNow = utc_instant(LocalDateTime{2024, 5, 1, 8, 15, 30, 0});

// The reply to "#E#": three CRLF lines, stamped with the local Rome time of kNow, with comma
// decimals (120,00 reads as 12000 cents). The lines are 36, 43 and 34 bytes, 113 in all.
constexpr std::string_view kMovements =
    "2024-05-01 10:15:30;DEPOSIT;120,00\r\n"
    "2024-05-01 10:15:30;DISPENSE_CHANGE;35,50\r\n"
    "2024-05-01 10:15:30;STACKER;0,00\r\n";

// Owns one descriptor and closes it when destroyed; a negative value means there is none, so a
// failed connect is not closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns -1 when the connection is refused; the socket is closed first.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // When the timeout runs out, recv returns -1, which ends talk's loop.
  timeval tv{5, 0};  // a guard against a hung test, never reached when the service behaves
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the service sends until it closes; none when the connection is refused.
std::optional<std::string> talk(std::uint16_t port, std::optional<std::string_view> request) {
  // A refused connection gives -1, which Fd skips closing.
  Fd fd(connect_to(port));
  if (fd.get() < 0) return std::nullopt;
  // With no request nothing is sent, so the service sees a client that only waits.
  if (request) ::send(fd.get(), request->data(), request->size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // Both an orderly close (0) and an error or timeout (-1) end the read, so the result is
    // everything that came before it.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The cases show that only the first three bytes matter: "#T#1#", "#T#9#" and "#T#" all give the
// totals. A lowercase letter, a two-byte "#T" or an empty request gives the unknown reply.
TEST(SimulatorReply, ChosenByTheFirstThreeBytes) {
  // simulator_reply takes a local time directly; this one matches kNow in Rome.
  const LocalDateTime now{2024, 5, 1, 10, 15, 30, 0};
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  for (const auto& c : std::vector<Case>{{"#T#1#", "#0#125000#95000#30000#\r\n"},
                                         {"#T#9#", "#0#125000#95000#30000#\r\n"},
                                         {"#T#", "#0#125000#95000#30000#\r\n"},
                                         {"#S#1#", "#0#OK#1#0#\r\n"},
                                         {"#F#1#", "#0#50000#125000#\r\n"},
                                         {"#E#1#", kMovements},
                                         {"#X#1#", "#ER:UNKNOWN#\r\n"},
                                         {"#t#1#", "#ER:UNKNOWN#\r\n"},
                                         {"#T", "#ER:UNKNOWN#\r\n"},
                                         {"", "#ER:UNKNOWN#\r\n"}}) {
    EXPECT_EQ(simulator_reply(c.request, now), c.reply) << c.request;
  }
  // 36 + 43 + 34 bytes of kMovements, now given "#E#" with no argument.
  EXPECT_EQ(simulator_reply("#E#", now).size(), 113u);
}

// Starts on port 0 so the system picks a free port; bound_port gives the one in use.
class RunningSimulator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start(0));
    port_ = *sim_.bound_port();
  }
  std::shared_ptr<const LocalZone> zone_ = LocalZone::named("Europe/Rome");
  ManualClock clock_{kNow};
  // Declared after zone_ and clock_, so both exist before the simulator is built from references
  // to them.
  Simulator sim_{clock_, *zone_};
  std::uint16_t port_ = 0;
};

TEST_F(RunningSimulator, AnswersEachRequestOverTheWire) {
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  // Leading blanks and a trailing CRLF still give the movements, while leading non-ASCII bytes
  // give the unknown reply.
  for (const auto& c : std::vector<Case>{{"#T#1#", "#0#125000#95000#30000#\r\n"},
                                         {"#S#1#", "#0#OK#1#0#\r\n"},
                                         {"#F#1#", "#0#50000#125000#\r\n"},
                                         {"  #E#1#\r\n", kMovements},
                                         {"#X#1#", "#ER:UNKNOWN#\r\n"},
                                         {"#T", "#ER:UNKNOWN#\r\n"},
                                         {"\xff\xfe#T#", "#ER:UNKNOWN#\r\n"}}) {
    EXPECT_EQ(talk(port_, c.request), c.reply) << c.request;
  }
  // Only the first 128 bytes are looked at; the request's head decides.
  EXPECT_EQ(talk(port_, "#S#" + std::string(100, 'x')), "#0#OK#1#0#\r\n");
}

// An empty string, not nullopt: the connection was accepted and then closed with no byte.
TEST_F(RunningSimulator, ClientThatSendsNothingIsClosedWithoutReply) {
  EXPECT_EQ(talk(port_, std::nullopt), "");
}

TEST_F(RunningSimulator, SilencedClosesAtOnceAndStartsAgainOnTheSameListener) {
  sim_.stop();
  EXPECT_FALSE(sim_.running());
  // Accepted, then closed with no byte, even though a request was sent.
  EXPECT_EQ(talk(port_, "#T#1#"), "");

  // A later start binds nothing new: the port it is given is not used.
  ASSERT_TRUE(sim_.start(1));
  EXPECT_TRUE(sim_.running());
  // The port stays the one bound first, even though start was given 1.
  EXPECT_EQ(sim_.bound_port(), port_);
  EXPECT_EQ(talk(port_, "#T#1#"), "#0#125000#95000#30000#\r\n");
}

// Holds a loopback port so the simulator cannot bind it.
struct PortHolder {
  // Holding a listening socket keeps the port taken for as long as the holder lives.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  // Binding port 0 lets the system pick the port, and getsockname reads it back.
  PortHolder() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void release() {
    // Setting fd to -1 keeps the destructor from closing a released descriptor again.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~PortHolder() { release(); }
};

TEST(SimulatorStart, TakenPortFailsEveryTimeUntilItIsFree) {
  PortHolder holder;
  Simulator sim(system_clock(), LocalZone::current());
  const std::string expected_prefix =
      "Impossibile avviare il simulatore sulla porta " + std::to_string(holder.port) + ": ";
  // Two failing attempts in a row show that a failed start leaves no state behind; 98 is
  // EADDRINUSE on Linux.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto started = sim.start(holder.port);
    ASSERT_FALSE(started) << attempt;
    EXPECT_TRUE(started.error().starts_with(expected_prefix)) << started.error();
    EXPECT_NE(started.error().find("(os error 98)"), std::string::npos) << started.error();
    EXPECT_FALSE(sim.running());
    EXPECT_FALSE(sim.bound_port());
  }
  holder.release();
  // Once the holder closes, the same port binds.
  ASSERT_TRUE(sim.start(holder.port));
  EXPECT_TRUE(sim.running());
  EXPECT_EQ(sim.bound_port(), holder.port);
  EXPECT_EQ(talk(holder.port, "#S#1#"), "#0#OK#1#0#\r\n");
}

TEST(SimulatorService, StartStopAndRunningFlag) {
  Simulator sim(system_clock(), LocalZone::current());
  EXPECT_FALSE(sim.running());
  // stop before any start leaves the flag false.
  sim.stop();  // before any start: nothing happens
  EXPECT_FALSE(sim.running());

  PortHolder holder;
  EXPECT_FALSE(sim.start(holder.port));
  EXPECT_FALSE(sim.running());
  EXPECT_FALSE(sim.start(holder.port));
  EXPECT_FALSE(sim.running());

  holder.release();
  ASSERT_TRUE(sim.start(holder.port));
  EXPECT_TRUE(sim.running());
  // Only checks that the connection was accepted and read to its end.
  ASSERT_TRUE(talk(holder.port, "#T#1#"));
  sim.stop();
  EXPECT_FALSE(sim.running());
  // After stop, connections are still accepted but closed with no reply.
  EXPECT_EQ(talk(holder.port, "#T#1#"), "");
  ASSERT_TRUE(sim.start(holder.port));
  EXPECT_EQ(talk(holder.port, "#F#1#"), "#0#50000#125000#\r\n");
}

TEST_F(RunningSimulator, ConnectorReadOfTheSimulatorGivesTheSnapshotAndThreeMovements) {
  config::ConnectorConfig settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.connectTimeoutMs = 1000;
  settings.responseTimeoutMs = 1000;
  // The callback taking a duration does nothing here.
  auto read = connector::read_connector(settings, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(read) << read.error();
  // Four exchanges for the four replies checked below (status, closure, totals and events); the
  // empty error list shows none of them failed.
  EXPECT_EQ(read->attempts, 4u);
  EXPECT_TRUE(read->errors.empty());
  EXPECT_EQ(read->status, "#0#OK#1#0#");
  EXPECT_EQ(read->closure, "#0#50000#125000#");

  ASSERT_TRUE(read->totals);
  auto snap = connector::snapshot_from_totals(settings, *read->totals, clock_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshot.totalCents, 125000);
  EXPECT_EQ(snap->snapshot.recyclerCents, 95000);
  EXPECT_EQ(snap->snapshot.stackerCents, 30000);
  // raw keeps the totals reply without its CRLF.
  EXPECT_EQ(snap->snapshot.raw, Json::parse(R"({"response":"#0#125000#95000#30000#"})"));

  ASSERT_TRUE(read->events);
  // 10:15:30 in Rome in May is UTC+2, so occurredAt is 08:15:30 UTC, and businessDate is the local
  // date.
  const auto events = connector::events_from_reply(*read->events, clock_, *zone_);
  struct Want {
    const char* kind;
    std::int64_t amount;
  };
  const std::vector<Want> want{{"DEPOSIT", 12000}, {"DISPENSE_CHANGE", 3550}, {"STACKER", 0}};
  ASSERT_EQ(events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    EXPECT_EQ(events[i].amountCents, want[i].amount) << i;
    EXPECT_EQ(events[i].occurredAt, "2024-05-01T08:15:30+00:00") << i;
    EXPECT_EQ(events[i].businessDate, "2024-05-01") << i;
  }
}

TEST_F(RunningSimulator, NoDescriptorLeaksOverManyExchanges) {
  const connector::Endpoint to{"127.0.0.1", port_};
  (void)connector::connector_exchange(to, "#T#1#", {1000ms, 1000ms});
  const std::size_t before = testing::open_fd_count();
  int answered = 0;
  for (int i = 0; i < 500; ++i) {
    answered +=
        connector::connector_exchange(to, i % 2 ? "#T#1#" : "#X#", {1000ms, 1000ms}).has_value() ? 1 : 0;
  }
  EXPECT_EQ(answered, 500);
  // The service closes its side before the client can see the end of the reply.
  const std::size_t after = testing::open_fd_count();
  // Equal counts after 500 exchanges mean each exchange released its descriptor.
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace mirvek::simulator
