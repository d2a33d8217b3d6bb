#include "agent/read_cycle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "agent/push.h"
#include "agent_fixture.h"
#include "common/instant_text.h"
#include "common/json_write.h"
#include "logs/file_meta.h"
#include "logs/fixture.h"
#include "logs/listing.h"
#include "logs/reader.h"
#include "parse/rows.h"
#include "support/commit_watch.h"
#include "support/queue_records.h"
#include "support/test_api_server.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;

constexpr std::string_view kTotals = "#0#125000#95000#30000#";
constexpr std::string_view kNoTotalsLog = "ERROR connector: Il Connector non ha risposto ai totali";

enum class Src { Off, Ok, Fail };

class ReadCycleTest : public AgentFixture {
 protected:
  void write_log_folder() {
    fs::create_directories(dir / "logs");
    mirvek::testing::write_file(dir / "logs" / "cassa.csv",
                                "Data;Importo;Tipo\n2024-05-03 09:00:00;120,00;Versamento\n");
  }

  config::Config config_for(std::string priority, Src conn, Src logs) {
    config::Config c = base_config();
    c.source.priority = std::move(priority);
    c.source.connector.enabled = conn != Src::Off;
    if (conn == Src::Fail) c.source.connector.port = mirvek::testing::free_port();
    c.source.logs.enabled = logs != Src::Off;
    if (logs == Src::Ok) write_log_folder();
    if (logs == Src::Fail) c.source.logs.folder = (dir / "missing").string();
    return c;
  }
};

TEST_F(ReadCycleTest, SourceChoiceByPriorityConnectorAndLogs) {
  connector.reply("#T#1#", std::string(kTotals));
  const std::string logs_error =
      fmt::format("ERROR logs: Nessun file trovato in {} con pattern *.log;*.csv;*.txt;*.json",
                  (dir / "missing").string());
  struct Case {
    std::string priority;
    Src conn, logs;
    std::string source;
    std::uint64_t cycles;
    bool connected;
    bool has_error;
    std::vector<std::string> logged;
  };
  const std::string kc(kNoTotalsLog);
  const std::vector<Case> cases = {
      {"connector_first", Src::Ok, Src::Ok, "connector", 1, true, false, {}},
      {"connector_first", Src::Ok, Src::Fail, "connector", 1, true, false, {}},
      {"connector_first", Src::Off, Src::Ok, "logs", 1, true, false, {}},
      {"connector_first", Src::Off, Src::Off, "none", 0, false, false, {}},
      {"connector_first", Src::Off, Src::Fail, "none", 0, false, true, {logs_error}},
      {"connector_first", Src::Fail, Src::Ok, "logs", 1, true, false, {kc}},
      {"connector_first", Src::Fail, Src::Off, "none", 0, false, true, {kc}},
      {"connector_first", Src::Fail, Src::Fail, "none", 0, false, true, {kc, logs_error}},
      {"something_else", Src::Fail, Src::Ok, "logs", 1, true, false, {kc}},
      {"Logs_Only", Src::Ok, Src::Ok, "connector", 1, true, false, {}},
      {"connector_only", Src::Ok, Src::Ok, "connector", 1, true, false, {}},
      {"connector_only", Src::Off, Src::Ok, "none", 0, false, false, {}},
      {"connector_only", Src::Fail, Src::Ok, "none", 0, false, true, {kc}},
      {"connector_only", Src::Fail, Src::Off, "none", 0, false, true, {kc}},
      {"logs_only", Src::Ok, Src::Ok, "logs", 1, true, false, {}},
      {"logs_only", Src::Ok, Src::Off, "none", 0, false, false, {}},
      {"logs_only", Src::Fail, Src::Fail, "none", 0, false, true, {logs_error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} conn={} logs={}", c.priority, static_cast<int>(c.conn), static_cast<int>(c.logs)));
    fs::remove_all(dir / "logs");
    fs::remove(data_folder() / "logs-state.json");
    fs::remove(data_folder() / "queue.jsonl");
    make_state(config_for(c.priority, c.conn, c.logs));
    const auto before_lines = log_lines().size();
    const int before_connections = connector.connections();
    read_cycle(*state);
    const AgentStatus s = status();
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.cycles, c.cycles);
    EXPECT_EQ(s.connected, c.connected);
    EXPECT_EQ(s.lastReadError.has_value(), c.has_error);
    EXPECT_EQ(s.lastReadAt.has_value(), c.cycles == 1);
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before_lines));
    EXPECT_EQ(lines, c.logged);
    if (c.priority == "logs_only") {
      EXPECT_EQ(connector.connections(), before_connections);
    }
    if (c.source == "connector") {
      EXPECT_EQ(queued().size(), 1u) << "the snapshot";
    } else if (c.source == "logs") {
      ASSERT_EQ(queued().size(), 1u) << "the deposit row";
      EXPECT_EQ(queued()[0].kind, "event");
    }
  }
}

TEST_F(ReadCycleTest, SameConnectorErrorIsLoggedOnceUntilItChangesOrASuccessClearsIt) {
  config::Config c = config_for("connector_only", Src::Fail, Src::Off);
  make_state(c);
  read_cycle(*state);
  read_cycle(*state);
  EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kNoTotalsLog)});
  // After a success the same error is new again.
  connector.reply("#T#1#", std::string(kTotals));
  c.source.connector.port = connector.port();
  state->config.replace(c);
  read_cycle(*state);
  c.source.connector.port = mirvek::testing::free_port();
  state->config.replace(c);
  read_cycle(*state);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{std::string(kNoTotalsLog), std::string(kNoTotalsLog)}));
  EXPECT_EQ(status().cycles, 1u);
}

TEST_F(ReadCycleTest, ConnectorErrorIsLoggedAtEveryCycleWhenTheLogStepRunsAfterIt) {
  const std::string kc(kNoTotalsLog);
  const std::string le =
      fmt::format("ERROR logs: Nessun file trovato in {} con pattern *.log;*.csv;*.txt;*.json",
                  (dir / "missing").string());
  struct Case {
    Src logs;
    std::vector<std::string> logged;
    std::string source;
  };
  for (const auto& c :
       std::vector<Case>{{Src::Ok, {kc, kc}, "logs"}, {Src::Fail, {kc, le, kc, le}, "none"}}) {
    fs::remove(data_folder() / "queue.jsonl");
    make_state(config_for("connector_first", Src::Fail, c.logs));
    const auto before = log_lines().size();
    read_cycle(*state);
    read_cycle(*state);
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, c.logged);
    const AgentStatus s = status();
    EXPECT_EQ(s.source, c.source);
    EXPECT_EQ(s.connected, c.logs == Src::Ok);
    EXPECT_EQ(s.lastReadError.has_value(), c.logs == Src::Fail);
  }
}

