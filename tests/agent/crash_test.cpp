// A process that queues and pushes is killed at random moments (while appending, while blanking
// removed lines, while rewriting the file); nothing it was told is queued may be lost, and the queue
// file must stay readable.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "agent/queue.h"
#include "common/text.h"
#include "support/test_support.h"
#include "support/test_api_server.h"

extern char** environ;

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;

std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(CrashSafety, KillsAtRandomMomentsLoseNothingThatWasQueued) {
  mirvek::testing::TempDir dir;
  mirvek::testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  mirvek::testing::TestApiServer server;
  const fs::path queue_file = dir / "queue.jsonl";

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(0, 60);
  const fs::path promised_file = dir / "queued.log";

  std::size_t killed_with_work = 0;
  std::set<std::string> received;
  std::size_t requests_read = 0;
  std::size_t killed_with_blanked_lines = 0;
  std::size_t killed_during_rewrite = 0;
  std::size_t killed_writing_promise = 0;
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::string url = server.base_url();
    const std::string tag = "r" + std::to_string(run);
    // Every other child starts from a backlog and drains it, so it is mostly removing.
    std::vector<std::string> args = {AGENT_CRASH_CHILD, dir.path().string(), url, tag};
    if (run % 2 == 1) args.push_back("drain");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto promised_before = size_or_zero(promised_file);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, AGENT_CRASH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    // Once the child has queued its first records, it is killed at a random moment of its work.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (size_or_zero(promised_file) == promised_before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

    // A kill during the child's write to queued.log can cut it (a write of many pages stops at a
    // page when a fatal signal comes). The cut id was not promised in full; left there, it would be
    // glued to the next child's first id and reported lost.
    {
      const std::string promised_text = mirvek::testing::read_file(promised_file);
      if (!promised_text.empty() && promised_text.back() != '\n') {
        ++killed_writing_promise;
        fs::resize_file(promised_file, promised_text.rfind('\n') + 1);
      }
    }

    // What the kill left: removed lines blanked in place, or a rewrite cut before its rename.
    if (fs::exists(queue_file)) {
      for (const auto& line : complete_lines(mirvek::testing::read_file(queue_file))) {
        if (!line.empty() && trim_view(line).empty()) {
          ++killed_with_blanked_lines;
          break;
        }
      }
    }
    if (fs::exists(dir / "queue.jsonl.tmp")) {
      ++killed_during_rewrite;
      fs::remove(dir / "queue.jsonl.tmp");
    }

    // The restart: the queue is loaded as the next start would load it.
    const OutboundQueue queue = OutboundQueue::load(queue_file);
    std::set<std::string> pending;
    if (fs::exists(queue_file)) {
      const std::string text = mirvek::testing::read_file(queue_file);
      ASSERT_TRUE(text.empty() || text.back() == '\n');
      for (const auto& line : complete_lines(text)) {
        if (trim_view(line).empty()) continue;  // a removed line, blanked
        const auto record = parse_queue_line(line);
        ASSERT_TRUE(record) << line;
        EXPECT_TRUE(pending.insert(record->id).second) << "id twice: " << record->id;
      }
    }
    EXPECT_EQ(pending.size(), queue.length());

    const auto requests = server.requests();
    for (; requests_read < requests.size(); ++requests_read) {
      const Json body = Json::parse(requests[requests_read].body);
      for (const auto& e : body["events"]) received.insert(e["externalId"].get<std::string>());
    }
    const auto promised = complete_lines(mirvek::testing::read_file(promised_file));
    for (const auto& id : promised) {
      if (pending.contains(id) || received.contains(id)) continue;
      ADD_FAILURE() << "lost " << id;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string text = mirvek::testing::read_file(entry.path());
        const auto at = text.find("\"" + id + "\"");
        std::cout << "  " << entry.path().filename() << " " << text.size() << " bytes"
                  << (at == std::string::npos ? "" : ", holds it: " + text.substr(at > 300 ? at - 300 : 0, 700)) << "\n";
      }
    }
    if (!promised.empty() && promised.back().starts_with(tag + "-")) ++killed_with_work;
  }
  EXPECT_GT(server.request_count(), 0u) << "the children never pushed";
  EXPECT_EQ(killed_with_work, 30u) << "every child must be killed while working";
  EXPECT_GT(killed_with_blanked_lines, 0u) << "no child was killed while it was removing";
  std::cout << "killed with blanked lines: " << killed_with_blanked_lines
            << ", during a rewrite: " << killed_during_rewrite
            << ", while writing queued.log: " << killed_writing_promise << "\n";
}

}  // namespace
}  // namespace mirvek::agent
