// A process that queues and pushes is killed at random moments (while appending, while blanking
// removed lines, while rewriting the file); nothing it was told is queued may be lost, and the queue
// file must stay readable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "applog/applog.h"
#include "common/text.h"
#include "queue/queue.h"
#include "support/log_capture.h"
#include "support/test_api_server.h"
#include "support/test_support.h"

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

// A kill during the child's write to queued.log can cut it (a write of many pages stops at a page
// when a fatal signal comes). The cut id was not promised in full; left there, it would be glued to
// the next child's first id and reported lost. True when a cut line was dropped.
bool drop_cut_promise(const fs::path& promised_file) {
  if (!fs::exists(promised_file)) return false;
  const std::string text = mirvek::testing::read_file(promised_file);
  if (text.empty() || text.back() == '\n') return false;
  const auto last_end = text.rfind('\n');
  fs::resize_file(promised_file, last_end == std::string::npos ? 0 : last_end + 1);
  return true;
}

// Waits until the promise file grows past `before` (some child queued records): true then, false
// after 120 s, a limit for a child that hangs. A draining child under the sanitizer on a loaded
// machine can take more than 10 s to queue its backlog; killed before that, it has not worked.
[[nodiscard]] bool wait_for_promise(const fs::path& promised_file, std::uintmax_t before) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (size_or_zero(promised_file) == before) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The crash children of one test. Any not yet reaped when it ends (a failed check returns early)
// are killed, so none outlives the test.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // With `drain` the child starts from a backlog and drains it, so it is mostly removing; `mode`
  // names another of its ways ("fsize").
  pid_t spawn(const fs::path& folder, const std::string& url, const std::string& tag, bool drain = false,
              const std::string& mode = "") {
    std::vector<std::string> args = {AGENT_CRASH_CHILD, folder.string(), url, tag};
    if (drain) args.push_back("drain");
    if (!mode.empty()) args.push_back(mode);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child starts with the default action of SIGXFSZ, as when started from a shell, whatever
    // this test process has set: ignoring it is the agent's own job.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, AGENT_CRASH_CHILD, nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    pids_.push_back(pid);
    return pid;
  }

  // Kills the child (one that already ended is only reaped) and returns its wait status.
  int kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    std::erase(pids_, pid);
    return status;
  }

  // The child's wait status once it has ended by itself, or -1 after 10 s.
  int wait_for_end(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }

 private:
  std::vector<pid_t> pids_;
};

// The restart's view of the folder: the queue file ends at a line end, its records parse (blank
// lines are allowed), ids are unique, the loaded queue holds them all, and every id a child was
// told is queued is still pending or reached the server. Returns the ids of the promise file.
// What reached the server is read once it has answered every request the killed child sent.
std::vector<std::string> expect_nothing_lost(const fs::path& folder, mirvek::testing::TestApiServer& server) {
  EXPECT_TRUE(server.wait_until_idle()) << "the server did not finish the requests it was sent";
  const fs::path queue_file = folder / "queue.jsonl";
  const OutboundQueue queue = OutboundQueue::load(queue_file);
  std::set<std::string> pending;
  if (fs::exists(queue_file)) {
    const std::string text = mirvek::testing::read_file(queue_file);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    for (const auto& line : complete_lines(text)) {
      if (trim_view(line).empty()) continue;  // a removed line, blanked
      const auto record = parse_queue_line(line);
      EXPECT_TRUE(record) << line;
      if (record) {
        EXPECT_TRUE(pending.insert(record->id).second) << "id twice: " << record->id;
      }
    }
  }
  EXPECT_EQ(pending.size(), queue.length());

  std::set<std::string> received;
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    for (const auto& e : body["events"]) received.insert(e["externalId"].get<std::string>());
  }
  const auto promised = complete_lines(mirvek::testing::read_file(folder / "queued.log"));
  for (const auto& id : promised) {
    if (pending.contains(id) || received.contains(id)) continue;
    ADD_FAILURE() << "lost " << id;
    // What each file of the folder holds of it, to tell where it went.
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string text = mirvek::testing::read_file(entry.path());
      const auto at = text.find("\"" + id + "\"");
      std::cout << "  " << entry.path().filename() << " " << text.size() << " bytes"
                << (at == std::string::npos ? "" : ", holds it: " + text.substr(at > 300 ? at - 300 : 0, 700))
                << "\n";
    }
  }
  return promised;
}

