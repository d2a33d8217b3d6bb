// An import of a log folder is killed at random moments, also between a group's queue write and
// its commit to logs-state.json: every committed file's records are in the queue file, at most one
// group of files is queued but not committed, and the next start queues every row exactly once.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "agent/read_cycle.h"
#include "agent/state.h"
#include "common/text.h"
#include "config/config.h"
#include "logs/fixture.h"
#include "logs/reader.h"
#include "support/test_env.h"
#include "support/test_support.h"

extern char** environ;

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1500;
constexpr int kRows = 3;
constexpr int kFilesPerGroup = 3;

config::Config import_config(const fs::path& logs) {
  config::Config c;
  c.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
  c.source.connector.enabled = false;
  c.source.logs.enabled = true;
  c.source.logs.folder = logs.string();
  return c;
}

// The ids of the queue file's readable lines (blank ones skipped), with the number of times each
// occurs.
std::map<std::string, int> queue_file_ids(const fs::path& file) {
  std::map<std::string, int> ids;
  if (!fs::exists(file)) return ids;
  const std::string text = mirvek::testing::read_file(file);
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (trim_view(line).empty()) continue;
    if (auto record = parse_queue_line(line)) ++ids[record->id];
  }
  return ids;
}

std::set<std::string> committed(const fs::path& state_file) {
  std::set<std::string> names;
  if (!fs::exists(state_file)) return names;
  const Json state = Json::parse(mirvek::testing::read_file(state_file));
  for (const auto& [name, entry] : state.at("files").items()) names.insert(name);
  return names;
}

TEST(LogImportCrash, KillsDuringAnImportLoseNoRowAndLeaveAtMostOneGroupToReadAgain) {
  mirvek::testing::TempDir dir;
  mirvek::testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  const fs::path logs = dir / "logs";
  const fs::path data = dir / "data";
  fs::create_directories(logs);
  fs::create_directories(data);
  // Lines of one length, so a group is a known number of files.
  for (int f = 0; f < kFiles; ++f) {
    std::string text;
    for (int r = 0; r < kRows; ++r)
      text += fmt::format("2024-05-{:02} {:02}:{:02}:{:02};Versamento;1,00\n", 1 + f / 1440, f / 60 % 24,
                          f % 60, r);
    mirvek::logs::testing::put_file(logs / fmt::format("day_{:04}.log", f), text, 1'714'000'000 + f);
  }

  // What each file gives, as the reader hands it over.
  std::map<std::string, std::vector<std::string>> ids_of_file;
  std::uint64_t file_bytes = 0;
  {
    mirvek::testing::TestEnv surroundings(data);
    config::LogsConfig every = import_config(logs).source.logs;
    every.watch = false;
    std::vector<std::string> ids;
    auto read = mirvek::logs::read_logs_each(every, surroundings.env(), [&](mirvek::logs::LogsPart& part) {
      for (const auto& e : part.events) {
        ids.push_back(e.externalId.str());
        if (ids_of_file.empty()) file_bytes += queue_line_of(e).line.size() + 1;
      }
      if (part.file_end) ids_of_file[part.mark.name] = std::exchange(ids, {});
    });
    ASSERT_TRUE(read.has_value()) << read.error();
  }
  ASSERT_EQ(ids_of_file.size(), static_cast<std::size_t>(kFiles));
  const std::string budget = std::to_string(file_bytes * kFilesPerGroup);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  std::size_t killed_between_write_and_commit = 0;
  std::size_t killed_mid_import = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const auto committed_before = committed(data / "logs-state.json").size();
    std::vector<std::string> args = {
        AGENT_CRASH_CHILD, data.string(), "http://127.0.0.1:9/api/v1", fmt::format("r{}", run), "logs",
        logs.string(),     budget};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, AGENT_CRASH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    // Killed once it has queued something, or at once when the import is over.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::uintmax_t size_before =
        fs::exists(data / "queue.jsonl") ? fs::file_size(data / "queue.jsonl") : 0;
    while (std::chrono::steady_clock::now() < give_up &&
           committed_before < static_cast<std::size_t>(kFiles)) {
      std::error_code ec;
      const auto size = fs::file_size(data / "queue.jsonl", ec);
      if (!ec && size > size_before) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;
    fs::remove(data / "logs-state.tmp");

    const auto in_queue = queue_file_ids(data / "queue.jsonl");
    const auto done = committed(data / "logs-state.json");
    for (const auto& [name, ids] : ids_of_file) {
      if (!done.contains(name)) continue;
      for (const auto& id : ids)
        EXPECT_TRUE(in_queue.contains(id)) << name << " committed, its row lost: " << id;
    }
    for (const auto& [id, count] : in_queue) EXPECT_EQ(count, 1) << id;
    // Files whose rows are all in the queue file but that are not committed: the next start reads
    // them again.
    std::size_t to_read_again = 0;
    for (const auto& [name, ids] : ids_of_file) {
      if (done.contains(name)) continue;
      bool all = true;
      for (const auto& id : ids) all = all && in_queue.contains(id);
      if (all) ++to_read_again;
    }
    EXPECT_LE(to_read_again, static_cast<std::size_t>(kFilesPerGroup));
    if (to_read_again > 0) ++killed_between_write_and_commit;
    if (done.size() < static_cast<std::size_t>(kFiles)) ++killed_mid_import;
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  std::cout << "killed mid-import: " << killed_mid_import
            << ", with files queued but not committed: " << killed_between_write_and_commit << "\n";
  EXPECT_GT(killed_between_write_and_commit, 0u) << "no kill came between a queue write and its commit";

  // The next start finishes the import: every row is queued exactly once, every file committed.
  {
    mirvek::testing::TestEnv surroundings(data);
    AgentState state(import_config(logs), std::nullopt, OutboundQueue::load(data / "queue.jsonl"),
                     std::make_shared<AgentEnv>(surroundings.env()));
    ASSERT_TRUE(read_from_logs(state, state.config.copy()));
    const auto in_queue = queue_file_ids(data / "queue.jsonl");
    std::size_t rows = 0;
    for (const auto& [name, ids] : ids_of_file) {
      for (const auto& id : ids) {
        EXPECT_EQ(in_queue.count(id), 1u) << name << " " << id;
        ++rows;
      }
    }
    EXPECT_EQ(in_queue.size(), rows);
    EXPECT_EQ(committed(data / "logs-state.json").size(), static_cast<std::size_t>(kFiles));
  }
}

}  // namespace
}  // namespace mirvek::agent
