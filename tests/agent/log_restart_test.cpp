// A log file across real restarts of the agent: each start is a new process over the same data
// folder (agent_crash_child "logsync": the application's first "Sincronizza ora" after a start, one
// read of the log folder and one push to a local HTTP server). What the first push after a start
// carries is what a shop's till sees every morning.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "logs/fixture.h"
#include "support/test_api_server.h"
#include "support/test_support.h"
#include "till_lines.h"

extern char** environ;

namespace mirvek::agent {
namespace {

using testing::cents_of;
using testing::till_line;
using testing::till_lines;

namespace fs = std::filesystem;

class LogRestartTest : public ::testing::Test {
 protected:
  mirvek::testing::TempDir dir;
  mirvek::testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  const fs::path logs = dir / "logs";
  const fs::path data = dir / "data";
  mirvek::testing::TestApiServer server;

  LogRestartTest() {
    server.on_post(mirvek::testing::answer_all_taken);
    fs::create_directories(logs);
    fs::create_directories(data);
  }

  // The wall clock now, in whole seconds: the child reads the system's.
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  void write_log(const std::string& name, const std::string& text, std::int64_t mtime) {
    mirvek::logs::testing::put_file(logs / name, text, mtime);
  }

  // Starts the agent, lets it sync once and waits for it to end by itself.
  void start_and_sync() {
    std::vector<std::string> args = {AGENT_CRASH_CHILD, data.string(), server.base_url(),
                                     "restart",         "logsync",     logs.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, AGENT_CRASH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ASSERT_TRUE(server.wait_until_idle());
  }

  // The amounts (cents) of the events of each request from request `from` on.
  std::vector<std::vector<std::int64_t>> pushes_since(std::size_t from) {
    std::vector<std::vector<std::int64_t>> out;
    const auto seen = server.requests();
    for (std::size_t i = from; i < seen.size(); ++i) {
      auto& amounts = out.emplace_back();
      const Json body = Json::parse(seen[i].body);
      for (const auto& e : body["events"]) amounts.push_back(e["amountCents"].get<std::int64_t>());
    }
    return out;
  }

  // Starts until the queue file holds no record, at most `starts` times; every amount sent.
  std::vector<std::int64_t> sync_until_sent(int starts) {
    const std::size_t before = server.request_count();
    for (int i = 0; i < starts; ++i) {
      start_and_sync();
      if (fs::file_size(data / "queue.jsonl") == 0) break;
    }
    std::vector<std::int64_t> all;
    for (const auto& push : pushes_since(before)) all.insert(all.end(), push.begin(), push.end());
    return all;
  }
};

// A log that only grew since its last read sends only its new lines at the first push after a
// start, as a text file and as a CSV file with a header, and nothing when only its time changed; one
// edited in place before the point it
// was read to, or rewritten shorter, is read whole again, so its changed rows go out too.
TEST_F(LogRestartTest, AGrownLogSendsOnlyItsNewLinesAtTheFirstPushAfterAStart) {
  const std::string csv_header = "Data;Tipo;Importo\n";
  struct Case {
    const char* what;
    const char* name;
    std::string header;
  };
  for (const auto& c :
       std::vector<Case>{{"text", "cassa.log", ""}, {"csv with a header", "cassa.csv", csv_header}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directories(data);
    for (const auto& e : fs::directory_iterator(logs)) fs::remove(e.path());
    const std::int64_t t = now() - 3600;
    std::string text = c.header + till_lines(1, 3001);
    write_log(c.name, text, t);
    ASSERT_EQ(sync_until_sent(10), cents_of(1, 3001));

    // Grown by one line, then by two: each first push after a start carries just them.
    text += till_line(3001);
    write_log(c.name, text, t + 1);
    std::size_t before = server.request_count();
    start_and_sync();
    EXPECT_EQ(pushes_since(before), std::vector<std::vector<std::int64_t>>{cents_of(3001, 3002)});
    text += till_lines(3002, 3004);
    write_log(c.name, text, t + 2);
    before = server.request_count();
    start_and_sync();
    EXPECT_EQ(pushes_since(before), std::vector<std::vector<std::int64_t>>{cents_of(3002, 3004)});

    // Touched, its bytes the same: nothing goes out.
    mirvek::logs::testing::set_mtime(logs / c.name, t + 3);
    before = server.request_count();
    start_and_sync();
    EXPECT_EQ(pushes_since(before).size(), 0u);

    // Edited in place before that point (the same length: 10,00 becomes 19,00), and grown: read
    // whole, the edited row and the new one among what goes out.
    const std::size_t at = text.find(";10,00\n");
    ASSERT_NE(at, std::string::npos);
    text[at + 2] = '9';
    text += till_line(3004);
    write_log(c.name, text, t + 4);
    const auto edited = sync_until_sent(10);
    EXPECT_NE(std::find(edited.begin(), edited.end(), 1900), edited.end());
    EXPECT_NE(std::find(edited.begin(), edited.end(), 300400), edited.end());
    EXPECT_EQ(edited.size(), 3004u);

    // Rewritten shorter (a new day in the same file): every row of it goes out.
    text = c.header + till_lines(5000, 5003);
    write_log(c.name, text, t + 5);
    EXPECT_EQ(sync_until_sent(10), cents_of(5000, 5003));
  }
}

// A log whose last row never got its line feed, untouched for two hours, sends that row at the
// first sync after a start; one untouched for 50 minutes holds it through restarts, and sends it
// once it has been untouched for more than the hour, once.
TEST_F(LogRestartTest, AHeldLastLineQuietForTheHourGoesOutAtTheFirstSyncAfterAStart) {
  const std::string text = till_lines(1, 4) + "2024-05-03 09:00:00;Versamento;1.500,00";
  write_log("quiet.log", text, now() - 2 * 3600);
  start_and_sync();
  EXPECT_EQ(pushes_since(0), (std::vector<std::vector<std::int64_t>>{{100, 200, 300, 150000}}));

  write_log("recent.log", text, now() - 50 * 60);
  std::size_t before = server.request_count();
  start_and_sync();
  EXPECT_EQ(pushes_since(before), (std::vector<std::vector<std::int64_t>>{{100, 200, 300}}));
  before = server.request_count();
  start_and_sync();
  EXPECT_EQ(pushes_since(before).size(), 0u) << "nothing new after a restart";
  // Ten more minutes and a second on the file's clock.
  mirvek::logs::testing::set_mtime(logs / "recent.log", now() - 3601);
  start_and_sync();
  EXPECT_EQ(pushes_since(before), (std::vector<std::vector<std::int64_t>>{{150000}}));
  before = server.request_count();
  start_and_sync();
  EXPECT_EQ(pushes_since(before).size(), 0u);
}

}  // namespace
}  // namespace mirvek::agent