TEST_F(ReadCycleTest, SourceNoneKeepsConnectedFromAnEarlierSuccess) {
  connector.reply("#T#1#", std::string(kTotals));
  config::Config c = config_for("connector_first", Src::Ok, Src::Off);
  make_state(c);
  read_cycle(*state);
  c.source.connector.enabled = false;
  state->config.replace(c);
  read_cycle(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.source, "none");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.cycles, 1u);
}

TEST_F(ReadCycleTest, AFailureReadWithSettingsSavedOverMeanwhileDoesNotHideTheNewSourcesSuccess) {
  // The worker's cycle copied the old settings (a Connector that does not answer) and is waiting
  // between its attempts when the operator saves the new source and a manual sync reads it.
  connector.reply("#T#1#", std::string(kTotals));
  config::Config old_settings = config_for("connector_only", Src::Fail, Src::Off);
  old_settings.source.connector.maxAttempts = 2;
  make_state(old_settings);
  config::Config saved = config_for("connector_only", Src::Ok, Src::Off);
  bool synced = false;
  surroundings.on_pause = [&](std::chrono::milliseconds) {
    if (synced) return;
    synced = true;
    state->config.replace(saved);
    read_cycle(*state);  // the manual sync, with the saved settings
    ASSERT_EQ(status().source, "connector");
  };
  read_cycle(*state);
  ASSERT_TRUE(synced);
  const AgentStatus s = status();
  EXPECT_EQ(s.source, "connector");
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.lastReadError.has_value());
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_EQ(log_lines(), std::vector<std::string>{}) << "the stale failure is not logged either";

  // A failure read with the settings still in force is recorded as before.
  read_cycle(*state);
  state->config.replace(old_settings);
  read_cycle(*state);
  EXPECT_EQ(status().source, "none");
  EXPECT_FALSE(status().connected);
  EXPECT_EQ(log_lines(), std::vector<std::string>{std::string(kNoTotalsLog)});
}

TEST_F(ReadCycleTest, UnchangedTotalIsQueuedAgainOnlyAfterMoreThanSixHundredSeconds) {
  connector.reply("#T#1#", std::string(kTotals));
  make_state(config_for("connector_first", Src::Ok, Src::Off));
  struct Step {
    std::int64_t after_ms;  // since the previous reading
    std::string totals;
    bool queued;
  };
  // The queue is emptied between readings, so only the snapshot rule decides.
  for (const auto& step : std::vector<Step>{
           {0, std::string(kTotals), true},          // no last snapshot
           {5000, std::string(kTotals), false},      // same total, 5 s later
           {600000, std::string(kTotals), false},    // exactly 600 s after the last reading
           {600001, std::string(kTotals), true},     // more than 600 s
           {1000, "#0#125000#90000#35000#", false},  // only the split changed
           {1000, "#0#126000#95000#31000#", true},   // the total changed
       }) {
    SCOPED_TRACE(step.after_ms);
    clear_queue();
    clock.advance_millis(step.after_ms);
    connector.reply("#T#1#", step.totals);
    read_cycle(*state);
    EXPECT_EQ(queued().size(), step.queued ? 1u : 0u);
    const AgentStatus s = status();
    EXPECT_EQ(s.lastSnapshotAt, instant_text(clock.now()).str()) << "refreshed at every reading";
    ASSERT_TRUE(s.lastSnapshot);
    EXPECT_EQ(s.lastSnapshot->takenAt, instant_text(clock.now()).str());
  }
}

TEST_F(ReadCycleTest, ConnectorMovementsYoungerThanFortyEightHoursAreQueued) {
  connector.reply("#T#1#", std::string(kTotals));
  config::Config c = config_for("connector_first", Src::Ok, Src::Off);
  c.source.connector.readTotals = false;
  make_state(c);
  struct Case {
    std::string when;  // UTC wall time of the movement
    bool queued;
  };
  // The clock stands at 2024-05-03 10:00:00 UTC.
  for (const auto& m : std::vector<Case>{
           {"2024-05-01 10:01:00", true},   // 47 h 59 min ago
           {"2024-05-01 10:00:01", true},   // 47 h 59 min 59 s ago
           {"2024-05-01 10:00:00", false},  // exactly 48 h ago
           {"2024-04-30 10:00:00", false},  // older
           {"2024-05-04 09:00:00", true},   // tomorrow
       }) {
    clear_queue();
    connector.reply("#E#1#", m.when + ",VERSAMENTO,120.00");
    read_cycle(*state);
    EXPECT_EQ(queued().size(), m.queued ? 1u : 0u) << m.when;
    EXPECT_EQ(status().lastEvents, m.queued ? 1u : 0u) << m.when;
  }
}

TEST_F(ReadCycleTest, LastEventsCountsOnlyNewlyQueuedEventsAndTotalsOffIsStillASuccess) {
  config::Config c = config_for("connector_first", Src::Ok, Src::Ok);
  c.source.connector.readTotals = false;
  make_state(c);
  connector.reply("#E#1#", "2024-05-03 09:00:00,VERSAMENTO,120.00\r\n2024-05-03 09:05:00,RESTO,35.50");
  read_cycle(*state);
  EXPECT_EQ(status().lastEvents, 2u);
  read_cycle(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.lastEvents, 0u);
  EXPECT_EQ(s.cycles, 2u);
  EXPECT_EQ(s.source, "connector");
  EXPECT_FALSE(s.lastSnapshot);
  EXPECT_EQ(queued().size(), 2u) << "the log folder is never read";
}