// One test's folder (PROGRAMDATA too, for the children's log lines), its server, its random
// moments and its children; the children are killed before the server stops.
class CrashSafety : public ::testing::Test {
 protected:
  std::chrono::milliseconds random_delay() { return std::chrono::milliseconds(delay_ms_(rng)); }

  mirvek::testing::TempDir dir;
  mirvek::testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  mirvek::testing::TestApiServer server;
  const fs::path promised_file = dir / "queued.log";
  const unsigned seed = std::random_device{}();
  std::mt19937 rng{seed};
  Children children;

 private:
  std::uniform_int_distribution<int> delay_ms_{0, 60};
};

// One push of a child held at the server: the child is stopped before the server answers, so the
// whole answer reaches its socket and the child never acts on it. Killed then, it leaves the batch
// the server has answered for whole in its file, as a child killed just before it blanked the batch
// does. The tests kill a child there on purpose, at a moment a random kill may never reach on a
// loaded machine.
class HeldAnswer {
 public:
  explicit HeldAnswer(mirvek::testing::TestApiServer& server) {
    server.on_post([this](const httplib::Request&, httplib::Response& res) { answer(res); });
  }

  // Holds a push of `pid` (the only child running): the next one, or the one after `answer_first`
  // pushes answered as usual.
  void hold(pid_t pid, int answer_first = 0) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
    pass_ = answer_first;
    answered_ = false;
  }

  // True once the held child was stopped and the whole answer was written to it; false after 60 s
  // (a child that hangs: under the sanitizer on a loaded machine a draining child takes seconds).
  bool wait_answered() {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(60), [this] { return answered_; });
  }

 private:
  static constexpr std::string_view kAnswer = R"({"snapshots":0,"events":0,"duplicates":0})";

  void answer(httplib::Response& res) {
    pid_t pid = 0;
    {
      std::lock_guard lock(mutex_);
      if (pass_ > 0)
        --pass_;
      else
        std::swap(pid, pid_);
    }
    if (pid == 0) {
      res.set_content(std::string(kAnswer), "application/json");
      return;
    }
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    const bool stopped =
        ::waitid(P_PID, pid, &info, WSTOPPED | WEXITED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
    res.set_content_provider(kAnswer.size(), "application/json",
                             [this, stopped](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const bool written =
                                   sink.write(kAnswer.data() + offset, kAnswer.size() - offset);
                               {
                                 std::lock_guard lock(mutex_);
                                 answered_ = written && stopped;
                               }
                               done_.notify_all();
                               return written;
                             });
  }

  std::mutex mutex_;
  std::condition_variable done_;
  pid_t pid_ = 0;
  int pass_ = 0;
  bool answered_ = false;
};

