// The reading state of the log folder at its edges: a line still being written, read cycles that
// run side by side, and what the state holds over many cycles.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/read_cycle.h"
#include "agent/worker.h"
#include "agent_fixture.h"
#include "common/json_read.h"
#include "logs/fixture.h"
#include "logs/reader.h"
#include "support/commit_watch.h"
#include "support/test_api_server.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;

// A writer that appends to a log file as a till's program does: each piece is one write at the
// file's end, and the file's time is the system's.
class AppendingWriter {
 public:
  explicit AppendingWriter(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  ~AppendingWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  AppendingWriter(const AppendingWriter&) = delete;
  AppendingWriter& operator=(const AppendingWriter&) = delete;
  bool write(std::string_view bytes) {
    return fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
};

std::vector<std::string> committed_names(const fs::path& data) {
  std::vector<std::string> names;
  if (!fs::exists(data / "logs-state.json")) return names;
  const Json state = Json::parse(mirvek::testing::read_file(data / "logs-state.json"));
  for (const auto& [name, entry] : state.at("files").items()) names.push_back(name);
  return names;
}

// The files logs-state.json records as read to their end at their size and time; a file whose last
// line is held has at most how far it was read.
std::vector<std::string> read_whole_names(const fs::path& data) {
  std::vector<std::string> names;
  if (!fs::exists(data / "logs-state.json")) return names;
  const Json state = Json::parse(mirvek::testing::read_file(data / "logs-state.json"));
  for (const auto& [name, entry] : state.at("files").items())
    if (entry.contains("size")) names.push_back(name);
  return names;
}

class LogReadingStateTest : public AgentFixture {
 protected:
  const fs::path logs = dir / "logs";
  const fs::path data = data_folder();

  void SetUp() override {
    AgentFixture::SetUp();
    fs::create_directories(logs);
    fs::create_directories(data);
  }

  config::Config logs_config(bool watch = true, bool skip = true) {
    config::Config c = base_config();
    c.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
    c.source.connector.enabled = false;
    c.source.logs.enabled = true;
    c.source.logs.watch = watch;
    c.source.logs.skipProcessed = skip;
    return c;
  }

  void fresh() {
    state.reset();
    fs::remove(data / "queue.jsonl");
    fs::remove(data / "logs-state.json");
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
  }

  std::vector<std::int64_t> amounts() {
    std::vector<std::int64_t> out;
    for (const auto& r : queued()) out.push_back(r.payload["amountCents"].get<std::int64_t>());
    return out;
  }
};

// The till's writer stops in the middle of "…;DEPOSIT;101" and finishes the line as "…;101,50"
// later. Read cycles during the pause, on the agent's steady clock: two syncs 0.3 s apart, a
// stall over several 2 s cycles, one almost as long as the settle time. Only the finished line
// ever goes out.
TEST_F(LogReadingStateTest, LineFinishedAfterAPauseGoesOutOnlyAsFinished) {
  struct Case {
    const char* name;
    std::string head;               // finished lines written first
    std::string cut;                // the line as far as it is written before the pause
    std::string rest;               // what finishes it
    std::vector<int> pause_cycles;  // ms on the steady clock before each read cycle in the pause
  };
  const std::string text_head = "2024-05-03 08:00:00;DEPOSIT;5,00\n";
  const std::string csv_head = "Data;Tipo;Importo\r\n2024-05-03 08:00:00;Versamento;5,00\r\n";
  for (const auto& c : std::vector<Case>{
           {"cassa.log", text_head, "2024-05-03 08:01:00;DEPOSIT;101", ",50\n", {300}},
           {"cassa.csv", csv_head, "2024-05-03 08:01:00;Versamento;101", ",50\r\n", {300}},
           {"cassa.log",
            text_head,
            "2024-05-03 08:01:00;DEPOSIT;101",
            ",50\n",
            {2000, 2000, 2000, 2000, 1999}},
           {"cassa.csv", csv_head, "2024-05-03 08:01:00;Versamento;101", ",50\r\n", {9999}},
       }) {
    SCOPED_TRACE(fmt::format("{}, {} cycles in the pause", c.name, c.pause_cycles.size()));
    fresh();
    make_state(logs_config());
    AppendingWriter writer(logs / c.name);
    ASSERT_TRUE(writer.write(c.head));
    ASSERT_TRUE(writer.write(c.cut));
    read_cycle(*state);
    EXPECT_EQ(amounts(), std::vector<std::int64_t>{500});
    for (const int ms : c.pause_cycles) {
      monotonic.advance_millis(ms);
      read_cycle(*state);
      EXPECT_EQ(amounts(), std::vector<std::int64_t>{500}) << "after " << ms << " ms";
    }
    EXPECT_TRUE(read_whole_names(data).empty());
    ASSERT_TRUE(writer.write(c.rest));
    monotonic.advance_millis(100);
    read_cycle(*state);
    EXPECT_EQ(amounts(), (std::vector<std::int64_t>{500, 10150}));
    EXPECT_EQ(committed_names(data), std::vector<std::string>{c.name});
    // Long after, nothing more.
    monotonic.advance_millis(60'000);
    read_cycle(*state);
    EXPECT_EQ(amounts(), (std::vector<std::int64_t>{500, 10150}));
  }
}

// A line that stays unfinished goes out once the file has kept its look for the quiet time, once,
// whether the folder is remembered or read whole at every cycle. The file was written at the wall
// clock's time, which stands still here: the agent's steady clock alone lets the line count.
TEST_F(LogReadingStateTest, LineThatStaysUnfinishedGoesOutOnceAfterTheQuietTime) {
  struct Case {
    bool watch;
    bool skip;
  };
  constexpr std::int64_t kStep = 10 * 60'000;
  static_assert(mirvek::logs::kUnfinishedLineQuietMillis % kStep == 0);
  for (const auto& c : std::vector<Case>{{true, true}, {true, false}, {false, true}}) {
    SCOPED_TRACE(fmt::format("watch {}, skipProcessed {}", c.watch, c.skip));
    fresh();
    make_state(logs_config(c.watch, c.skip));
    mirvek::logs::testing::put_file(logs / "cassa.log",
                                    "2024-05-03 08:00:00;DEPOSIT;5,00\n2024-05-03 08:01:00;DEPOSIT;101",
                                    clock.now().secs);
    std::vector<std::int64_t> seen;
    std::vector<std::int64_t> want;
    const bool remembered = c.watch && c.skip;
    for (std::int64_t at = 0; at <= mirvek::logs::kUnfinishedLineQuietMillis + 2 * kStep; at += kStep) {
      read_cycle(*state);
      for (const auto a : amounts()) seen.push_back(a);
      clear_queue();  // sent
      // Cycles before the quiet time hold the line back; the one at it sends it. A folder read
      // whole at every cycle sends every line again, the settled last line among them, with the
      // same ids.
      if (at == 0 || !remembered) want.push_back(500);
      if (at == mirvek::logs::kUnfinishedLineQuietMillis ||
          (at > mirvek::logs::kUnfinishedLineQuietMillis && !remembered))
        want.push_back(10100);
      monotonic.advance_millis(kStep);
    }
    EXPECT_EQ(seen, want);
  }
}

// ---- a line's text, whatever comes after it ----

// A log of UTF-8 lines naming "Niccolò" gets one more line: in ISO-8859-1, or cut inside its "ò"
// for a while before it is finished. The earlier lines keep their text and their ids, so the queue
// refuses them as pending and holds one record per movement.
TEST_F(LogReadingStateTest, LinesKeepTheirTextAndIdsWhateverIsAppendedAfterThem) {
  struct Case {
    const char* what;
    std::vector<std::string> appends;  // written one after another, a read cycle after each
    std::string last_raw;              // the new line's text as queued
  };
  for (const auto& c : std::vector<Case>{
           {"a line in ISO-8859-1",
            {"2024-05-03 09:00:00;DEPOSIT;7,00;Nicol\xF2\n"},
            "2024-05-03 09:00:00;DEPOSIT;7,00;Nicol\xC3\xB2"},
           {"a line cut inside a character",
            {"2024-05-03 09:00:00;DEPOSIT;7,00;Niccol\xC3", "\xB2\n"},
            "2024-05-03 09:00:00;DEPOSIT;7,00;Niccol\xC3\xB2"},
       }) {
    SCOPED_TRACE(c.what);
    fresh();
    make_state(logs_config());
    AppendingWriter writer(logs / "cassa.log");
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(writer.write(fmt::format("2024-05-03 08:0{}:00;DEPOSIT;{},00;Niccol\xC3\xB2\n", i, i + 1)));
    read_cycle(*state);
    const std::vector<QueueRecord> before = queued();
    ASSERT_EQ(before.size(), 3u);
    for (const auto& piece : c.appends) {
      monotonic.advance_millis(2000);
      ASSERT_TRUE(writer.write(piece));
      read_cycle(*state);
    }
    const std::vector<QueueRecord> after = queued();
    EXPECT_EQ(after.size(), 4u) << "one record per line";
    if (after.size() != 4u) continue;
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].payload["raw"], before[i].payload["raw"]);
    }
    EXPECT_EQ(after[3].payload["raw"].get<std::string>(), c.last_raw);
  }
}