TEST_F(ReadCycleTest, LogReadTakesTheLastSnapshotRowAndLeavesLastSnapshotAtAlone) {
  fs::create_directories(dir / "logs");
  mirvek::testing::write_file(dir / "logs" / "totali.csv",
                              "Data;Recycler;Stacker;Totale\n"
                              "2024-05-03 08:00:00;100,00;50,00;150,00\n"
                              "2024-05-03 08:30:00+02:00;110,00;50,00;160,00\n"
                              "2024-05-03 09:00:00;120,00;50,00;170,00\n");
  config::Config c = config_for("logs_only", Src::Off, Src::Ok);
  fs::remove(dir / "logs" / "cassa.csv");
  make_state(c);
  read_cycle(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.source, "logs");
  ASSERT_TRUE(s.lastSnapshot);
  EXPECT_EQ(s.lastSnapshot->totalCents, 17000);
  EXPECT_EQ(s.lastSnapshot->takenAt, "2024-05-03T09:00:00+00:00");
  EXPECT_FALSE(s.lastSnapshotAt);
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(ReadCycleTest, LogStateIsCommittedOnlyWhenTheRecordsReachedTheQueueFile) {
  config::Config c = config_for("logs_only", Src::Off, Src::Ok);
  make_state(c);
  const fs::path data = data_folder();
  // The queue file cannot be written: a folder stands where its temporary file and the file go.
  fs::create_directories(data / "queue.jsonl");
  read_cycle(*state);
  EXPECT_EQ(state->queue.length(), 1u) << "kept in memory";
  EXPECT_FALSE(fs::exists(data / "logs-state.json")) << "rows would be lost after a restart";

  fs::remove_all(data / "queue.jsonl");
  read_cycle(*state);
  EXPECT_TRUE(fs::exists(data / "logs-state.json"));
  EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), 1u);
}

// Files whose names differ only in bytes that are not UTF-8, holding the same row: each row is a
// record of its own. A valid name's records keep the identifiers the server already holds.
TEST_F(ReadCycleTest, NamesDifferingOnlyInInvalidUtf8GiveRecordsOfTheirOwn) {
  const std::string text = "Data;Importo;Tipo\n2024-05-03 09:00:00;120,00;Versamento\n";
  fs::create_directories(dir / "logs");
  mirvek::logs::testing::put_file(dir / "logs" / "cassa.csv", text, 1'714'000'000);
  mirvek::logs::testing::put_file(dir / "logs" / "cassa_\xE8.csv", text, 1'714'000'001);
  mirvek::logs::testing::put_file(dir / "logs" / "cassa_\xE0.csv", text, 1'714'000'002);
  make_state(config_for("logs_only", Src::Off, Src::Off));
  config::Config c = state->config.copy();
  c.source.logs.enabled = true;
  state->config.replace(c);
  read_cycle(*state);
  std::vector<std::string> ids;
  for (const auto& r : queued()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{
                     // cassa.csv, 2, the row
                     "f8c8ff33ea5642491d5c91e8cd97787367204ebb8f75f5709c5e301f6d8593c5",
                     // "cassa_\uFFFD.csv/63617373615fe82e637376", 2, the row
                     "593b06456d03c4a4d8058303290f6aa8e894b35f65b1c00e014c459b89f017aa",
                     // "cassa_\uFFFD.csv/63617373615fe02e637376", 2, the row
                     "656ac60d4598382df933e84142fbaa4f8f2c49a6445938f22de11579ce95c47d",
                 }));
  EXPECT_EQ(status().lastEvents, 3u);
}

using mirvek::testing::FileSizeCap;

std::vector<std::string> committed_files(const fs::path& data) {
  std::vector<std::string> names;
  const Json state = Json::parse(mirvek::testing::read_file(data / "logs-state.json"));
  for (const auto& [name, entry] : state.at("files").items()) names.push_back(name);
  return names;
}

std::vector<std::string> ids_of(const std::vector<QueueRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

TEST_F(ReadCycleTest, EachFileIsCommittedOnceItsRecordsAreInTheQueueFileAndAFailedWriteStopsTheCommits) {
  const fs::path logs = dir / "logs";
  const fs::path data = data_folder();
  fs::create_directories(logs);
  fs::create_directories(data);
  mirvek::logs::testing::put_file(logs / "a.log", "2024-05-03 08:00:00;Versamento;1,00\n", 1'714'000'000);
  mirvek::logs::testing::put_file(logs / "b.log", "2024-05-03 08:01:00;Versamento;2,00\n", 1'714'000'001);
  std::string many;
  for (int i = 0; i < 2000; ++i)
    many += fmt::format("2024-05-03 09:{:02}:{:02};Prelievo;{},00\n", i / 60 % 60, i % 60, i + 1);
  mirvek::logs::testing::put_file(logs / "c.log", many, 1'714'000'002);
  make_state(config_for("logs_only", Src::Off, Src::Off));
  config::Config c = state->config.copy();
  c.source.logs.enabled = true;
  state->config.replace(c);
  {
    // The queue lines of a and b fit under the cap; those of c (over 1 MB) do not. A budget of
    // nothing makes each file a group of its own.
    FileSizeCap cap(64 * 1024);
    ASSERT_TRUE(cap.ok());
    EXPECT_TRUE(read_from_logs(*state, state->config.copy(), LogCommitBudget{std::chrono::milliseconds(0)}));
  }
  EXPECT_EQ(committed_files(data), (std::vector<std::string>{"a.log", "b.log"}));
  const auto in_file = peek_records(OutboundQueue::load(data / "queue.jsonl"), 10);
  ASSERT_EQ(in_file.size(), 2u) << "the first two files' records, whole lines only";
  EXPECT_EQ(state->queue.length(), 2002u) << "the third file's records wait in memory";
  AgentStatus s = status();
  EXPECT_EQ(s.source, "logs");
  EXPECT_EQ(s.lastEvents, 2002u) << "counted as before: every record newly queued";
  EXPECT_EQ(s.cycles, 1u);
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR queue persist: queue write: File too large");
  }));

  // The write succeeds again: the third file, whose records were waiting in memory, is not read
  // again; now that they reached the file it is committed.
  read_cycle(*state);
  EXPECT_EQ(committed_files(data), (std::vector<std::string>{"a.log", "b.log", "c.log"}));
  EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), 2002u);
  EXPECT_EQ(status().lastEvents, 0u);
}

TEST_F(ReadCycleTest, LargeLogFileIsQueuedInPartsInReaderOrderWithTheCallsCounts) {
  const fs::path logs = dir / "logs";
  const fs::path data = data_folder();
  fs::create_directories(logs);
  std::string text;
  const std::size_t lines = mirvek::logs::kLogsPartRecords + 50;
  for (std::size_t i = 0; i < lines; ++i) {
    text += fmt::format("2024-05-0{} {:02}:{:02}:{:02};Versamento;{},00\n", 1 + i % 3, i / 3600 % 24,
                        i / 60 % 60, i % 60, i % 500 + 1);
  }
  mirvek::logs::testing::put_file(logs / "a.log", text, 1'714'000'000);
  mirvek::logs::testing::put_file(logs / "b.csv",
                                  "Data;Recycler;Stacker;Totale\n"
                                  "2024-05-03 08:00:00;100,00;50,00;150,00\n"
                                  "2024-05-03 09:00:00;120,00;50,00;170,00\n",
                                  1'714'000'001);
  make_state(config_for("logs_only", Src::Off, Src::Off));
  config::Config c = state->config.copy();
  c.source.logs.enabled = true;
  state->config.replace(c);
  read_cycle(*state);

  config::LogsConfig every_file = c.source.logs;
  every_file.skipProcessed = false;  // the files are committed by now
  auto whole = mirvek::logs::read_logs(every_file, state->env());
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->events.size(), lines);
  ASSERT_EQ(whole->snapshots.size(), 2u);
  // Each file's snapshots, then its events: here the text file's events, then the CSV's snapshots.
  std::vector<std::string> expected;
  for (const auto& e : whole->events) expected.push_back(e.externalId.str());
  for (const auto& sn : whole->snapshots) expected.push_back(sn.externalId.str());
  EXPECT_EQ(ids_of(queued()), expected);
  AgentStatus s = status();
  EXPECT_EQ(s.lastEvents, lines);
  ASSERT_TRUE(s.lastSnapshot);
  EXPECT_EQ(s.lastSnapshot->totalCents, 17000);
  EXPECT_EQ(committed_files(data), (std::vector<std::string>{"a.log", "b.csv"}));
  EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), lines + 2);

  // Read again whole: nothing is new, and nothing is counted.
  c.source.logs.skipProcessed = false;
  state->config.replace(c);
  read_cycle(*state);
  EXPECT_EQ(status().lastEvents, 0u);
  EXPECT_EQ(state->queue.length(), lines + 2);
}