TEST_F(CrashSafety, KillsAtRandomMomentsLoseNothingThatWasQueued) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  HeldAnswer held(server);
  std::size_t killed_with_work = 0;
  std::size_t killed_with_blanked_lines = 0;
  std::size_t killed_during_rewrite = 0;
  std::size_t killed_writing_promise = 0;
  const fs::path queue_file = dir / "queue.jsonl";
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::string tag = "r" + std::to_string(run);
    const auto promised_before = size_or_zero(promised_file);
    const pid_t pid = children.spawn(dir.path(), server.base_url(), tag, run % 2 == 1);
    ASSERT_GT(pid, 0);
    // Run 1 drains a backlog: it is killed at its second push, once the server has answered the
    // first and the child has blanked that batch, so a kill while it removes is certain (under the
    // sanitizer on a loaded machine no random moment may come that late). Every other child is
    // killed at a random moment of its work once it has queued its first records.
    const bool hold = run == 1;
    if (hold) {
      held.hold(pid, 1);
      ASSERT_TRUE(held.wait_answered()) << "the draining child's second push was not held";
    } else {
      ASSERT_TRUE(wait_for_promise(promised_file, promised_before)) << "no child queued records";
      std::this_thread::sleep_for(random_delay());
    }
    const int status = children.kill_and_reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << status;

    if (drop_cut_promise(promised_file)) ++killed_writing_promise;

    // What the kill left: removed lines blanked in place, or a rewrite cut before its rename.
    const std::size_t blanked_before = killed_with_blanked_lines;
    if (fs::exists(queue_file)) {
      for (const auto& line : complete_lines(mirvek::testing::read_file(queue_file))) {
        if (!line.empty() && trim_view(line).empty()) {
          ++killed_with_blanked_lines;
          break;
        }
      }
    }
    if (hold) {
      EXPECT_GT(killed_with_blanked_lines, blanked_before) << "no blanked line after the held push";
    }
    if (fs::exists(dir / "queue.jsonl.tmp")) {
      ++killed_during_rewrite;
      fs::remove(dir / "queue.jsonl.tmp");
    }

    const auto promised = expect_nothing_lost(dir.path(), server);
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (!promised.empty() && promised.back().starts_with(tag + "-")) ++killed_with_work;
  }
  EXPECT_GT(server.request_count(), 0u) << "the children never pushed";
  EXPECT_EQ(killed_with_work, 30u) << "every child must be killed while working";
  EXPECT_GT(killed_with_blanked_lines, 0u) << "no child was killed while it was removing";
  std::cout << "killed with blanked lines: " << killed_with_blanked_lines
            << ", during a rewrite: " << killed_during_rewrite
            << ", while writing queued.log: " << killed_writing_promise << "\n";
}

// Records set aside are offered again at each start; one the server takes leaves the file, which is
// replaced whole. Children killed while they offer them (at random moments, and once while the
// server's answer to a record is in its socket and not yet acted on) lose none: each is still in
// the file or reached the server, the file reads, and the server is sent no id but theirs.
TEST_F(CrashSafety, KillsWhileSetAsideRecordsAreOfferedAgainLoseNothingAndSendNoNewId) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  HeldAnswer held(server);
  const fs::path aside = dir / "queue.too-large.jsonl";
  std::set<std::string> set_aside;
  std::string text;
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("aside-{}", i);
    set_aside.insert(id);
    text += queue_record_line(QueueRecord{id, "event",
                                          Json{{"externalId", id},
                                               {"occurredAt", "2024-05-03T09:00:00+00:00"},
                                               {"businessDate", "2024-05-03"},
                                               {"kind", "DEPOSIT"},
                                               {"depositCents", i},
                                               {"dispenseCents", 0},
                                               {"amountCents", i},
                                               {"status", nullptr},
                                               {"operator", nullptr},
                                               {"description", nullptr},
                                               {"raw", std::string(2000, 'r')}}}) +
            "\n";
  }
  mirvek::testing::write_file(aside, text);

  auto check = [&]() -> std::size_t {
    EXPECT_TRUE(server.wait_until_idle()) << "the server did not finish the requests it was sent";
    std::set<std::string> kept;
    const std::string now = fs::exists(aside) ? mirvek::testing::read_file(aside) : std::string();
    EXPECT_TRUE(now.empty() || now.back() == '\n');
    for (const auto& line : complete_lines(now)) {
      const auto record = parse_queue_line(line);
      EXPECT_TRUE(record) << line;
      if (record) {
        EXPECT_TRUE(kept.insert(record->id).second) << "id twice: " << record->id;
      }
    }
    std::set<std::string> received;
    for (const auto& request : server.requests()) {
      const Json body = Json::parse(request.body);
      for (const auto& e : body["events"]) received.insert(e["externalId"]);
    }
    for (const auto& id : received) EXPECT_TRUE(set_aside.contains(id)) << "sent under a new id: " << id;
    for (const auto& id : set_aside) EXPECT_TRUE(kept.contains(id) || received.contains(id)) << "lost " << id;
    EXPECT_EQ(OutboundQueue::load(dir / "queue.jsonl").length(), 0u) << "nothing moves to the queue";
    return kept.size();
  };

  std::size_t killed_while_offering = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const auto requests_before = server.request_count();
    const pid_t pid = children.spawn(dir.path(), server.base_url(), fmt::format("r{}", run), false, "aside");
    ASSERT_GT(pid, 0);
    if (run == 0) {
      // Killed with the server's answer to its third record in its socket: the record reached the
      // server and is still in the file.
      held.hold(pid, 2);
      ASSERT_TRUE(held.wait_answered()) << "the child's third offer was not held";
    } else {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (server.request_count() == requests_before && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(random_delay());
    }
    const int status = children.kill_and_reap(pid);
    const std::size_t left = check();
    ASSERT_FALSE(::testing::Test::HasFailure());
    if (WIFSIGNALED(status) && server.request_count() > requests_before) ++killed_while_offering;
    if (run == 0) {
      EXPECT_EQ(left, set_aside.size() - 2) << "the held record stays in the file";
    }
    if (left == 0) break;
  }
  EXPECT_GT(killed_while_offering, 0u);

  // Left alone, a child offers what is left, and the file empties.
  const pid_t pid = children.spawn(dir.path(), server.base_url(), "last", false, "aside");
  ASSERT_GT(pid, 0);
  const int status = children.wait_for_end(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(check(), 0u);
  std::cout << "children killed while offering set-aside records: " << killed_while_offering << "\n";
}

