// The Connector search: the listing parsers on text shaped like the real tools' output, the
// search against real listeners, and against a real process of a matching name.
#include "connector/discovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_listing.h"
#include "support/loopback_peer.h"
#include "support/test_support.h"

// posix_spawn needs the current environment array, and POSIX does not declare environ in any
// header.
extern char** environ;

namespace mirvek::connector {
namespace {

using namespace std::chrono_literals;

// Only the first two quoted fields of each record count. "12a" is not numeric and 4294967296 is
// one past the 32-bit maximum, so both are dropped. "+77" is read as 77. The INFO line and the
// one-field record are skipped, and the last record has no trailing CRLF.
constexpr std::string_view kTasklist =
    "\r\n"
    "\"System Idle Process\",\"0\",\"Services\",\"0\",\"8 K\"\r\n"
    "\"System\",\"4\",\"Services\",\"0\",\"144 K\"\r\n"
    "\"CashlogyConnector.exe\",\"2468\",\"Services\",\"0\",\"25.432 K\"\r\n"
    "\"svchost.exe\",\"1020\",\"Services\",\"0\",\"12.000 K\"\r\n"
    "\"MyCONNECTORTool.exe\",\"3000\",\"Console\",\"1\",\"5.000 K\"\r\n"
    "\"broken.exe\",\"12a\",\"Console\",\"1\",\"5 K\"\r\n"
    "\"plus.exe\",\"+77\",\"Console\",\"1\",\"5 K\"\r\n"
    "\"huge.exe\",\"4294967296\",\"Console\",\"1\",\"5 K\"\r\n"
    "INFO: No tasks are running which match the specified criteria.\r\n"
    "\"lonely\"\r\n"
    "\"last.exe\",\"9\",\"Console\",\"1\",\"5 K\"";

// kNetstat holds the edge cases for the port parser. 8092 is listed twice for PID 2468 and once
// more as ESTABLISHED. The IPv6 line uses mixed-case "Listening", and one state word is
// LISTENINGX. Port 99999 is out of the 16-bit range, the 9002 line has no PID, and the 9001 line
// has an extra column.
constexpr std::string_view kNetstat =
    "\r\n"
    "Active Connections\r\n"
    "\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n"
    "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1020\r\n"
    "  TCP    0.0.0.0:8092           0.0.0.0:0              LISTENING       2468\r\n"
    "  TCP    127.0.0.1:8092         0.0.0.0:0              LISTENING       2468\r\n"
    "  TCP    127.0.0.1:8092         127.0.0.1:50000        ESTABLISHED     2468\r\n"
    "  TCP    [::]:8093              [::]:0                 Listening       2468\r\n"
    "  TCP    0.0.0.0:9000           0.0.0.0:0              LISTENINGX      2468\r\n"
    "  TCP    0.0.0.0:99999          0.0.0.0:0              LISTENING       2468\r\n"
    "  TCP    0.0.0.0:9002           0.0.0.0:0              LISTENING\r\n"
    "  TCP    0.0.0.0:9001           0.0.0.0:0              listening       3000   extra\r\n";

TEST(ProcessListingParser, RecordsOfTwoQuotedFieldsWithANumericPid) {
  const std::vector<ProcessEntry> want{{"System Idle Process", 0},
                                       {"System", 4},
                                       {"CashlogyConnector.exe", 2468},
                                       {"svchost.exe", 1020},
                                       {"MyCONNECTORTool.exe", 3000},
                                       {"plus.exe", 77},
                                       {"last.exe", 9}};
  // The expected list is in input order and excludes broken.exe and huge.exe, whose PIDs are not
  // valid 32-bit numbers, as well as the lines that are not two-field records.
  EXPECT_EQ(parse_process_listing(kTasklist), want);
}

TEST(ProcessListingParser, MatchesCashlogyOrConnectorInAnyCase) {
  struct Case {
    std::string_view name;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"CashlogyConnector.exe", true},
                                         {"CASHLOGY.EXE", true},
                                         {"myconnector", true},
                                         {"cashlog.exe", false},
                                         {"connecto", false},
                                         {"", false}}) {
    // Matching is a case-insensitive search for either keyword anywhere in the name. Shortened
    // forms such as "cashlog" or "connecto" do not match, and neither does an empty name.
    EXPECT_EQ(is_connector_process(c.name), c.match) << c.name;
  }
}