// Something other than a regular file planted at queue.jsonl: a FIFO would hold any open or
// write until its other end came, a link would lead the queue's reads and writes elsewhere. The
// queue counts either as a file it cannot read: the read cycle and the push finish, nothing goes
// through the link, and the records wait in memory until a real file can be used.
TEST_F(ReadCycleTest, QueueFileThatIsAFifoOrALinkIsNeverOpenedThroughAndTheRecordsWaitInMemory) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "link");
    const fs::path data = data_folder();
    const fs::path queue_file = data / "queue.jsonl";
    const fs::path outside = dir / "outside.jsonl";
    const std::string outside_text =
        queue_record_line(QueueRecord{"outside", "event", Json{{"amountCents", 1}}}) + "\n";
    fs::create_directories(data);
    fs::remove(data / "logs-state.json");
    if (fifo) {
      ASSERT_EQ(::mkfifo(queue_file.c_str(), 0644), 0);
    } else {
      mirvek::testing::write_file(outside, outside_text);
      fs::create_symlink(outside, queue_file);
    }
    config::Config c = config_for("logs_only", Src::Off, Src::Ok);
    c.destination.apiUrl = fmt::format("http://127.0.0.1:{}/api/v1", mirvek::testing::free_port());

    const bool finished = mirvek::testing::finishes_without_fifo_peer(
        [&] {
          make_state(c, std::string("tok-fifo-1234567890"));
          read_cycle(*state);
          push_queue(*state);  // no server: the record stays
          read_cycle(*state);  // the file is tried again and is still refused
        },
        {queue_file});
    ASSERT_TRUE(finished) << "blocked on what stands at queue.jsonl";
    EXPECT_TRUE(state->queue.with([](const OutboundQueue& q) { return q.file_unreadable(); }));
    EXPECT_EQ(status().queueLen, 1u) << "the log row waits in memory";
    EXPECT_FALSE(queued().empty());
    EXPECT_NE(queued().front().id, "outside") << "nothing is read through the link";
    EXPECT_FALSE(fs::exists(data / "logs-state.json")) << "the row is not in a file yet";
    struct stat st {};
    ASSERT_EQ(::lstat(queue_file.c_str(), &st), 0);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "left as it is";
    if (!fifo) {
      EXPECT_EQ(mirvek::testing::read_file(outside), outside_text) << "nothing is written through the link";
    }
    for (const auto& entry : fs::directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("queue.broken")) << entry.path();
    }

    // Once a regular file can be used, the waiting record reaches it and the log file is committed.
    fs::remove(queue_file);
    read_cycle(*state);
    EXPECT_FALSE(state->queue.with([](const OutboundQueue& q) { return q.file_unreadable(); }));
    EXPECT_EQ(OutboundQueue::load(queue_file).length(), 1u);
    EXPECT_TRUE(fs::exists(data / "logs-state.json"));
    state.reset();
    fs::remove(queue_file);
  }
}

// ---- the log road: groups of commits, the state kept in memory, what is never read twice ----

// A folder of text logs whose queue lines all have the same length, so a budget in bytes makes
// groups of a known number of files.
class LogRoadTest : public AgentFixture {
 protected:
  const fs::path logs = dir / "logs";
  const fs::path data = data_folder();

  void write_files(int files, int rows) {
    fs::create_directories(logs);
    fs::create_directories(data);
    for (int f = 0; f < files; ++f) {
      std::string text;
      for (int r = 0; r < rows; ++r)
        text += fmt::format("2024-05-03 {:02}:{:02}:{:02};Versamento;1,00\n", 8 + f / 60, f % 60, r);
      mirvek::logs::testing::put_file(logs / fmt::format("day_{:03}.log", f), text, 1'714'000'000 + f);
    }
  }

  config::Config logs_config() {
    config::Config c = base_config();
    c.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
    c.source.connector.enabled = false;
    c.source.logs.enabled = true;
    return c;
  }

  // The bytes of queue lines one file gives (each file gives the same).
  std::uint64_t file_line_bytes(int rows) {
    config::LogsConfig every = logs_config().source.logs;
    every.watch = false;
    auto read = mirvek::logs::read_logs(every, surroundings.env());
    EXPECT_TRUE(read.has_value());
    if (!read) return 0;
    std::vector<std::uint64_t> per_file(read->events.size() / static_cast<std::size_t>(rows));
    for (std::size_t i = 0; i < read->events.size(); ++i)
      per_file[i / static_cast<std::size_t>(rows)] += queue_line_of(read->events[i]).line.size() + 1;
    for (const auto b : per_file) EXPECT_EQ(b, per_file.front());
    return per_file.front();
  }

  void fresh_data() {
    state.reset();
    fs::remove(data / "queue.jsonl");
    fs::remove(data / "logs-state.json");
  }
};

TEST_F(LogRoadTest, FilesAreCommittedInGroupsEachWithOneFlushAndOneStateWrite) {
  write_files(6, 3);
  const std::uint64_t line_bytes = file_line_bytes(3);
  ASSERT_GT(line_bytes, 0u);
  struct Case {
    LogCommitBudget budget;
    std::uint64_t commits;
  };
  using std::chrono::milliseconds;
  for (const auto& c : std::vector<Case>{
           {LogCommitBudget{}, 1},                                   // all at the end of the call
           {LogCommitBudget{milliseconds(0), line_bytes * 100}, 6},  // the time is spent after every file
           {LogCommitBudget{milliseconds(1000), line_bytes * 2}, 3},
           {LogCommitBudget{milliseconds(1000), line_bytes * 3}, 2},
           {LogCommitBudget{milliseconds(1000), line_bytes * 4}, 2},  // four, then the rest at the end
       }) {
    SCOPED_TRACE(fmt::format("{} ms, {} bytes", c.budget.interval.count(), c.budget.bytes));
    fresh_data();
    make_state(logs_config());
    const mirvek::testing::CommitWatch commits(state->logs);
    ASSERT_TRUE(read_from_logs(*state, state->config.copy(), c.budget));
    EXPECT_EQ(commits.writes(), c.commits);
    EXPECT_EQ(commits.flushes(), c.commits);
    EXPECT_EQ(committed_files(data).size(), 6u);
    EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), 18u);
    // Nothing new: no flush and no write.
    ASSERT_TRUE(read_from_logs(*state, state->config.copy(), c.budget));
    EXPECT_EQ(commits.writes(), c.commits);
    EXPECT_EQ(commits.flushes(), c.commits);
  }
}

