// What reaches the server from a log file that keeps growing: the file is read from where it was
// read to, or whole again when it no longer begins as it did, and a record the server has accepted
// is not sent again; the Connector keeps its own rules. Through the read cycle, the queue file and the push
// to a local HTTP server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/push.h"
#include "agent/read_cycle.h"
#include "agent/worker.h"
#include "agent_fixture.h"
#include "logs/fixture.h"
#include "support/test_api_server.h"
#include "till_lines.h"

namespace mirvek::agent {
namespace {

using testing::cents_of;
using testing::till_line;

namespace fs = std::filesystem;
using testing::AgentFixture;

constexpr std::string_view kTotals = "#0#125000#95000#30000#";

class LogResendTest : public AgentFixture {
 protected:
  mirvek::testing::TestApiServer server;
  const fs::path log_file = dir / "logs" / "cassa.log";
  std::string log_text;
  std::int64_t log_mtime = 1'714'720'000;

  LogResendTest() {
    // Takes in every record it is sent, counting them as new.
    server.on_post(mirvek::testing::answer_all_taken);
    fs::create_directories(dir / "logs");
  }

  config::Config agent_config(std::string priority) {
    config::Config c = base_config();
    c.source.connector.enabled = priority != mirvek::config::SourcePriority::kLogsOnly;
    c.source.priority = std::move(priority);
    c.source.logs.enabled = true;
    c.destination.apiUrl = server.base_url();
    return c;
  }
  void start(std::string priority = std::string(mirvek::config::SourcePriority::kLogsOnly)) {
    make_state(agent_config(std::move(priority)), std::string("tok-resend-1234567890"));
  }

  // The till writes movements [from, to) at the end of its log; a later second each time.
  void till_writes(int from, int to) {
    for (int n = from; n < to; ++n) log_text += till_line(n);
    mirvek::logs::testing::put_file(log_file, log_text, ++log_mtime);
  }

  // The amounts (cents) of every event the server was sent in requests [from, end).
  std::vector<std::int64_t> sent_amounts(std::size_t from = 0) {
    std::vector<std::int64_t> out;
    const auto seen = server.requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
      const Json body = Json::parse(seen[i].body);
      for (const auto& e : body["events"]) out.push_back(e["amountCents"].get<std::int64_t>());
    }
    return out;
  }