TEST(NetstatParser, ListeningPortsOfTheGivenPidsOnceEach) {
  struct Case {
    std::vector<std::uint32_t> pids;
    std::vector<std::uint16_t> ports;
  };
  for (const auto& c : std::vector<Case>{{{2468}, {8092, 8093}},
                                         {{2468, 3000}, {8092, 8093, 9001}},
                                         {{3000}, {9001}},
                                         {{1234}, {}},
                                         {{}, {}}}) {
    // Only LISTENING rows count, in any letter case. Ports come out in order of first appearance
    // with repeats dropped. For PIDs 2468 and 3000 that gives 8092, 8093 and 9001; 9000, 99999 and
    // 9002 are rejected. A PID with no rows, or no PIDs at all, gives an empty list.
    EXPECT_EQ(parse_listening_ports(kNetstat, c.pids), c.ports);
  }
}

// Builds a ListingSource whose two callables return fixed texts; std::nullopt stands for a listing
// command that failed.
ListingSource fixed_listings(std::optional<std::string> processes, std::optional<std::string> endpoints) {
  return {[processes] { return processes; }, [endpoints] { return endpoints; }};
}

std::string netstat_line(std::uint16_t port, std::uint32_t pid) {
  return "  TCP    127.0.0.1:" + std::to_string(port) + "         0.0.0.0:0              LISTENING       " +
         std::to_string(pid) + "\r\n";
}

// Port closed is free but has no listener, so connecting to it is refused. Second is listed twice
// yet probed once, which gives three examined entries in listing order. The chosen port is the
// first one that accepts a connection, and no command is sent, so the top-level response stays
// null.
TEST(LocateConnector, ProbesEveryListedPortAndChoosesTheFirstThatAccepts) {
  testing::ScriptedPeer first([](int, int) {});
  testing::ScriptedPeer second([](int, int) {});
  const std::uint16_t closed = testing::free_port();
  const std::string tasklist = "\"CashlogyConnector.exe\",\"2468\",\"Services\",\"0\",\"1 K\"\r\n";
  const std::string netstat = netstat_line(closed, 2468) + netstat_line(first.port(), 2468) +
                              netstat_line(second.port(), 2468) + netstat_line(second.port(), 2468);

  const DiscoveryResult r = locate_connector(500ms, fixed_listings(tasklist, netstat));
  EXPECT_EQ(r.process, "CashlogyConnector.exe");
  EXPECT_EQ(r.pids, std::vector<std::uint32_t>{2468});
  EXPECT_EQ(r.ports, (std::vector<std::uint16_t>{closed, first.port(), second.port()}));
  EXPECT_EQ(r.chosenPort, first.port());
  ASSERT_EQ(r.examined.size(), 3u);
  EXPECT_FALSE(r.examined[0].ok);
  EXPECT_FALSE(r.examined[0].response);
  ASSERT_TRUE(r.examined[0].error);
  EXPECT_TRUE(r.examined[0].error->starts_with("connessione rifiutata: ")) << *r.examined[0].error;
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(r.examined[i].ok) << i;
    EXPECT_EQ(r.examined[i].response, "porta in ascolto · nessun comando inviato");
    EXPECT_FALSE(r.examined[i].error);
  }
  EXPECT_FALSE(r.response);
  EXPECT_EQ(
      r.notes,
      std::vector<std::string>{
          "Nessun comando inviato durante la ricerca. Usa «Prova connessione» per una lettura esplicita."});
}

// The third case cuts kTasklist after 60 characters, which ends inside the second record, so no
// matching process is listed. In every case the search falls back to the fixed known ports 8092,
// 8093, 8091, 8090 and 15601 and probes each in that order.
TEST(LocateConnector, WithoutAMatchingProcessTheKnownPortsAreProbed) {
  // Listings that fail, that are empty, or that list no matching process all end the same way.
  for (const auto& listings : {fixed_listings(std::nullopt, std::nullopt), fixed_listings("", ""),
                               fixed_listings(std::string(kTasklist).substr(0, 60), std::string(kNetstat))}) {
    const DiscoveryResult r = locate_connector(300ms, listings);
    EXPECT_FALSE(r.process);
    EXPECT_TRUE(r.pids.empty());
    EXPECT_EQ(r.ports, (std::vector<std::uint16_t>{8092, 8093, 8091, 8090, 15601}));
    ASSERT_EQ(r.examined.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r.examined[i].port, r.ports[i]);
    ASSERT_GE(r.notes.size(), 2u);
    EXPECT_EQ(r.notes[0], "Nessun processo CashlogyConnector in esecuzione");
    EXPECT_EQ(r.notes[1], "Nessuna porta in ascolto trovata: provo le porte note");
  }
}

