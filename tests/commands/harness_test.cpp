// The headless harness, driven line by line as the end-to-end checks drive it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "support/loopback_peer.h"
#include "support/test_api_server.h"

extern char** environ;

namespace fs = std::filesystem;
using mirvek::Json;
using mirvek::commands::testing::exchange_raw;
using mirvek::testing::free_port;
using mirvek::testing::ScopedEnv;

namespace {

// The harness as a child process with its standard input and output on pipes.
class Harness {
 public:
  explicit Harness(const fs::path& stderr_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    char* argv[] = {const_cast<char*>(COMMAND_HARNESS_PATH), nullptr};
    if (::posix_spawn(&pid_, COMMAND_HARNESS_PATH, &fa, nullptr, argv, environ) != 0) {
      throw std::runtime_error("spawn harness");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Harness() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }

  // Sends one line and returns the one line answered (without its line feed), "" on time-out.
  std::string call(std::string_view line) {
    std::string l(line);
    l += '\n';
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
    return next_line();
  }

  // Closes standard input; returns the exit status and anything printed after the last reply.
  std::pair<int, std::string> finish() {
    ::close(to_);
    to_ = -1;
    std::string rest = pending_;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(from_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, rest};
  }

 private:
  std::string next_line() {
    while (true) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string pending_;
};

// Listening TCP sockets on 127.0.0.1:port, from the kernel's table.
int listeners_on(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") ++n;
  }
  return n;
}

Json ok_json(const std::string& line) {
  EXPECT_TRUE(line.starts_with("OK ")) << line;
  return line.starts_with("OK ") ? Json::parse(line.substr(3)) : Json();
}

}  // namespace

class HarnessTest : public mirvek::commands::testing::CommandTest {
 protected:
  fs::path stderr_file() const { return tmp / "harness.err"; }
};

TEST_F(HarnessTest, SimulatorStartedTwiceServesOneListenerAndStopsSilently) {
  const std::uint16_t port = free_port();
  ScopedEnv sim_port("MIRVEK_TEST_SIMULATOR_PORT", std::to_string(port));
  Harness h(stderr_file());

  EXPECT_EQ(h.call("start_simulator"), "OK " + std::to_string(port));
  EXPECT_EQ(h.call("start_simulator"), "OK " + std::to_string(port));
  EXPECT_EQ(listeners_on(port), 1);
  EXPECT_EQ(ok_json(h.call("get_config"))["simulatorRunning"], true);

  const Json test =
      ok_json(h.call(R"(test_connector {"host":"127.0.0.1","port":)" + std::to_string(port) + "}"));
  EXPECT_EQ(test["command"], "#T#1#");
  EXPECT_EQ(test["ok"], true);
  EXPECT_EQ(test["response"], "#0#125000#95000#30000#");

  EXPECT_EQ(h.call("stop_simulator"), "OK null");
  EXPECT_EQ(exchange_raw(port, "#T#1#"), std::optional<std::string>(""))
      << "accepted, then closed without a byte";
  EXPECT_EQ(ok_json(h.call("get_config"))["simulatorRunning"], false);

  auto [code, rest] = h.finish();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rest, "");
}

TEST_F(HarnessTest, OneReplyLinePerInputLine) {
  {
    Harness h(stderr_file());
    struct Case {
      std::string line, reply;
    };
    for (
        const auto& c : std::initializer_list<Case>{
            {"nope", R"(ERR "command nope not found")"},
            {"Get_config", R"(ERR "command Get_config not found")"},
            {R"(set_token {"token":"short"})", R"(ERR "Il token del dispositivo sembra troppo corto")"},
            {R"(set_token {"token":12})",
             R"(ERR "invalid argument `token` for command `set_token`: expected a string, found an integer")"},
            {R"(set_token {"token":"  harness-token-0123456789 "})", R"(OK {"tokenPreview":"harnes…"})"},
            {"set_autostart",
             R"(ERR "invalid argument `enabled` for command `set_autostart`: missing required key")"},
            {R"(save_config {"config":{"source":{"connector":{"pollIntervalSecs":1,"port":1,"maxAttempts":1}}}})",
             ""},
            {"clear_token", "OK null"},
        }) {
      const std::string reply = h.call(c.line);
      if (!c.reply.empty()) {
        EXPECT_EQ(reply, c.reply) << c.line;
      } else {
        EXPECT_TRUE(reply.starts_with("OK ")) << c.line << ": " << reply;
      }
    }
    // The logging a read cycle does must not get between the replies.
    const Json status = ok_json(h.call("sync_now"));
    EXPECT_FALSE(status["lastReadError"].is_null());
    EXPECT_EQ(status["lastPushError"], "Token del dispositivo mancante");
    EXPECT_EQ(ok_json(h.call("get_config"))["config"]["source"]["connector"]["pollIntervalSecs"], 2);
    EXPECT_EQ(h.call(R"(set_token {"token":"kept-for-restart-0123"})"), R"(OK {"tokenPreview":"kept-f…"})");
    const std::string diag = h.call("export_diagnostics");
    ASSERT_TRUE(diag.starts_with("OK \"")) << diag;
    const fs::path package = Json::parse(diag.substr(3)).get<std::string>();
    EXPECT_EQ(package.parent_path(), data_dir());
    EXPECT_EQ(mirvek::testing::read_file(package).find("kept-for-restart-0123"), std::string::npos);
    auto [code, rest] = h.finish();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(rest, "");
  }
  // A new run builds its state from the files the last one wrote.
  Harness again(stderr_file());
  const Json cfg = ok_json(again.call("get_config"));
  EXPECT_EQ(cfg["hasToken"], true);
  EXPECT_EQ(cfg["tokenPreview"], "kept-f…");
  EXPECT_EQ(cfg["config"]["source"]["connector"]["port"], 1);
  EXPECT_EQ(again.finish().first, 0);
}