  // Pushes until the queue is empty, as the worker's pushes would.
  void push_all() {
    for (int i = 0; i < 100 && state->queue.length() > 0; ++i) push_queue(*state);
    ASSERT_EQ(state->queue.length(), 0u) << status().lastPushError.value_or("");
  }
};

TEST_F(LogResendTest, AGrowingLogSendsOnlyItsNewLinesBeforeAndAfterARestart) {
  start();
  till_writes(1, 3001);
  read_cycle(*state);
  push_all();
  ASSERT_EQ(sent_amounts(), cents_of(1, 3001));

  // One more movement, then "Sincronizza ora": the file is read whole again, and only the new line
  // goes out, at once.
  till_writes(3001, 3002);
  std::size_t before = server.request_count();
  sync_thread_main(state);
  EXPECT_EQ(sent_amounts(before), cents_of(3001, 3002));
  EXPECT_EQ(state->queue.length(), 0u);
  EXPECT_EQ(status().lastEvents, 1u);
  EXPECT_EQ(fs::file_size(data_folder() / kQueueFileName), 0u);

  // The same over several changes, with reads that find the file as it was in between.
  for (int n = 3002; n < 3005; ++n) {
    till_writes(n, n + 1);
    before = server.request_count();
    sync_thread_main(state);
    sync_thread_main(state);
    EXPECT_EQ(sent_amounts(before), cents_of(n, n + 1));
  }

  // A restart forgets what was accepted, but logs-state.json keeps how far the file was read: its
  // next change sends only its new line.
  state.reset();
  start();
  till_writes(3005, 3006);
  before = server.request_count();
  read_cycle(*state);
  push_all();
  EXPECT_EQ(sent_amounts(before), cents_of(3005, 3006));
  till_writes(3006, 3007);
  before = server.request_count();
  sync_thread_main(state);
  EXPECT_EQ(sent_amounts(before), cents_of(3006, 3007));
}

// An edit of queue.jsonl from outside (a blank line added in place to the empty file) is taken in
// as a change of the file only: the ids the server accepted stay remembered, so neither a read of
// the same log nor one of the log grown is queued or sent again, and a log file handed over before
// the edit is committed once the queue is durable, as before.
TEST_F(LogResendTest, AnOutsideEditOfTheQueueFileKeepsTheAcceptedIdsAndTheCounts) {
  start();
  const fs::path data = data_folder();
  const fs::path queue_file = data / kQueueFileName;
  // queue.jsonl cannot be written at first: the log's records wait in memory, so the log is handed
  // over and its commit waits for the queue to be durable.
  fs::create_directories(queue_file);
  till_writes(1, 301);
  read_cycle(*state);
  ASSERT_EQ(state->queue.length(), 300u);
  fs::remove(queue_file);
  push_all();
  ASSERT_EQ(sent_amounts(), cents_of(1, 301));
  ASSERT_FALSE(fs::exists(data / "logs-state.json"));

  ASSERT_EQ(fs::file_size(queue_file), 0u);
  std::ofstream(queue_file, std::ios::app) << "\n";
  ASSERT_EQ(fs::file_size(queue_file), 1u);

  std::size_t before = server.request_count();
  read_cycle(*state);
  EXPECT_EQ(state->queue.length(), 0u);
  push_all();
  EXPECT_EQ(server.request_count(), before);
  const bool committed =
      fs::exists(data / "logs-state.json") &&
      Json::parse(mirvek::testing::read_file(data / "logs-state.json")).at("files").contains("cassa.log");
  EXPECT_TRUE(committed) << "the log's commit was held back";

  till_writes(301, 302);
  read_cycle(*state);
  EXPECT_EQ(state->queue.length(), 1u);
  push_all();
  EXPECT_EQ(sent_amounts(before), cents_of(301, 302));
}

// Till 1 stops after "…;Versamento;1" for half a minute while till 2's log appears beside it, the
// names differing in a digit: syncs every 5 s send till 2's line and nothing of till 1's half line;
// once till 1 finishes its line, its 1.500,00 goes out, once.
TEST_F(LogResendTest, AnotherTillsNewFileReleasesNoHalfLine) {
  start();
  const fs::path till_1 = dir / "logs" / "till_1.log";
  const fs::path till_2 = dir / "logs" / "till_2.log";
  const std::string head = "2024-05-03 08:00:00;Versamento;5,00\n";
  const std::string cut = "2024-05-03 08:01:00;Versamento;1";
  // Written just now by the wall clock, which stands still here.
  const std::int64_t t = clock.now().secs;
  mirvek::logs::testing::put_file(till_1, head + cut, t);
  sync_thread_main(state);
  EXPECT_EQ(sent_amounts(), std::vector<std::int64_t>{500});
  for (int s = 5; s <= 30; s += 5) {
    monotonic.advance_millis(5'000);
    if (s == 5) mirvek::logs::testing::put_file(till_2, "2024-05-03 08:01:10;Versamento;2,00\n", t + 5);
    sync_thread_main(state);
  }
  EXPECT_EQ(sent_amounts(), (std::vector<std::int64_t>{500, 200}));
  mirvek::logs::testing::put_file(till_1, head + cut + ".500,00\n", t + 30);
  monotonic.advance_millis(5'000);
  sync_thread_main(state);
  monotonic.advance_millis(60'000);
  sync_thread_main(state);
  EXPECT_EQ(sent_amounts(), (std::vector<std::int64_t>{500, 200, 150000}));
}

// A record read again while its first copy is still on its way to the server is not queued twice;
// once accepted it is not queued again either, at whatever moment the read comes.
TEST_F(LogResendTest, ARecordIsPendingOrRememberedAtEveryMomentOfAPush) {
  start();
  till_writes(1, 11);
  read_cycle(*state);
  ASSERT_EQ(state->queue.length(), 10u);
  // The read runs while the request is with the server, so before the removal.
  bool first = true;
  server.on_post([&](const httplib::Request& req, httplib::Response& res) {
    if (std::exchange(first, false)) {
      till_writes(11, 12);
      read_cycle(*state);
    }
    mirvek::testing::answer_all_taken(req, res);
  });
  push_queue(*state);
  EXPECT_EQ(sent_amounts(), cents_of(1, 11));
  EXPECT_EQ(state->queue.length(), 1u) << "only the line written during the push waits";
  // Right after the removal: the accepted lines are remembered, the one written meanwhile pending.
  till_writes(12, 13);
  read_cycle(*state);
  EXPECT_EQ(state->queue.length(), 2u);
  push_queue(*state);
  EXPECT_EQ(sent_amounts(), cents_of(1, 13));
  EXPECT_EQ(state->queue.length(), 0u);
}

// The Connector's records are not refused by what the server accepted: its snapshot rule and the
// age limit of its movements decide alone, as before; the log folder read as its fallback is.
TEST_F(LogResendTest, ConnectorReadingsKeepTheirOwnRulesAfterTheServerAcceptedThem) {
  connector.reply("#T#1#", std::string(kTotals));
  connector.reply("#E#1#", "2024-05-03 09:00:00,VERSAMENTO,120.00");
  config::Config c = agent_config("connector_first");
  make_state(c, std::string("tok-resend-1234567890"));
  read_cycle(*state);
  ASSERT_EQ(state->queue.length(), 2u);
  push_all();
  const auto first = server.requests();
  ASSERT_EQ(first.size(), 1u);
  const Json body = Json::parse(first[0].body);
  ASSERT_EQ(body["snapshots"].size(), 1u);
  const std::string snapshot_id = body["snapshots"][0]["externalId"];
  const std::string event_id = body["events"][0]["externalId"];

  // Five seconds on, the same total is dropped by the snapshot rule; the movement, still within
  // its 48 hours, is queued again under the same id.
  clock.advance_millis(5000);
  read_cycle(*state);
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : queued()) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{event_id});
  push_all();
  // More than 600 s after the last reading, in the same hour: the same snapshot id goes out again.
  clock.advance_millis(600'001);
  read_cycle(*state);
  EXPECT_EQ(ids(), (std::vector<std::string>{snapshot_id, event_id}));
  push_all();

  // With the Connector down, the log folder is read instead, and its accepted lines stay sent.
  till_writes(1, 4);
  c.source.connector.port = mirvek::testing::free_port();
  state->config.replace(c);
  read_cycle(*state);
  push_all();
  till_writes(4, 5);
  const std::size_t before = server.request_count();
  read_cycle(*state);
  push_all();
  EXPECT_EQ(sent_amounts(before), cents_of(4, 5));
  EXPECT_EQ(status().source, "logs");
}

}  // namespace
}  // namespace mirvek::agent