// kTasklist matches PIDs 2468 and 3000, but the empty endpoint listing yields no ports. The result
// keeps the first matched name and both PIDs, falls back to the known ports, and its first note is
// the known-ports note rather than the no-process note.
TEST(LocateConnector, MatchedProcessWithoutListeningPortGivesOnlyTheKnownPortsNote) {
  const DiscoveryResult r = locate_connector(300ms, fixed_listings(std::string(kTasklist), ""));
  EXPECT_EQ(r.process, "CashlogyConnector.exe");
  EXPECT_EQ(r.pids, (std::vector<std::uint32_t>{2468, 3000}));
  EXPECT_EQ(r.ports, (std::vector<std::uint16_t>{8092, 8093, 8091, 8090, 15601}));
  ASSERT_FALSE(r.notes.empty());
  EXPECT_EQ(r.notes[0], "Nessuna porta in ascolto trovata: provo le porte note");
}

TEST(LocateConnector, ThisProcessIsNeverACandidate) {
  // The agent's own executable is named after the machine and listens (the simulator).
  testing::ScriptedPeer own([](int, int) {});
  testing::ScriptedPeer real([](int, int) {});
  // The own-process line is matched by PID, not by name, so it is dropped even though its listener
  // is real.
  const std::uint32_t self = platform::own_process_id();
  const std::string self_line =
      "\"mirvek-cashlogy-agent\",\"" + std::to_string(self) + "\",\"Console\",\"1\",\"9 K\"\r\n";
  const std::string other_line = "\"CashlogyConnector.exe\",\"2468\",\"Services\",\"0\",\"1 K\"\r\n";
  const std::string netstat = netstat_line(own.port(), self) + netstat_line(real.port(), 2468);

  // With only itself listed there is no candidate process, so the result reports no process and
  // uses the known-port fallback.
  const DiscoveryResult alone = locate_connector(300ms, fixed_listings(self_line, netstat));
  EXPECT_FALSE(alone.process);
  EXPECT_TRUE(alone.pids.empty());
  EXPECT_EQ(alone.ports, (std::vector<std::uint16_t>{8092, 8093, 8091, 8090, 15601}));
  ASSERT_GE(alone.notes.size(), 2u);
  EXPECT_EQ(alone.notes[0], "Nessun processo CashlogyConnector in esecuzione");
  EXPECT_NE(alone.chosenPort, own.port());

  // With both lines present only PID 2468 is kept, so only real's port is listed and chosen.
  const DiscoveryResult both = locate_connector(300ms, fixed_listings(self_line + other_line, netstat));
  EXPECT_EQ(both.process, "CashlogyConnector.exe");
  EXPECT_EQ(both.pids, std::vector<std::uint32_t>{2468});
  EXPECT_EQ(both.ports, std::vector<std::uint16_t>{real.port()});
  EXPECT_EQ(both.chosenPort, real.port());
}

// The compact writer keeps declaration order and writes null for each absent optional. The value
// form sorts keys alphabetically, which the dump of an empty result and of a single probe show.
TEST(DiscoveryJson, CompactInDeclarationOrderAndValueInKeyOrder) {
  DiscoveryResult r;
  r.process = "CashlogyConnector.exe";
  r.pids = {2468};
  r.ports = {8092, 8093};
  r.chosenPort = 8092;
  r.examined = {{8092, true, std::string(kProbeOk), std::nullopt},
                {8093, false, std::nullopt, "connessione rifiutata: x"}};
  r.notes = {std::string(kNoteClosing)};
  EXPECT_EQ(
      serialize_discovery_result_compact(r),
      "{\"process\":\"CashlogyConnector.exe\",\"pids\":[2468],\"ports\":[8092,8093],\"chosenPort\":8092,"
      "\"examined\":[{\"port\":8092,\"ok\":true,\"response\":\"porta in ascolto · nessun comando inviato\","
      "\"error\":null},{\"port\":8093,\"ok\":false,\"response\":null,\"error\":\"connessione rifiutata: "
      "x\"}],"
      "\"response\":null,\"notes\":[\"Nessun comando inviato durante la ricerca. Usa «Prova connessione» per "
      "una lettura esplicita.\"]}");
  EXPECT_EQ(dump_compact(serialize_discovery_result_value(DiscoveryResult{})),
            "{\"chosenPort\":null,\"examined\":[],\"notes\":[],\"pids\":[],\"ports\":[],\"process\":null,"
            "\"response\":null}");
  EXPECT_EQ(dump_compact(serialize_port_probe_value(r.examined[0])),
            "{\"error\":null,\"ok\":true,\"port\":8092,\"response\":\"porta in ascolto · nessun comando "
            "inviato\"}");
}