// A UTF-16 LE log ends in its last line feed, 0A 00: its last row is no unfinished line, so the
// file is committed at once and a restart sends nothing again. The same file without its last
// line feed is held, and how far it was read is kept: a restart sends nothing again either.
TEST_F(LogReadingStateTest, Utf16LeLogEndsInACompleteLineAndIsCommitted) {
  auto utf16le = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (const char ch : ascii) {
      out += ch;
      out += '\0';
    }
    return out;
  };
  std::string text;
  for (int i = 0; i < 20; ++i) text += fmt::format("2024-05-03 08:{:02}:00;DEPOSIT;{},00\r\n", i, i + 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t first_read;  // records queued by the first cycle
    bool committed;
  };
  const std::string whole = utf16le(text);
  for (const auto& c : std::vector<Case>{
           {"ends in 0A 00", whole, 20, true},
           {"its last line unfinished", whole.substr(0, whole.size() - 6), 19, false},
       }) {
    SCOPED_TRACE(c.what);
    fresh();
    make_state(logs_config());
    mirvek::logs::testing::put_file(logs / "cassa.log", c.bytes, clock.now().secs);
    read_cycle(*state);
    EXPECT_EQ(queued().size(), c.first_read);
    EXPECT_EQ(read_whole_names(data).size(), c.committed ? 1u : 0u);
    EXPECT_EQ(committed_names(data).size(), 1u);
    clear_queue();  // sent
    // A restart: a new process on the same data folder.
    make_state(logs_config());
    read_cycle(*state);
    EXPECT_EQ(queued().size(), 0u);
  }
}