// A file-size limit (RLIMIT_FSIZE) below what the queue grows to: the agent is not killed by
// SIGXFSZ at the first write past it. The write fails as a write does and is logged, the agent
// goes on, and every record it was told is queued is in a file that still reads.
TEST_F(CrashSafety, FileSizeLimitFailsTheQueueWriteInsteadOfKillingTheAgent) {
  const pid_t pid = children.spawn(dir.path(), server.base_url(), "cap", false, "fsize");
  ASSERT_GT(pid, 0);
  const int status = children.wait_for_end(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit code";
  const std::string log = mirvek::testing::read_file(dir / "agent.log");
  EXPECT_NE(log.find("queue persist: queue write: File too large"), std::string::npos) << log;
  EXPECT_LE(fs::file_size(dir / "queue.jsonl"), std::uintmax_t{64} << 10);
  const auto promised = expect_nothing_lost(dir.path(), server);
  EXPECT_GT(promised.size(), 30u);
}

std::string read_or_empty(const fs::path& p) {
  return fs::exists(p) ? mirvek::testing::read_file(p) : std::string();
}

bool mentions(const std::string& text, const std::string& tag) {
  return text.find('"' + tag + '-') != std::string::npos;
}

// Two agents on one folder, started at the same moment or one while the other works: only the one
// holding the folder queues and pushes, the other ends with 0 and touches nothing, and killing
// them at random moments still loses nothing.
TEST_F(CrashSafety, TwoAgentsOnOneFolderKilledAtRandomMomentsLoseNothing) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::string tags[2] = {"r" + std::to_string(run) + "a", "r" + std::to_string(run) + "b"};
    const auto promised_before = size_or_zero(promised_file);
    const bool while_working = run % 2 == 1;
    const pid_t first = children.spawn(dir.path(), server.base_url(), tags[0]);
    ASSERT_GT(first, 0);
    if (while_working) {
      ASSERT_TRUE(wait_for_promise(promised_file, promised_before)) << "no child queued records";
      const pid_t second = children.spawn(dir.path(), server.base_url(), tags[1]);
      ASSERT_GT(second, 0);
      const int status = children.wait_for_end(second);
      ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "a second agent on a held folder must end with 0 at once; status " << status;
      std::this_thread::sleep_for(random_delay());
      ASSERT_TRUE(WIFSIGNALED(children.kill_and_reap(first)))
          << "the agent holding the folder ended by itself";
    } else {
      const pid_t second = children.spawn(dir.path(), server.base_url(), tags[1]);
      ASSERT_GT(second, 0);
      ASSERT_TRUE(wait_for_promise(promised_file, promised_before)) << "no child queued records";
      const bool first_killed_first = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
      for (const pid_t pid : first_killed_first ? std::array{first, second} : std::array{second, first}) {
        std::this_thread::sleep_for(random_delay());
        const int status = children.kill_and_reap(pid);
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      }
    }

    drop_cut_promise(promised_file);
    // Never both at once: the ids promised in this run come in at most two blocks, one per tag
    // (the second may start once the first has been killed), and a tag that promised nothing is
    // found nowhere.
    expect_nothing_lost(dir.path(), server);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto this_run = complete_lines(read_or_empty(promised_file).substr(promised_before));
    ASSERT_FALSE(this_run.empty()) << "neither agent queued anything";
    const std::size_t worker = this_run.front().starts_with(tags[0] + "-") ? 0 : 1;
    const auto switched = std::find_if(this_run.begin(), this_run.end(), [&](const std::string& id) {
      return !id.starts_with(tags[worker] + "-");
    });
    for (auto it = switched; it != this_run.end(); ++it)
      EXPECT_TRUE(it->starts_with(tags[1 - worker] + "-")) << *it;
    if (switched == this_run.end()) {
      const std::string& idle = tags[1 - worker];
      EXPECT_FALSE(mentions(read_or_empty(dir / "queue.jsonl"), idle));
      for (const auto& request : server.requests()) EXPECT_FALSE(mentions(request.body, idle));
    }
    if (while_working) {
      EXPECT_TRUE(worker == 0 && switched == this_run.end()) << "the second agent worked";
    }
  }
  EXPECT_GT(server.request_count(), 0u) << "the agents never pushed";
}