// A steady clock that moves on by a fixed step each time it is read, so time passes while a folder
// is read without anyone sleeping.
class SteppingClock final : public Clock {
 public:
  SteppingClock(Instant start, std::int64_t step_ms) : now_(start), step_ms_(step_ms) {}
  Instant now() const override {
    std::lock_guard lock(mutex_);
    now_ = add_millis(now_, step_ms_);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Instant now_;
  std::int64_t step_ms_;
};

TEST_F(LogRoadTest, TimeBudgetGroupsSeveralFilesAcrossWholeSeconds) {
  write_files(12, 2);
  // 300 ms pass at each look at the clock, from just before a whole second: a group spans a
  // second boundary, where the fraction of a second goes down.
  SteppingClock steady(Instant{100, 900'000'000}, 300);
  const Env base = surroundings.env();
  state = std::make_shared<AgentState>(
      logs_config(), std::nullopt, OutboundQueue::load(config::data_dir() / kQueueFileName),
      std::make_shared<AgentEnv>(Env{base.wall, steady, base.zone, base.data_folder, base.pause}));
  const mirvek::testing::CommitWatch commits(state->logs);
  ASSERT_TRUE(
      read_from_logs(*state, state->config.copy(), LogCommitBudget{std::chrono::milliseconds(1000), ~0ull}));
  // About four files pass per second of the clock: three or so groups, never a group per file or
  // two (as a second counted from a smaller fraction would give).
  EXPECT_GE(commits.writes(), 2u);
  EXPECT_LE(commits.writes(), 4u);
  EXPECT_EQ(committed_files(data).size(), 12u);
}

TEST_F(LogRoadTest, FailedQueueWriteInALaterGroupLeavesTheEarlierGroupsCommittedAndNothingAfter) {
  write_files(6, 3);
  const std::uint64_t line_bytes = file_line_bytes(3);
  ASSERT_GT(line_bytes, 0u);
  make_state(logs_config());
  const mirvek::testing::CommitWatch commits(state->logs);
  const LogCommitBudget two_files{std::chrono::milliseconds(1000), line_bytes * 2};
  {
    // Three files' lines fit under the cap, four do not: the second group's write fails.
    FileSizeCap cap(line_bytes * 3 + line_bytes / 2);
    ASSERT_TRUE(cap.ok());
    EXPECT_TRUE(read_from_logs(*state, state->config.copy(), two_files));
  }
  EXPECT_EQ(committed_files(data), (std::vector<std::string>{"day_000.log", "day_001.log"}));
  // The second group's lines go out in one write, which fails whole; the walk reads no further.
  EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), 6u) << "the first group's lines";
  EXPECT_EQ(state->queue.length(), 12u) << "the second group's records wait in memory";
  EXPECT_EQ(commits.writes(), 1u);
  const auto lines = log_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("ERROR queue persist: queue write: File too large");
  }));
  ASSERT_TRUE(status().lastReadError.has_value());
  EXPECT_TRUE(status().lastReadError->starts_with("coda non scritta: queue write: File too large"))
      << *status().lastReadError;

  // Writable again: the files whose records wait in memory are not read again; the waiting records
  // reach the file, the files not read yet are read, and every file is committed.
  read_cycle(*state);
  EXPECT_EQ(status().lastEvents, 6u);
  EXPECT_FALSE(status().lastReadError.has_value());
  EXPECT_EQ(committed_files(data).size(), 6u);
  const auto in_file = peek_records(OutboundQueue::load(data / "queue.jsonl"), 100);
  EXPECT_EQ(in_file.size(), 18u);
  EXPECT_EQ(ids_of(in_file), ids_of(queued()));
}