// Only rows in state 0A (listening) are kept, so the established row with state 01 is skipped. The
// address is hex in little-endian byte order, so 0100007F gives 127.0.0.1. Ports are hex too: 1F9C
// gives 8092, 0087 gives 135 and 1F9D gives 8093.
TEST(ProcNetTcp, ListeningSocketsOfBothTables) {
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F9C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 12345 1 0 "
      "100 0 0 "
      "10 0\n"
      "   1: 0100007F:1F9C 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 12346 1 0 "
      "20 4 30 "
      "10 -1\n"
      "   2: 00000000:0087 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 777 1 0 "
      "100 0 0 "
      "10 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue "
      "rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F9D 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1 0 100 0 0 10 0\n";
  const auto a = platform::parse_proc_net_tcp(v4, false);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].address, "127.0.0.1");
  EXPECT_EQ(a[0].port, 8092);
  EXPECT_EQ(a[0].inode, 12345u);
  EXPECT_EQ(a[1].address, "0.0.0.0");
  EXPECT_EQ(a[1].port, 135);
  // The second argument selects the 32-hex-digit IPv6 form, and this address renders as "::1".
  const auto b = platform::parse_proc_net_tcp(v6, true);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].address, "::1");
  EXPECT_EQ(b[0].port, 8093);
  EXPECT_EQ(b[0].inode, 555u);
}

TEST(ProcNetTcp, RenderedListingsReadBackThroughTheSearchParsers) {
  // The names carry a quote-comma sequence and a CRLF. Rendering must escape them so that each
  // process still parses as exactly one record with its own PID.
  const std::string tasklist = platform::render_process_listing(
      {{"CashlogyConnector", 10}, {"evil\",\"999", 11}, {"two\r\nlines", 12}, {"plain", 13}});
  const auto entries = parse_process_listing(tasklist);
  ASSERT_EQ(entries.size(), 4u);  // a name can never add a record or change a PID
  EXPECT_EQ(entries[0], (ProcessEntry{"CashlogyConnector", 10}));
  EXPECT_EQ(entries[1].pid, 11u);
  EXPECT_EQ(entries[2].pid, 12u);
  EXPECT_EQ(entries[3], (ProcessEntry{"plain", 13}));

  // The IPv4 and IPv6 listeners of PID 10 both come back through the port parser, and PID 11's
  // port 135 is left out.
  const std::string netstat = platform::render_tcp_listing(
      {{"127.0.0.1", false, 8092, 1, 10}, {"::", true, 8093, 2, 10}, {"0.0.0.0", false, 135, 3, 11}});
  EXPECT_EQ(parse_listening_ports(netstat, {10}), (std::vector<std::uint16_t>{8092, 8093}));
}

// A real process named like the Connector, listening on a loopback port.
class ConnectorLikeProcess {
 public:
  // Spawns exe with its stdin and stdout on pipes. The pipes are made O_CLOEXEC so only the two
  // dup2'd ends reach the child. The constructor reads the child's first stdout line as its
  // listening port; if the spawn fails or the line is empty, the port stays 0.
  explicit ConnectorLikeProcess(const std::filesystem::path& exe) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    spawned_ = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The write end of stdin stays open for the object's lifetime and is closed only in the
    // destructor.
    stdin_ = in[1];
    std::string line;
    char c;
    while (spawned_ && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line));
  }
  // Closes the child's stdin, then waitpid blocks until the spawned child exits and reaps it.
  ~ConnectorLikeProcess() {
    ::close(stdin_);
    if (spawned_) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  bool spawned_ = false;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// The helper binary is copied under a name containing a matching keyword, so the real system
// listings must find it by name. Its port must then appear among the listed ports.
TEST(LocateConnector, FindsARealProcessByNameAndItsListeningPort) {
  testing::TempDir dir;
  const auto exe = dir / "cashlogy-connector-test";
  std::filesystem::copy_file(MIRVEK_LISTEN_HELPER, exe);
  // owner_all makes the copy executable by its owner before it is spawned.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  ConnectorLikeProcess helper(exe);
  ASSERT_NE(helper.port(), 0);

  const DiscoveryResult r = locate_connector(500ms, system_listings());
  const auto pid = static_cast<std::uint32_t>(helper.pid());
  ASSERT_NE(std::find(r.pids.begin(), r.pids.end(), pid), r.pids.end())
      << serialize_discovery_result_compact(r);
  ASSERT_TRUE(r.process);
  const auto at = std::find(r.ports.begin(), r.ports.end(), helper.port());
  ASSERT_NE(at, r.ports.end()) << serialize_discovery_result_compact(r);
  // examined has one entry per port, in the same order as ports, so the port's index also selects
  // its probe.
  const auto& probe = r.examined[static_cast<std::size_t>(at - r.ports.begin())];
  EXPECT_TRUE(probe.ok);
  EXPECT_TRUE(r.chosenPort);
  // Because a real listening port was found, the known-port fallback note must not appear.
  EXPECT_EQ(std::count(r.notes.begin(), r.notes.end(), std::string(kNoteKnownPorts)), 0);
}

}  // namespace
}  // namespace mirvek::connector