// What a crash can leave in the file, made between the kills: a removal cut short (a line blanked
// in part, of a record the server has accepted, since blanking follows its answer),
// an append cut short (a last line without its line feed) and appended data that never reached the
// disk (a run of NUL bytes). Each restart drops them quietly; every record the children were told
// is queued is still pending or reached the server, and no record blanked in part is sent again.
class TornWrites {
 public:
  explicit TornWrites(const fs::path& folder) : folder_(folder) {}

  // Makes one of the three shapes in the queue file, by the run's number.
  void make(int run, std::mt19937& rng, const std::map<std::string, int>& receipts) {
    const fs::path queue_file = folder_ / "queue.jsonl";
    std::string text = read_or_empty(queue_file);
    auto pick = [&](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const int kind = run % 3;
    if (kind == 0) {
      // Blank a record's line in part, from its start or up to its end.
      // Only a record the server has answered for: an agent blanks no other.
      std::vector<std::pair<std::size_t, std::size_t>> records;  // start, length
      std::size_t start = 0;
      for (const auto& line : complete_lines(text)) {
        const auto parsed = trim_view(line).empty() ? std::nullopt : parse_queue_line(line);
        if (parsed && receipts.contains(parsed->id)) records.emplace_back(start, line.size());
        start += line.size() + 1;
      }
      if (records.empty()) return;
      const auto [at, length] = records[pick(0, records.size() - 1)];
      const auto record = parse_queue_line(std::string_view(text).substr(at, length));
      const std::size_t cut = pick(1, length - 1);
      if (pick(0, 1) == 0) {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(at),
                  text.begin() + static_cast<std::ptrdiff_t>(at + cut), ' ');
      } else {
        std::fill(text.begin() + static_cast<std::ptrdiff_t>(at + cut),
                  text.begin() + static_cast<std::ptrdiff_t>(at + length), ' ');
      }
      blanked_[record->id] = receipts.at(record->id);
      ++blanks_;
    } else if (kind == 1) {
      // The head of a record that was never promised, without its line feed.
      const std::string line = queue_record_line(QueueRecord{
          "torn-" + std::to_string(run), "event", Json{{"amountCents", 1}, {"raw", std::string(300, 't')}}});
      text += line.substr(0, pick(1, line.size() - 1));
      ++tails_;
    } else {
      // A run of NUL bytes at the end, after a line cut short or not.
      if (pick(0, 1) == 0)
        text += queue_record_line(QueueRecord{"nul-" + std::to_string(run), "event", nullptr}).substr(0, 20);
      text += std::string(pick(1, 8192), '\0');
      ++nuls_;
    }
    mirvek::testing::write_file(queue_file, text);
  }

  const std::map<std::string, int>& blanked() const { return blanked_; }
  int blanks() const { return blanks_; }
  int tails() const { return tails_; }
  int nuls() const { return nuls_; }