// Files larger than one write to the queue go out in several writes, each full one made on a thread
// of its own while the next fills: their lines reach the file in the order of the logs, and a write
// there that fails stops the commits and the walk as a write on the reading thread does.
TEST_F(LogRoadTest, LargeFilesGoOutInSeveralWritesInLogOrderAndAFailedOneStopsTheCommits) {
  fs::create_directories(logs);
  fs::create_directories(data);
  constexpr int kRows = 20000;
  for (int f = 0; f < 3; ++f) {
    std::string text;
    for (int r = 0; r < kRows; ++r) {
      text += fmt::format("2024-05-{:02} {:02}:{:02}:{:02};Versamento;{},00\n", 1 + f, r / 3600, r / 60 % 60,
                          r % 60, r % 97 + 1);
    }
    mirvek::logs::testing::put_file(logs / fmt::format("day_{:03}.log", f), text, 1'714'000'000 + f);
  }
  config::LogsConfig every = logs_config().source.logs;
  every.watch = false;
  const auto read = mirvek::logs::read_logs(every, surroundings.env());
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->events.size(), 3u * kRows);
  std::vector<std::string> in_log_order;
  std::uint64_t one_file = 0;  // bytes of queue lines of one file
  for (std::size_t i = 0; i < read->events.size(); ++i) {
    const QueueLine line = queue_line_of(read->events[i]);
    in_log_order.push_back(line.id);
    if (i < static_cast<std::size_t>(kRows)) one_file += line.line.size() + 1;
  }
  ASSERT_GT(one_file, std::uint64_t{5} << 20) << "more than one write per file";

  make_state(logs_config());
  const LogCommitBudget per_file{std::chrono::milliseconds(100'000), one_file};
  {
    // The first file's lines fit under the cap; the second file's do not all fit.
    FileSizeCap cap(one_file + one_file / 2);
    ASSERT_TRUE(cap.ok());
    EXPECT_TRUE(read_from_logs(*state, state->config.copy(), per_file));
  }
  EXPECT_EQ(committed_files(data), (std::vector<std::string>{"day_000.log"}));
  const std::size_t in_file_before = OutboundQueue::load(data / "queue.jsonl").length();
  EXPECT_GE(in_file_before, static_cast<std::size_t>(kRows));
  EXPECT_LT(in_file_before, 2u * kRows);
  // What the file could not take waits in memory, and the walk reads no further.
  const std::size_t held = state->queue.length();
  EXPECT_GT(held, in_file_before);
  EXPECT_LT(held, 2u * kRows);
  EXPECT_EQ(status().lastEvents, held) << "every record queued counted";

  // Writable again: what waits reaches the file, the files not handed over are read again (their
  // records already queued not counted twice), every line reaches the file in the logs' order and
  // every file is committed.
  read_cycle(*state);
  EXPECT_EQ(status().lastEvents, 3u * kRows - held);
  EXPECT_EQ(committed_files(data).size(), 3u);
  EXPECT_EQ(ids_of(peek_records(OutboundQueue::load(data / "queue.jsonl"), 4 * kRows)), in_log_order);
}

// The state file one commit writes holds exactly what one merge per file wrote before: the same
// entries, the members and entries of other files kept, in the same pretty form; each line file's
// entry also says how far it was read (its lines up to its last line feed, and their SHA-256).
TEST_F(LogRoadTest, StateFileBytesEqualThoseOfAMergePerFile) {
  fs::create_directories(logs);
  fs::create_directories(data);
  const std::vector<std::string> names = {"cassa", "Cassa \"doppia\"", "caffè", "a\\b", "zeta", "ΑΒΓ"};
  for (int f = 0; f < 240; ++f) {
    const std::string text =
        fmt::format("2024-05-03 09:{:02}:{:02};Versamento;{},00\n", f / 60, f % 60, f + 1) +
        (f % 7 == 0 ? "riga senza movimento\n" : "");
    // Some files share a second, some names sort before the entries already there.
    mirvek::logs::testing::put_file(logs / fmt::format("{}_{:03}.log", names[f % names.size()], f), text,
                                    1'714'000'000 + f / 3);
  }
  const std::string before =
      "{\"zz\": [1, {\"b\": 2, \"a\": 1}], \"files\": {\"gone.log\": {\"size\": 3, \"mtime\": 9, \"x\": 1},"
      " \"cassa_000.log\": {\"mtime\": 1, \"size\": 2}, \"odd\": 5}, \"note\": \"kept\"}";
  mirvek::testing::write_file(data / "logs-state.json", before);
  make_state(logs_config());
  const mirvek::testing::CommitWatch commits(state->logs);
  ASSERT_TRUE(
      read_from_logs(*state, state->config.copy(), LogCommitBudget{std::chrono::milliseconds(1000), 20000}));
  EXPECT_GT(commits.writes(), 4u) << "several groups";

  // The old way: every file merged into the file on its own, in the order the files were read.
  mirvek::testing::TempDir merged;
  mirvek::testing::write_file(merged / "logs-state.json", before);
  for (const auto& path : mirvek::logs::list_log_files(state->config.copy().source.logs)) {
    const auto meta = mirvek::logs::file_meta(path);
    ASSERT_TRUE(
        mirvek::logs::commit_logs_state(
            mirvek::logs::LogsStateUpdate{{{parse::file_name_text(path), meta.size, meta.modified.secs}}},
            merged.path())
            .has_value());
  }
  Json expected = Json::parse(mirvek::testing::read_file(merged / "logs-state.json"));
  for (const auto& path : mirvek::logs::list_log_files(state->config.copy().source.logs)) {
    const std::string bytes = mirvek::testing::read_file(path);
    const std::string read_to = bytes.substr(0, bytes.rfind('\n') + 1);
    Json& entry = expected["files"][parse::file_name_text(path)];
    entry["lines"] = static_cast<std::uint64_t>(std::count(read_to.begin(), read_to.end(), '\n'));
    entry["bytes"] = static_cast<std::uint64_t>(read_to.size());
    entry["sha256"] = mirvek::testing::sha256_hex(read_to);
  }
  EXPECT_EQ(mirvek::testing::read_file(data / "logs-state.json"), dump_pretty(expected));
}

// A folder in place of queue.jsonl: once the queue cannot take more, the walk stops, so what waits
// in memory stays within about one write however large the log folder is; the error shows in the
// status; later cycles read nothing while records wait. Once the file can be written, every row
// arrives once: the files whose records were dropped are read again.
TEST_F(LogRoadTest, UnwritableQueueStopsTheWalkKeepsMemoryBoundedShowsTheErrorAndLosesNothing) {
  write_files(3, 9000);
  config::LogsConfig every = logs_config().source.logs;
  every.watch = false;
  const auto whole = mirvek::logs::read_logs(every, surroundings.env());
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> all_ids;
  std::uint64_t all_bytes = 0;
  std::size_t longest = 0;
  for (const auto& e : whole->events) {
    const QueueLine line = queue_line_of(e);
    all_ids.push_back(line.id);
    all_bytes += line.line.size() + 1;
    longest = std::max(longest, line.line.size() + 1);
  }
  ASSERT_GT(all_bytes, 4 * kLogQueueWriteBytes) << "several writes' worth";
  auto held_bytes = [&] {
    return state->queue.with([](OutboundQueue& q) {
      std::uint64_t bytes = 0;
      for (const auto& line : q.peek_lines(q.length())) bytes += line.line.size() + 1;
      return bytes;
    });
  };
  struct Case {
    bool before_start;  // the folder is there when the agent starts, or comes later
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {true, "coda non scritta: queue write: the file could not be read and is left as it is"},
           {false, "coda non scritta: queue replace: Is a directory (os error 21)"},
       }) {
    SCOPED_TRACE(c.before_start ? "there at the start" : "there later");
    fresh_data();
    const auto logged_before = log_lines().size();
    if (c.before_start) fs::create_directories(data / "queue.jsonl");
    make_state(logs_config());
    if (!c.before_start) fs::create_directories(data / "queue.jsonl");
    read_cycle(*state);
    const std::uint64_t held = held_bytes();
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, kLogQueueWriteBytes + longest) << "no more than one write waits in memory";
    AgentStatus s = status();
    EXPECT_EQ(s.lastReadError, c.error);
    EXPECT_EQ(s.lastEvents, state->queue.length());
    for (int cycle = 0; cycle < 2; ++cycle) {
      // Nothing more is read while the records wait.
      read_cycle(*state);
      EXPECT_EQ(held_bytes(), held);
      s = status();
      EXPECT_EQ(s.lastReadError, c.error);
      EXPECT_EQ(s.source, "none");
      EXPECT_FALSE(s.connected);
      EXPECT_EQ(s.cycles, 1u);
    }
    const auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(logged_before), lines.end(),
                         "ERROR logs: " + c.error),
              1)
        << "logged once";
    EXPECT_FALSE(fs::exists(data / "logs-state.json"));

    // Writable again: every row arrives, once, in the logs' order, and every file is committed.
    fs::remove_all(data / "queue.jsonl");
    read_cycle(*state);
    s = status();
    EXPECT_FALSE(s.lastReadError.has_value()) << *s.lastReadError;
    EXPECT_EQ(ids_of(peek_records(OutboundQueue::load(data / "queue.jsonl"), all_ids.size() + 1)), all_ids);
    EXPECT_EQ(committed_files(data).size(), 3u);
  }
}