// Each file of the data folder replaced by a FIFO, or by a link to a private file elsewhere: the
// harness still answers every line (a FIFO must not hold the start or a read cycle), and nothing of
// the private file is read, copied or appended to.
TEST_F(HarnessTest, FifosAndLinksInTheDataFolderNeitherHangNorLeak) {
  const fs::path logs = tmp / "cassa";
  mirvek::testing::write_file(logs / "oggi.log", "2024-05-01 10:15:00;Versamento;120,00\n");
  const std::string config = mirvek::dump_compact(Json{
      {"configured", true},
      {"source", {{"priority", "logs_only"}, {"logs", {{"enabled", true}, {"folder", logs.string()}}}}}});
  const fs::path secret = tmp / "privato.txt";
  const std::string secret_text = "segreto-non-copiare";
  for (const std::string name : {"config.json", "token.dat", "queue.jsonl", "logs-state.json", "agent.log"}) {
    for (const bool fifo : {true, false}) {
      const std::string what = name + (fifo ? " as a FIFO" : " as a link");
      fs::remove_all(data_dir());
      fs::create_directories(data_dir());
      mirvek::testing::write_file(data_dir() / "config.json", config);
      mirvek::testing::write_file(secret, secret_text);
      ::chmod(secret.c_str(), 0600);
      const fs::path planted = data_dir() / name;
      fs::remove(planted);
      if (fifo) {
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0) << what;
      } else {
        fs::create_symlink(secret, planted);
      }
      {
        Harness h(stderr_file());
        for (const std::string line : {"get_config", "sync_now", "get_status", "export_diagnostics"}) {
          const std::string reply = h.call(line);
          EXPECT_TRUE(reply.starts_with("OK ")) << what << ", " << line << ": " << reply;
        }
        EXPECT_EQ(h.finish().first, 0) << what;
      }
      EXPECT_EQ(mirvek::testing::read_file(secret), secret_text) << what;
      for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        EXPECT_EQ(mirvek::testing::read_file(entry.path()).find(secret_text), std::string::npos)
            << what << ": " << entry.path();
      }
    }
  }
}