 private:
  fs::path folder_;
  std::map<std::string, int> blanked_;  // id -> receipts by the server when it was blanked
  int blanks_ = 0, tails_ = 0, nuls_ = 0;
};

std::map<std::string, int> receipts_of(const mirvek::testing::TestApiServer& server) {
  std::map<std::string, int> out;
  for (const auto& request : server.requests()) {
    const Json body = Json::parse(request.body);
    for (const auto& e : body["events"]) ++out[e["externalId"].get<std::string>()];
  }
  return out;
}

TEST_F(CrashSafety, TornWritesBetweenKillsAreDroppedQuietlyAndNothingIsLostOrSentAgain) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  TornWrites torn(dir.path());
  HeldAnswer held(server);
  const fs::path queue_file = dir / "queue.jsonl";
  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::string tag = "t" + std::to_string(run);
    const auto promised_before = size_or_zero(promised_file);
    // The first run is killed once the server has answered a batch the child has not yet blanked,
    // so a record answered for is certainly there to blank in part; the others at random moments.
    const bool hold = run == 0;
    const pid_t pid = children.spawn(dir.path(), server.base_url(), tag, run % 2 == 1);
    ASSERT_GT(pid, 0);
    if (hold) {
      held.hold(pid);
      ASSERT_TRUE(held.wait_answered()) << "no push of the child was held and answered";
    } else {
      ASSERT_TRUE(wait_for_promise(promised_file, promised_before)) << "no child queued records";
      std::this_thread::sleep_for(random_delay());
    }
    ASSERT_TRUE(WIFSIGNALED(children.kill_and_reap(pid)));
    drop_cut_promise(promised_file);
    fs::remove(dir / "queue.jsonl.tmp");
    // The child may have sent a batch just before it died: receipts are read once it is answered.
    ASSERT_TRUE(server.wait_until_idle()) << "the server did not finish the requests it was sent";

    // The restart's view, from a copy: no ERROR line, nothing set aside.
    const fs::path copy_folder = dir / "copy";
    fs::remove_all(copy_folder);
    fs::create_directories(copy_folder);
    if (fs::exists(queue_file)) fs::copy_file(queue_file, copy_folder / "queue.jsonl");
    std::set<std::string> pending;
    {
      applog::LogCapture capture;
      const OutboundQueue queue = OutboundQueue::load(copy_folder / "queue.jsonl");
      for (const auto& line : queue.peek_lines(queue.length())) pending.insert(line.id);
      for (const auto& l : capture.lines()) EXPECT_EQ(l.find(" ERROR "), std::string::npos) << l;
    }
    const auto receipts = receipts_of(server);
    for (const auto& id : complete_lines(read_or_empty(promised_file))) {
      if (!pending.contains(id) && !receipts.contains(id) && !torn.blanked().contains(id))
        ADD_FAILURE() << "lost " << id;
    }
    for (const auto& [id, before] : torn.blanked()) {
      const auto it = receipts.find(id);
      EXPECT_EQ(it == receipts.end() ? 0 : it->second, before)
          << "sent again after a blanking cut short: " << id;
      EXPECT_FALSE(pending.contains(id)) << id;
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("queue.broken")) << entry.path();
      if (name == "agent.log") {
        const std::string log = mirvek::testing::read_file(entry.path());
        EXPECT_EQ(log.find("ERROR queue load"), std::string::npos) << log;
      }
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int blanks_before = torn.blanks();
    torn.make(run, rng, receipts);
    if (hold) {
      ASSERT_EQ(torn.blanks(), blanks_before + 1) << "no answered record to blank in part";
    }
  }
  std::cout << "lines blanked in part: " << torn.blanks() << ", heads without a line feed: " << torn.tails()
            << ", runs of NUL bytes: " << torn.nuls() << "\n";
  EXPECT_GT(torn.blanks(), 0);
  EXPECT_GT(torn.tails(), 0);
  EXPECT_GT(torn.nuls(), 0);
  EXPECT_GT(server.request_count(), 0u) << "the children never pushed";
}

}  // namespace
}  // namespace mirvek::agent