// With queue.jsonl or logs-state.json unusable, the records wait in memory or the state cannot be
// written; a file whose records went into the queue is still never read again in this process, so
// the server gets each row once however many cycles and pushes run.
TEST_F(LogRoadTest, UnwritableQueueOrStateFileNeverMakesTheFolderGoOutAgain) {
  mirvek::testing::TestApiServer server;
  write_files(4, 5);
  for (const std::string blocked : {"queue.jsonl", "logs-state.json"}) {
    SCOPED_TRACE(blocked);
    fresh_data();
    fs::create_directories(data / blocked);
    const auto logged_before = log_lines().size();
    config::Config c = logs_config();
    c.destination.apiUrl = server.base_url();
    make_state(c, std::string("tok-road-1234567890"));
    const auto requests_before = server.requests().size();
    for (int cycle = 0; cycle < 3; ++cycle) {
      read_cycle(*state);
      push_queue(*state);
    }
    std::vector<std::string> sent;
    const auto requests = server.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const Json body = Json::parse(requests[i].body);
      for (const auto& e : body["events"]) sent.push_back(e["externalId"]);
    }
    EXPECT_EQ(sent.size(), 20u) << "each row once";
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(std::unique(sent.begin(), sent.end()), sent.end());
    EXPECT_EQ(state->queue.length(), 0u);
    const AgentStatus s = status();
    auto lines = log_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged_before));
    if (blocked == "logs-state.json") {
      ASSERT_TRUE(s.lastReadError.has_value());
      EXPECT_TRUE(s.lastReadError->starts_with("stato dei file letti non salvato: ")) << *s.lastReadError;
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                return l.starts_with("ERROR logs: stato dei file letti non salvato: ");
                              }),
                1)
          << "logged once while it stays the same";
      EXPECT_EQ(s.source, "logs");
      EXPECT_EQ(s.cycles, 3u);
    }
    state.reset();
    fs::remove_all(data / blocked);
  }
}

// While queue.jsonl cannot be written, the rows of the log folder wait in memory and the cycles
// that follow read nothing (the status's source is then "none"); a push sends them as what they
// are, records of the logs. Records a Connector read queues afterwards go out as the Connector's.
TEST_F(LogRoadTest, RecordsWaitingForAnUnwritableQueueGoOutAsLogRecords) {
  mirvek::testing::TestApiServer server;
  write_files(2, 3);
  fs::create_directories(data / "queue.jsonl");
  config::Config c = logs_config();
  c.destination.apiUrl = server.base_url();
  make_state(c, std::string("tok-road-1234567890"));
  // The status's source after the cycles, then the push's request: its source and its record count.
  auto push_after = [&](int cycles, std::string_view status_source, std::string_view list) {
    for (int i = 0; i < cycles; ++i) read_cycle(*state);
    EXPECT_EQ(status().source, status_source);
    push_queue(*state);
    const auto seen = server.requests();
    if (seen.empty()) return std::pair<std::string, std::size_t>{};
    const Json body = Json::parse(seen.back().body);
    return std::pair<std::string, std::size_t>{body["source"], body[list].size()};
  };
  EXPECT_EQ(push_after(2, "none", "events"), (std::pair<std::string, std::size_t>{"logs", 6}));
  EXPECT_EQ(state->queue.length(), 0u);

  // The Connector answers now: what it gives goes out as its own.
  fs::remove_all(data / "queue.jsonl");
  connector.reply("#T#1#", std::string(kTotals));
  c.source.priority = "connector_first";
  c.source.connector.enabled = true;
  c.source.connector.readEvents = false;
  state->config.replace(c);
  EXPECT_EQ(push_after(1, "connector", "snapshots"), (std::pair<std::string, std::size_t>{"connector", 1}));
  EXPECT_EQ(server.request_count(), 2u);
}