// Two processes on one data folder. The one that holds the folder reads, queues and pushes; the
// one started beside it answers nothing and leaves, so it never rewrites the queue, the reading
// state or the configuration from its own memory.
TEST_F(HarnessTest, ASecondProcessOnAHeldDataFolderTouchesNothingAndLosesNoRecord) {
  mirvek::testing::TestApiServer server;
  server.on_post([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  const fs::path logs = tmp / "cassa";
  fs::create_directories(logs);
  mirvek::testing::write_file(logs / "x.csv", "Data;Importo;Tipo\n2024-05-03 09:00:00;120,00;Versamento\n");

  Harness b(stderr_file());
  const Json config = {
      {"config",
       {{"source",
         {{"connector", {{"enabled", false}}}, {"logs", {{"enabled", true}, {"folder", logs.string()}}}}},
        {"destination", {{"apiUrl", server.base_url()}}}}}};
  ASSERT_TRUE(b.call("save_config " + config.dump()).starts_with("OK "))
      << mirvek::testing::read_file(stderr_file());
  ASSERT_TRUE(b.call(R"(set_token {"token":"two-agents-0123456789"})").starts_with("OK "));
  Json status = ok_json(b.call("sync_now"));
  EXPECT_FALSE(status["lastPushError"].is_null()) << "the push fails";
  EXPECT_EQ(status["queueLen"], 1);

  // y.csv arrives; a second process on the folder must not read it, queue it or mark it read.
  mirvek::testing::write_file(logs / "y.csv", "Data;Importo;Tipo\n2024-05-03 10:00:00;55,50;Versamento\n");
  const auto read_or_empty = [](const fs::path& p) {
    return fs::exists(p) ? mirvek::testing::read_file(p) : std::string();
  };
  const std::string queue_before = read_or_empty(data_dir() / "queue.jsonl");
  const std::string state_before = read_or_empty(data_dir() / "logs-state.json");
  const std::string config_before = read_or_empty(data_dir() / "config.json");
  const fs::path a_err = tmp / "a.err";
  {
    Harness a(a_err);
    // Without the folder it would read y.csv, queue it and mark it read, and the holder's next
    // push would rewrite the queue from its own memory, losing y.csv's records for good.
    EXPECT_EQ(a.call("sync_now"), "") << "no reply from a process without the folder";
    EXPECT_EQ(a.call(R"(save_config {"config":{}})"), "");
    auto [code, rest] = a.finish();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(rest, "");
  }
  EXPECT_NE(mirvek::testing::read_file(a_err).find("in use by another process"), std::string::npos)
      << mirvek::testing::read_file(a_err);
  EXPECT_EQ(read_or_empty(data_dir() / "queue.jsonl"), queue_before);
  EXPECT_EQ(read_or_empty(data_dir() / "logs-state.json"), state_before);
  EXPECT_EQ(read_or_empty(data_dir() / "config.json"), config_before);

  // The holder reads y.csv itself; its failed push rewrites nothing away.
  status = ok_json(b.call("sync_now"));
  EXPECT_FALSE(status["lastPushError"].is_null());
  EXPECT_EQ(status["queueLen"], 2);
  EXPECT_EQ(b.finish().first, 0);

  // After a restart both files' records are still queued, and the folder is free again.
  Harness restarted(stderr_file());
  EXPECT_EQ(ok_json(restarted.call("get_status"))["queueLen"], 2);
  EXPECT_EQ(restarted.finish().first, 0);
  const std::string queue = mirvek::testing::read_file(data_dir() / "queue.jsonl");
  EXPECT_NE(queue.find("12000"), std::string::npos) << queue;
  EXPECT_NE(queue.find("5550"), std::string::npos) << queue;
}

// Two processes started at once, each sent a stream of save_config: one holds the folder and saves
// them all, the other saves none, and config.json parses at every moment.
TEST_F(HarnessTest, ConcurrentSavesFromTwoProcessesNeverTearTheConfiguration) {
  std::signal(SIGPIPE, SIG_IGN);  // writing to the process that left must not end the test
  Harness first(tmp / "first.err");
  Harness second(tmp / "second.err");
  const fs::path file = data_dir() / "config.json";

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text;
      try {
        text = mirvek::testing::read_file(file);
      } catch (const std::exception&) {
        continue;  // not written yet
      }
      ++reads;
      if (Json::parse(text, nullptr, false).is_discarded()) ++torn;
    }
  });
  constexpr int kSaves = 150;
  int answered[2] = {0, 0};
  auto saver = [&](Harness& h, int who) {
    const std::string filler(4000, static_cast<char>('p' + who));
    for (int i = 0; i < kSaves; ++i) {
      const Json args = {{"config",
                          {{"destination",
                            {{"deviceName", "CASSA-" + std::to_string(who) + "-" + std::to_string(i)},
                             {"companyName", filler}}}}}};
      if (h.call("save_config " + args.dump()).starts_with("OK ")) ++answered[who];
    }
  };
  std::thread t0(saver, std::ref(first), 0);
  std::thread t1(saver, std::ref(second), 1);
  t0.join();
  t1.join();
  stop = true;
  reader.join();

  const int codes[2] = {first.finish().first, second.finish().first};
  ASSERT_EQ(answered[0] + answered[1], kSaves) << "exactly one process saves, and it saves every time";
  const int holder = answered[0] == kSaves ? 0 : 1;
  EXPECT_EQ(codes[holder], 0);
  EXPECT_EQ(codes[1 - holder], 3);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  const Json saved = Json::parse(mirvek::testing::read_file(file));
  EXPECT_EQ(saved["destination"]["deviceName"],
            "CASSA-" + std::to_string(holder) + "-" + std::to_string(kSaves - 1));
}