// A file that grew after it was read is read, after a restart, from the line after the point it
// was read to: its new rows get the ids a read of the whole file gives them (the same line numbers,
// the same CSV header), none is missed and none of the rows read before comes again. Blank lines,
// CRLF, an ISO-8859-1 line, a byte-order mark, a UTF-16 file (LE or BE) and a held last line that
// is finished after the restart (in a UTF-16 file, cut in the middle of a code unit) keep it so,
// and every line gives the movement it holds.
TEST_F(LogReadingStateTest, AGrownFileReadFromWhereItWasReadGivesTheIdsOfAWholeRead) {
  // ISO-8859-1 bytes as UTF-16 code units: each byte is its own code point.
  auto utf16 = [](std::string_view latin1, bool big_endian) {
    std::string out;
    for (const char ch : latin1) {
      if (big_endian) out += '\0';
      out += ch;
      if (!big_endian) out += '\0';
    }
    return out;
  };
  auto utf16le = [&](std::string_view latin1) { return utf16(latin1, false); };
  struct Case {
    const char* name;
    std::string first;  // written before the restart
    std::string more;   // appended after it
  };
  const std::string a =
      "2024-05-03 08:00:00;Versamento;5,00\r\n\r\n2024-05-03 08:01:00;Prelievo;1,00;citt\xE8\r\n";
  const std::string b = "\n2024-05-03 09:00:00;Versamento;7,00\n2024-05-03 09:01:00;Versamento;8,00\n";
  for (const auto& c : std::vector<Case>{
           {"cassa.log", a, b},
           {"cassa.csv", "Data;Tipo;Importo\r\n" + a, b},
           {"bom.log", "\xEF\xBB\xBF" + a, b},
           {"held.log", a + "2024-05-03 08:02:00;Versamento;1", ".500,00\n" + b},
           {"utf16.log", "\xFF\xFE" + utf16le("2024-05-03 08:00:00;Versamento;5,00\r\n"),
            utf16le("2024-05-03 09:00:00;Versamento;7,00\r\n")},
           {"utf16be.log", "\xFE\xFF" + utf16(a, true), utf16(b, true)},
           {"utf16held.log", "\xFF\xFE" + utf16le(a + "2024-05-03 08:02:00;Versamento;1") + ".",
            std::string(1, '\0') + utf16le("500,00\n" + b)},
       }) {
    SCOPED_TRACE(c.name);
    fresh();
    make_state(logs_config());
    mirvek::logs::testing::put_file(logs / c.name, c.first, clock.now().secs - 10);
    read_cycle(*state);
    std::vector<std::string> got;
    for (const auto& r : queued()) got.push_back(r.id);
    clear_queue();  // sent
    // A restart: a new process on the same data folder, which remembers no accepted id.
    make_state(logs_config());
    mirvek::logs::testing::put_file(logs / c.name, c.first + c.more, clock.now().secs - 5);
    read_cycle(*state);
    for (const auto& r : queued()) got.push_back(r.id);

    config::LogsConfig whole = logs_config().source.logs;
    whole.watch = false;
    const auto expected = mirvek::logs::read_logs(whole, surroundings.env());
    ASSERT_TRUE(expected.has_value());
    std::vector<std::string> want;
    for (const auto& e : expected->events) {
      want.emplace_back(e.externalId.view());
      EXPECT_NE(e.kind, "OTHER") << e.raw;
    }
    EXPECT_GE(want.size(), 2u);
    EXPECT_EQ(got, want);
  }
}