// The same with a data folder out of inodes, on a small file system of its own: logs-state.json
// cannot be replaced (its temporary file needs an inode), while the queue file, made before, still
// grows. Skipped where no file system can be mounted.
TEST_F(LogRoadTest, StateFileOnAFileSystemOutOfInodesIsReportedAndNothingGoesOutAgain) {
  const fs::path mount_point = dir / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  write_files(3, 4);
  mirvek::testing::TestApiServer server;
  config::Config c = logs_config();
  c.destination.apiUrl = server.base_url();
  mirvek::testing::write_file(mount_point / "queue.jsonl", "");
  // Every free inode taken.
  for (int i = 0;; ++i) {
    const int fd =
        ::open((mount_point / fmt::format("fill{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    ::close(fd);
  }
  const Env base = surroundings.env();
  state = std::make_shared<AgentState>(
      c, std::string("tok-road-1234567890"), OutboundQueue::load(mount_point / "queue.jsonl"),
      std::make_shared<AgentEnv>(Env{base.wall, base.steady, base.zone, mount_point, base.pause}));
  for (int cycle = 0; cycle < 3; ++cycle) {
    read_cycle(*state);
    push_queue(*state);
  }
  std::size_t sent = 0;
  for (const auto& request : server.requests()) sent += Json::parse(request.body)["events"].size();
  EXPECT_EQ(sent, 12u) << "each row once";
  EXPECT_FALSE(fs::exists(mount_point / "logs-state.json"));
  const AgentStatus s = status();
  ASSERT_TRUE(s.lastReadError.has_value());
  EXPECT_EQ(*s.lastReadError,
            "stato dei file letti non salvato: write: No space left on device (os error 28)");
}

// A line still being written, "…;Versamento;101" that becomes "…;101,50", must not go out as
// 101,00 €: a last line without a line feed counts only once its file has stayed unchanged for the
// quiet time on the agent's steady clock, and then exactly once.
TEST_F(LogRoadTest, UnfinishedLastLineCountsOnlyOnceTheFileStopsChangingAndThenOnce) {
  fs::create_directories(logs);
  struct Case {
    std::string name;
    std::string head;  // finished lines
    std::string cut;   // the last line as first seen
    std::string rest;  // what finishes it
  };
  for (const auto& c : std::vector<Case>{
           {"cassa.log", "2024-05-03 08:00:00;Versamento;5,00\n", "2024-05-03 08:01:00;Versamento;101",
            ",50\n"},
           {"cassa.csv", "Data;Tipo;Importo\r\n2024-05-03 08:00:00;Versamento;5,00\r\n",
            "2024-05-03 08:01:00;Versamento;101", ",50\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    fresh_data();
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    make_state(logs_config());
    auto amounts = [&] {
      std::vector<std::int64_t> out;
      for (const auto& r : queued()) out.push_back(r.payload["amountCents"].get<std::int64_t>());
      return out;
    };
    // Written in two pieces, the file changing in between, just now by the wall clock, which stands
    // still here.
    const std::int64_t t = clock.now().secs - 10;
    mirvek::logs::testing::put_file(logs / c.name, c.head + c.cut, t);
    read_cycle(*state);
    EXPECT_EQ(amounts(), std::vector<std::int64_t>{500});
    // A second look 0.3 s later finds the file as it was: still too soon to trust its last line.
    monotonic.advance_millis(300);
    read_cycle(*state);
    EXPECT_EQ(amounts(), std::vector<std::int64_t>{500});
    // Not read whole yet: at most how far it was read is recorded, not its size.
    EXPECT_FALSE(mirvek::testing::read_file(data / "logs-state.json").contains("\"size\""));
    mirvek::logs::testing::put_file(logs / c.name, c.head + c.cut + c.rest, t + 1);
    read_cycle(*state);
    EXPECT_EQ(amounts(), (std::vector<std::int64_t>{500, 10150}));
    EXPECT_EQ(committed_files(data), std::vector<std::string>{c.name});

    // A file that ends without a line feed and never changes: its last line counts once the file
    // has kept its size and time for the quiet time, once, and is not read again afterwards.
    fresh_data();
    make_state(logs_config());
    mirvek::logs::testing::put_file(logs / c.name, c.head + c.cut, t + 2);
    read_cycle(*state);
    EXPECT_EQ(amounts(), std::vector<std::int64_t>{500});
    monotonic.advance_millis(mirvek::logs::kUnfinishedLineQuietMillis - 1);
    read_cycle(*state);
    EXPECT_EQ(amounts(), std::vector<std::int64_t>{500});
    monotonic.advance_millis(1);
    read_cycle(*state);
    EXPECT_EQ(amounts(), (std::vector<std::int64_t>{500, 10100}));
    EXPECT_EQ(status().lastEvents, 1u);
    EXPECT_EQ(committed_files(data), std::vector<std::string>{c.name});
    clear_queue();
    read_cycle(*state);
    EXPECT_TRUE(queued().empty()) << "read once";
  }
}

// A later file that cannot be read: the earlier file's records are queued and committed, and the
// status says so, with the read error beside the counts.
TEST_F(LogRoadTest, StatusAfterAPartialReadCountsWhatWasQueuedAndKeepsTheError) {
  write_files(1, 4);
  // Reading /proc/self/mem from its start fails with an I/O error; listed after the older file.
  fs::create_symlink("/proc/self/mem", logs / "zz.log");
  make_state(logs_config());
  read_cycle(*state);
  const AgentStatus s = status();
  EXPECT_EQ(s.source, "logs");
  EXPECT_EQ(s.lastEvents, 4u);
  EXPECT_EQ(s.cycles, 1u);
  EXPECT_FALSE(s.connected);
  ASSERT_TRUE(s.lastReadError.has_value());
  EXPECT_TRUE(s.lastReadError->starts_with("lettura ")) << *s.lastReadError;
  EXPECT_EQ(s.queueLen, 4u);
  EXPECT_EQ(committed_files(data), std::vector<std::string>{"day_000.log"});
  const auto lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("ERROR logs: lettura "); }),
            1);
  // The same failure again with nothing new before it: a failed read, the error not logged again.
  read_cycle(*state);
  EXPECT_EQ(status().source, "none");
  EXPECT_EQ(status().cycles, 1u);
  EXPECT_EQ(status().lastReadError, s.lastReadError);
  const auto again = log_lines();
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const std::string& l) { return l.starts_with("ERROR logs: lettura "); }),
            1);
}

TEST(Rfc3339, ReadsOffsetsFractionsAndRefusesOtherForms) {
  struct Case {
    std::string text;
    std::optional<Instant> at;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-05-03T10:00:00+00:00", Instant{1714730400, 0}},
           {"2024-05-03T12:00:00+02:00", Instant{1714730400, 0}},
           {"2024-05-03t10:00:00Z", Instant{1714730400, 0}},
           {"2024-05-03 10:00:00.5-01:30", Instant{1714730400 + 5400, 500000000}},
           {"2024-05-03T10:00:00", std::nullopt},
           {"2024-02-30T10:00:00Z", std::nullopt},
           {"2024-05-03T24:00:00Z", std::nullopt},
           {"2024-05-03T10:00:00+0200", std::nullopt},
           {"2024-05-03T10:00:00.Z", std::nullopt},
           {"2024-05-03T10:00:00Z ", std::nullopt},
       }) {
    EXPECT_EQ(parse_rfc3339(c.text), c.at) << c.text;
  }
  EXPECT_EQ(instant_text(Instant{1714730400, 500000000}).str(), "2024-05-03T10:00:00.500+00:00");
}

}  // namespace
}  // namespace mirvek::agent