// ---- a writer that stops mid-line for minutes ----

// Read cycles every 30 s over pauses of minutes, on the agent's steady clock: a line cut after
// "DEPOSIT;1" or inside its date gives no record while it waits for its line feed, and only the
// finished line goes out, once. How far the file was read is written once meanwhile.
TEST_F(LogReadingStateTest, LineCutForMinutesGivesNoRecordUntilItsLineFeedComes) {
  struct Case {
    const char* what;
    std::string cut;
    std::string rest;
    std::int64_t pause_ms;
    std::int64_t amount;  // of the finished line
  };
  const std::string head = "2024-05-03 08:00:00;DEPOSIT;5,00\n";
  for (const auto& c : std::vector<Case>{
           {"12 s after DEPOSIT;1", "2024-05-03 08:01:00;DEPOSIT;1", ".500,00\n", 12'000, 150000},
           {"20 min after DEPOSIT;1", "2024-05-03 08:01:00;DEPOSIT;1", ".500,00\n", 20 * 60'000, 150000},
           {"59 min inside the date", "2024-05-01 10", ":15:00;DEPOSIT;2,00\n", 59 * 60'000, 200},
       }) {
    SCOPED_TRACE(c.what);
    fresh();
    make_state(logs_config());
    const mirvek::testing::CommitWatch commits(state->logs);
    AppendingWriter writer(logs / "cassa.log");
    ASSERT_TRUE(writer.write(head + c.cut));
    for (std::int64_t paused = 0; paused <= c.pause_ms; paused += 30'000) {
      read_cycle(*state);
      EXPECT_EQ(amounts(), std::vector<std::int64_t>{500}) << "after " << paused << " ms";
      monotonic.advance_millis(std::min<std::int64_t>(30'000, c.pause_ms - paused + 1));
    }
    // How far the file was read is written once, not again at every cycle of the wait.
    EXPECT_EQ(commits.writes(), 1u);
    ASSERT_TRUE(writer.write(c.rest));
    read_cycle(*state);
    EXPECT_EQ(amounts(), (std::vector<std::int64_t>{500, c.amount}));
  }
}

// A writer that flushes its buffer every 256 bytes, whatever that cuts, with pauses of minutes
// between flushes: the queue ends with every line once and no record of a flush's half line.
TEST_F(LogReadingStateTest, BlockBufferedWriterGivesNoPhantomRecords) {
  make_state(logs_config());
  std::string text;
  for (int i = 0; i < 60; ++i)
    text += fmt::format("2024-05-03 {:02}:{:02}:00;DEPOSIT;{}.{:03},{:02}\n", 8 + i / 60, i % 60, 1 + i % 3,
                        i * 7 % 1000, i % 100);
  AppendingWriter writer(logs / "cassa.log");
  std::mt19937 random(40);
  for (std::size_t at = 0; at < text.size(); at += 256) {
    ASSERT_TRUE(writer.write(text.substr(at, 256)));
    // A quiet till: minutes between flushes, a read every 30 s.
    const std::int64_t pause = 30'000 * static_cast<std::int64_t>(1 + random() % 40);
    for (std::int64_t t = 0; t < pause; t += 30'000) {
      read_cycle(*state);
      monotonic.advance_millis(30'000);
    }
  }
  config::LogsConfig whole = logs_config().source.logs;
  whole.watch = false;
  const auto expected = mirvek::logs::read_logs(whole, surroundings.env());
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->events.size(), 60u);
  std::vector<std::string> want;
  for (const auto& e : expected->events) want.emplace_back(e.externalId.view());
  std::vector<std::string> got;
  for (const auto& r : queued()) got.push_back(r.id);
  EXPECT_EQ(got, want);
}

// A last line that never gets its line feed still goes out after an hour without a change, and not
// before, whatever else happens in the folder: a newer file appearing (the next day's, or another
// till's) or the log beside it being written releases nothing.
TEST_F(LogReadingStateTest, LastLineThatNeverGetsItsLineFeedStillGoesOut) {
  struct Case {
    const char* what;
    bool other_file_first;  // another log is in the folder from the start and written later
    bool newer_file;        // a new file appears after the first read
    std::int64_t sent_after_ms;
  };
  for (const auto& c : std::vector<Case>{
           {"nothing else happens", false, false, mirvek::logs::kUnfinishedLineQuietMillis},
           {"a newer file appears", false, true, mirvek::logs::kUnfinishedLineQuietMillis},
           {"the log beside it is written", true, false, mirvek::logs::kUnfinishedLineQuietMillis},
       }) {
    SCOPED_TRACE(c.what);
    // Written just now by the wall clock, which stands still here.
    const std::int64_t t0 = clock.now().secs - 200;
    fresh();
    if (c.other_file_first)
      mirvek::logs::testing::put_file(logs / "other.log", "2024-05-03 07:00:00;DEPOSIT;1,00\n", t0);
    mirvek::logs::testing::put_file(
        logs / "day1.log", "2024-05-03 08:00:00;DEPOSIT;5,00\n2024-05-03 08:01:00;DEPOSIT;101", t0 + 100);
    make_state(logs_config());
    std::int64_t sent_at = -1;
    for (std::int64_t at = 0; at <= mirvek::logs::kUnfinishedLineQuietMillis; at += 30'000) {
      if (at == 30'000 && c.newer_file)
        mirvek::logs::testing::put_file(logs / "day2.log", "2024-05-04 08:00:00;DEPOSIT;3,00\n", t0 + 200);
      if (at == 30'000 && c.other_file_first)
        mirvek::logs::testing::put_file(
            logs / "other.log", "2024-05-03 07:00:00;DEPOSIT;1,00\n2024-05-03 08:02:00;DEPOSIT;2,00\n",
            t0 + 200);
      read_cycle(*state);
      for (const auto& r : queued()) {
        if (r.payload["amountCents"] == 10100 && sent_at < 0) sent_at = at;
      }
      monotonic.advance_millis(30'000);
    }
    EXPECT_EQ(sent_at, c.sent_after_ms);
    std::size_t copies = 0;
    for (const auto& r : queued()) copies += r.payload["amountCents"] == 10100 ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(committed_names(data).size(), c.newer_file || c.other_file_first ? 2u : 1u);
  }
}

// The application's road: the worker loop reading every 30 s and pushing every 10 s through the
// queue file to a real HTTP server, on injected clocks, while the till's writer stops mid-line for
// 12 s after "DEPOSIT;1", then for 5 minutes inside a date, and never finishes its last line. The
// server gets every finished line and the last one, and no record of a half line; the last line
// goes out once the file has been quiet for the quiet time, within one read and one push after it.
TEST_F(LogReadingStateTest, WorkerDeliversEveryLineAndNoHalfLineToTheServer) {
  mirvek::testing::TestApiServer server;
  std::atomic<std::int64_t> now_ms = 0;
  std::mutex seen_mutex;
  std::map<std::int64_t, std::int64_t> first_seen_ms;  // amount -> when the server first got it
  server.on_post([&](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body);
    std::lock_guard lock(seen_mutex);
    for (const auto& e : body["events"])
      first_seen_ms.try_emplace(e["amountCents"].get<std::int64_t>(), now_ms.load());
    res.set_content(
        Json{{"snapshots", body["snapshots"].size()}, {"events", body["events"].size()}, {"duplicates", 0}}
            .dump(),
        "application/json");
  });
  config::Config c = logs_config();
  c.source.connector.pollIntervalSecs = 30;
  c.destination.pushIntervalSecs = 10;
  c.destination.apiUrl = server.base_url();
  make_state(c, std::string("tok-1234567890abcdef"));

  AppendingWriter writer(logs / "cassa.log");
  // What the writer flushes, and when (ms after the start).
  const std::int64_t last_write_ms = 12'000 + 5 * 60'000;
  const std::vector<std::pair<std::int64_t, std::string>> flushes = {
      {0, "2024-05-03 08:00:00;DEPOSIT;5,00\n2024-05-03 08:01:00;DEPOSIT;1"},
      {12'000, ".500,00\n2024-05-03 08"},
      {last_write_ms, ":05:00;DEPOSIT;2,00\n2024-05-03 08:06:00;DEPOSIT;3,00"},
  };
  std::size_t flushed = 0;
  auto flush_due = [&] {
    for (; flushed < flushes.size() && flushes[flushed].first <= now_ms; ++flushed)
      ASSERT_TRUE(writer.write(flushes[flushed].second));
  };
  flush_due();
  const std::int64_t end_ms = last_write_ms + mirvek::logs::kUnfinishedLineQuietMillis + 5 * 60'000;
  run_worker_loop(
      state, [&] { return now_ms < end_ms; },
      [&](std::uint64_t, std::chrono::nanoseconds timeout) {
        // The wait ends early at a flush, as a writer's pace does not follow the worker's.
        std::int64_t step = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
        if (flushed < flushes.size()) step = std::min(step, flushes[flushed].first - now_ms);
        now_ms += step;
        monotonic.advance_millis(step);
        clock.advance_millis(step);
        flush_due();
      });

  ASSERT_TRUE(server.wait_until_idle());
  std::lock_guard lock(seen_mutex);
  std::vector<std::int64_t> amounts_seen;
  for (const auto& [amount, at] : first_seen_ms) amounts_seen.push_back(amount);
  EXPECT_EQ(amounts_seen, (std::vector<std::int64_t>{200, 300, 500, 150000})) << "no half line went out";
  const std::int64_t quiet_from = last_write_ms + mirvek::logs::kUnfinishedLineQuietMillis;
  EXPECT_GE(first_seen_ms[300], quiet_from);
  EXPECT_LE(first_seen_ms[300], quiet_from + 40'000) << "within one read and one push";
  EXPECT_LE(first_seen_ms[150000], 12'000 + 40'000);
  EXPECT_EQ(OutboundQueue::load(data / kQueueFileName).length(), 0u) << "all delivered";
  EXPECT_EQ(committed_names(data), std::vector<std::string>{"cassa.log"});
}

// ---- two read cycles at once ----

// Which cycle the current thread runs, for the clock below.
thread_local int t_cycle = 0;

// A steady clock that stops cycle A at its first reading and cycle B at its first reading once
// `b_stops_when` holds, until the test lets each go on: the two cycles interleave the same way at
// every run.
class GateClock final : public Clock {
 public:
  Instant now() const override {
    std::unique_lock lock(mutex_);
    bool* stopped = nullptr;
    bool* go = nullptr;
    if (t_cycle == 1 && !a_.stopped) {
      stopped = &a_.stopped;
      go = &a_.go;
    } else if (t_cycle == 2 && !b_.stopped && b_stops_when && b_stops_when()) {
      stopped = &b_.stopped;
      go = &b_.go;
    }
    if (stopped != nullptr) {
      *stopped = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return *go; });
    }
    return Instant{100, 0};
  }
  // Waits until the cycle (1 or 2) has stopped; false after a long time without it.
  bool wait_stopped(int cycle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return gate(cycle).stopped; });
  }
  void let_go(int cycle) {
    std::lock_guard lock(mutex_);
    gate(cycle).go = true;
    changed_.notify_all();
  }
  std::function<bool()> b_stops_when;

 private:
  struct Gate {
    bool stopped = false;
    bool go = false;
  };
  Gate& gate(int cycle) const { return cycle == 1 ? a_ : b_; }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable Gate a_;
  mutable Gate b_;
};

// Cycle A starts first; cycle B then reads and queues new files and stops just before its own
// flush. A, going on, must commit no file whose records are not flushed yet, whichever cycle
// queued them: here A finds nothing new of its own, or only records B already queued. Once A
// flushes the queue, B's files are safe and may be committed by A.
TEST_F(LogReadingStateTest, ACycleNeverCommitsAFileBeforeItsRecordsAreFlushedWhoeverQueuedThem) {
  struct Case {
    const char* what;
    bool a_rereads_x;  // x.log is touched while B waits: A reads it again, all its records pending
  };
  for (const auto& c : std::vector<Case>{{"A finds nothing new", false}, {"A's records all pending", true}}) {
    SCOPED_TRACE(c.what);
    fresh();
    mirvek::logs::testing::put_file(logs / "x.log", "2024-05-03 08:00:00;DEPOSIT;1,00\n", 1'714'000'000);
    mirvek::logs::testing::put_file(logs / "y.log", "2024-05-03 08:00:01;DEPOSIT;2,00\n", 1'714'000'001);
    GateClock gate;
    const Env base = surroundings.env();
    state = std::make_shared<AgentState>(
        logs_config(), std::nullopt, OutboundQueue::load(config::data_dir() / kQueueFileName),
        std::make_shared<AgentEnv>(Env{base.wall, gate, base.zone, base.data_folder, base.pause}));
    gate.b_stops_when = [this] { return state->logs.commit_waiting(); };
    const mirvek::testing::CommitWatch commits(state->logs);
    const config::Config config = state->config.copy();

    std::thread a([&] {
      t_cycle = 1;
      read_from_logs(*state, config);
    });
    EXPECT_TRUE(gate.wait_stopped(1));
    std::thread b([&] {
      t_cycle = 2;
      read_from_logs(*state, config);
    });
    EXPECT_TRUE(gate.wait_stopped(2));
    EXPECT_EQ(state->queue.length(), 2u) << "B queued both files";
    EXPECT_EQ(commits.flushes(), 0u);
    if (c.a_rereads_x) mirvek::logs::testing::set_mtime(logs / "x.log", 1'714'000'005);
    gate.let_go(1);
    a.join();
    // A committed both files, and flushed the queue first.
    EXPECT_EQ(committed_names(data), (std::vector<std::string>{"x.log", "y.log"}));
    EXPECT_EQ(commits.flushes(), 1u) << "committed before a flush";
    EXPECT_TRUE(state->queue.with([](const OutboundQueue& q) { return q.durable() == q.appended(); }));
    gate.let_go(2);
    b.join();
    EXPECT_EQ(OutboundQueue::load(data / "queue.jsonl").length(), 2u);
  }
}

// ---- what the state holds ----

// However many cycles run, the state holds at most an entry per file beside logs-state.json: with
// `watch` off nothing is ever committed, and nothing may pile up waiting for a commit.
TEST_F(LogReadingStateTest, HeldStateStaysFlatOverManyCycles) {
  struct Case {
    bool watch;
    bool skip;
  };
  constexpr int kFiles = 40;
  for (const auto& c : std::vector<Case>{{false, true}, {false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(fmt::format("watch {}, skipProcessed {}", c.watch, c.skip));
    fresh();
    for (int f = 0; f < kFiles; ++f) {
      // One file in four ends in a line without a line feed.
      std::string text = fmt::format("2024-05-03 08:{:02}:00;DEPOSIT;1,00\n", f);
      if (f % 4 == 0) text += "2024-05-03 09:00:00;DEPOSIT;2";
      mirvek::logs::testing::put_file(logs / fmt::format("f{:02}.log", f), text, 1'714'000'000 + f);
    }
    make_state(logs_config(c.watch, c.skip));
    for (int cycle = 0; cycle < 3; ++cycle) {
      read_cycle(*state);
      monotonic.advance_millis(mirvek::logs::kUnfinishedLineQuietMillis);
    }
    const std::size_t held = state->logs.held_entries();
    EXPECT_LE(held, static_cast<std::size_t>(kFiles));
    for (int cycle = 0; cycle < 60; ++cycle) {
      read_cycle(*state);
      monotonic.advance_millis(2000);
    }
    EXPECT_EQ(state->logs.held_entries(), held);
  }
}

// ---- stress: readers side by side and a writer that stops in the middle of lines ----

// Three read cycles run side by side, again and again, over text and CSV logs while a writer
// appends lines, stopping in the middle of most of them for a random number of clock steps (up to
// many minutes, under the quiet time) and letting the readers run meanwhile. At the end every finished
// line is in the queue exactly once, and nothing else is: no phantom record of a line cut short,
// no row lost.
TEST_F(LogReadingStateTest, ReadersBesideAWriterThatStopsMidLineGiveNoPhantomAndLoseNoRow) {
  constexpr int kReaders = 3;
  constexpr int kLines = 240;
  const std::vector<std::string> names = {"a.log", "b.log", "c.log", "a.csv", "b.csv", "c.csv"};
  std::vector<std::unique_ptr<AppendingWriter>> writers;
  for (const auto& name : names) {
    writers.push_back(std::make_unique<AppendingWriter>(logs / name));
    if (name.ends_with(".csv")) {
      ASSERT_TRUE(writers.back()->write("Data;Tipo;Importo\n"));
    }
  }
  make_state(logs_config());
  const config::Config config = state->config.copy();

  std::atomic<bool> stop{false};
  std::array<std::atomic<std::uint64_t>, kReaders> cycles{};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        read_from_logs(*state, config);
        cycles[static_cast<std::size_t>(r)].fetch_add(1);
      }
    });
  }
  // Waits until every reader has run a whole cycle begun after this point, so each has read the
  // folder as it is now at least once.
  auto let_readers_look = [&] {
    std::array<std::uint64_t, kReaders> from{};
    for (std::size_t r = 0; r < from.size(); ++r) from[r] = cycles[r].load();
    for (std::size_t r = 0; r < from.size(); ++r) {
      while (cycles[r].load() < from[r] + 2) std::this_thread::yield();
    }
  };

  std::mt19937 random(20240503);
  int cut_lines = 0;
  std::int64_t longest_pause = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::size_t f = random() % names.size();
    const std::string line = fmt::format("2024-05-03 {:02}:{:02}:{:02};Versamento;{},{:02}", 8 + i / 3600,
                                         (i / 60) % 60, i % 60, 100 + i, i % 100);
    // Most lines stop somewhere inside, often just before the decimals.
    if (random() % 4 != 0) {
      const std::size_t comma = line.rfind(',');
      const std::size_t at = random() % 2 == 0 ? comma : 1 + random() % (line.size() - 1);
      ASSERT_TRUE(writers[f]->write(line.substr(0, at)));
      ++cut_lines;
      std::int64_t paused = 0;
      const int steps = static_cast<int>(random() % 4);
      for (int s = 0; s < steps; ++s) {
        // From a moment to several minutes, as a block-buffered writer on a quiet till stops.
        const std::int64_t ms = 200 + static_cast<std::int64_t>(random() % (s == 0 ? 3000 : 600'000));
        if (paused + ms >= mirvek::logs::kUnfinishedLineQuietMillis) break;
        monotonic.advance_millis(ms);
        paused += ms;
        let_readers_look();
      }
      if (steps == 0) let_readers_look();
      longest_pause = std::max(longest_pause, paused);
      // Finishing the line resets the file's look: the clock moves on only after it changed.
      ASSERT_TRUE(writers[f]->write(line.substr(at) + "\n"));
    } else {
      ASSERT_TRUE(writers[f]->write(line + "\n"));
    }
    monotonic.advance_millis(50);
  }
  let_readers_look();
  stop.store(true);
  for (auto& t : readers) t.join();
  // The last changes, read once more after every file has kept its look for the quiet time.
  read_from_logs(*state, config);
  monotonic.advance_millis(mirvek::logs::kUnfinishedLineQuietMillis);
  read_from_logs(*state, config);

  // What the finished folder gives, read whole.
  config::LogsConfig whole = config.source.logs;
  whole.watch = false;
  const auto expected = mirvek::logs::read_logs(whole, surroundings.env());
  ASSERT_TRUE(expected.has_value());
  std::multiset<std::string> want;
  for (const auto& e : expected->events) want.insert(std::string(e.externalId.view()));
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kLines));
  std::multiset<std::string> got;
  for (const auto& r : queued()) got.insert(r.id);
  std::size_t phantoms = 0;
  std::size_t lost = 0;
  for (const auto& id : got) phantoms += want.count(id) == 0 ? 1 : 0;
  for (const auto& id : want) lost += got.count(id) == 0 ? 1 : 0;
  std::printf(
      "lines %d (%d stopped mid-line, longest pause %lld ms), read cycles %llu, queued %zu, "
      "phantom %zu, lost %zu\n",
      kLines, cut_lines, static_cast<long long>(longest_pause),
      static_cast<unsigned long long>(cycles[0] + cycles[1] + cycles[2]), got.size(), phantoms, lost);
  EXPECT_EQ(phantoms, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(committed_names(data).size(), names.size());
}

}  // namespace
}  // namespace mirvek::agent
