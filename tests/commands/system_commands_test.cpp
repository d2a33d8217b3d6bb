// open_path, pick_folder, the start at login and the simulator switches, as the page calls them.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "command_fixture.h"
#include "common/json.h"
#include "platform/autostart.h"
#include "simulator/simulator.h"
#include "support/loopback_peer.h"

namespace fs = std::filesystem;
using mirvek::Json;
using mirvek::commands::testing::exchange_raw;
using mirvek::testing::free_port;
using mirvek::testing::read_file;
using mirvek::testing::ScopedEnv;
using mirvek::testing::write_file;

namespace {

// Stands in for the folder dialog. Each pick_folder call is counted and returns the fixed answer,
// so a test can check both how the command renders the choice and that it asked exactly once.
class FakePicker final : public mirvek::commands::FolderPicker {
 public:
  explicit FakePicker(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> pick_folder() override {
    ++calls;
    return answer_;
  }
  // Number of pick_folder calls since construction; each loop pass builds a fresh picker, so one
  // run must leave it at 1.
  int calls = 0;

 private:
  std::optional<std::string> answer_;
};

}  // namespace

class SystemCommands : public mirvek::commands::testing::CommandTest {};

TEST_F(SystemCommands, PickFolderAnswersTheChoiceOrNull) {
  // With no picker set, the command answers null without asking anything.
  EXPECT_EQ(run("pick_folder").value(), "null");  // no picker at all
  struct Case {
    std::optional<std::string> chosen;
    std::string reply;
  };
  // The cases pin the reply's JSON text: a space is kept, quotes are escaped, the byte 0xFF (not
  // valid UTF-8) becomes the replacement character EF BF BD, and no choice gives null.
  for (const auto& c : std::initializer_list<Case>{
           {"/srv/cash logs", R"("/srv/cash logs")"},
           {"/srv/\"quoted\"", R"("/srv/\"quoted\"")"},
           {std::string("/srv/bad\xff"), "\"/srv/bad\xef\xbf\xbd\""},
           {std::nullopt, "null"},
       }) {
    FakePicker picker(c.chosen);
    // Services hold the address of the picker, so it is pointed at the fresh picker on every pass
    // before the command runs.
    services.picker = &picker;
    EXPECT_EQ(run("pick_folder").value(), c.reply);
    EXPECT_EQ(picker.calls, 1);
  }
}

TEST_F(SystemCommands, AutostartRoundTripUnderTemporaryConfigFolders) {
  // The machine-wide entry is expected under the temporary xdg-dirs folder; the user's own place
  // (xdg-config) is used further down, once this one is out of reach.
  const fs::path machine_entry = tmp / "xdg-dirs/autostart/mirvek-4-cashlogy.desktop";
  EXPECT_EQ(run("autostart_enabled").value(), "false");
  EXPECT_EQ(run("set_autostart", R"({"enabled":true})").value(), "null");
  EXPECT_EQ(run("autostart_enabled").value(), "true");
  ASSERT_TRUE(fs::exists(machine_entry));
  const std::string entry = read_file(machine_entry);
  // The six characters of "\nExec=" are skipped, so exec_at points at the command itself, and the
  // substring runs up to the next newline.
  const auto exec_at = entry.find("\nExec=") + 6;
  auto argv =
      mirvek::platform::desktop_exec_split(entry.substr(exec_at, entry.find('\n', exec_at) - exec_at));
  ASSERT_TRUE(argv);
  // The Exec line must split back into exactly one argument: this test executable's own path.
  EXPECT_EQ(*argv, std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});

  // A wrong type changes nothing.
  EXPECT_FALSE(run("set_autostart", R"({"enabled":"false"})"));
  EXPECT_EQ(run("autostart_enabled").value(), "true");

  EXPECT_EQ(run("set_autostart", R"({"enabled":false})").value(), "null");
  EXPECT_EQ(run("autostart_enabled").value(), "false");
  EXPECT_FALSE(fs::exists(machine_entry));

  // Machine-wide folder out of reach: the user's folder takes the entry.
  write_file(tmp / "blocked", "x");
  // XDG_CONFIG_DIRS names a regular file, so no autostart folder can be made under it; the entry
  // falls back to the user's folder, and autostart_enabled still reports true.
  ScopedEnv dirs("XDG_CONFIG_DIRS", (tmp / "blocked").string());
  EXPECT_EQ(run("set_autostart", R"({"enabled":true})").value(), "null");
  EXPECT_TRUE(fs::exists(tmp / "xdg-config/autostart/mirvek-4-cashlogy.desktop"));
  EXPECT_EQ(run("autostart_enabled").value(), "true");
}

TEST_F(SystemCommands, AutostartFailures) {
  write_file(tmp / "blocked", "x");
  // Both config places lie beneath a regular file, so neither can be created and the command fails
  // with the "autostart: " prefix.
  ScopedEnv dirs("XDG_CONFIG_DIRS", (tmp / "blocked/a").string());
  ScopedEnv home("XDG_CONFIG_HOME", (tmp / "blocked/b").string());
  auto r = run("set_autostart", R"({"enabled":true})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("autostart: ")) << r.error();

  // An entry that cannot be read answers false, not an error.
  ScopedEnv home2("XDG_CONFIG_HOME", (tmp / "cfg").string());
  // A folder with the entry's name cannot be read as a file.
  fs::create_directories(tmp / "cfg/autostart/mirvek-4-cashlogy.desktop");
  EXPECT_EQ(run("autostart_enabled").value(), "false");
}

TEST_F(SystemCommands, OpenPathStartsTheOpenerWithoutAShell) {
  const fs::path bin = tmp / "bin";
  const fs::path out = tmp / "opened.txt";
  // The fake opener writes its argument count and each argument followed by '|' into a .part file,
  // then renames it, so the test never reads a half-written file. The poll below waits at most 500
  // × 10 ms = 5 s for it.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out.string() + ".part'\nmv '" +
                                   out.string() + ".part' '" + out.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // The fake xdg-open is found first on PATH.
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  struct Case {
    std::string path;
    std::string opened;
  };
  // tool.sh would create "ran" if it were ever run; the check after the loop proves that opening
  // it did not run it.
  write_file(tmp / "a b/tool.sh", "#!/bin/sh\ntouch '" + (tmp / "ran").string() + "'\n");
  ::chmod((tmp / "a b/tool.sh").c_str(), 0755);
  // A folder is opened as given, a file opens its containing folder, and a missing path is passed
  // on unchanged. "1|" shows that one single argument arrives, so the space in "a b" was not split
  // by a shell.
  for (const auto& c : std::initializer_list<Case>{
           {(tmp / "a b").string(), (tmp / "a b").string()},
           {(tmp / "a b/tool.sh").string(), (tmp / "a b").string()},
           {(tmp / "does/not/exist").string(), (tmp / "does/not/exist").string()},
       }) {
    fs::remove(out);
    ASSERT_EQ(run("open_path", mirvek::dump_compact(Json{{"path", c.path}})).value(), "null") << c.path;
    for (int i = 0; i < 500 && !fs::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(out)) << c.path;
    EXPECT_EQ(read_file(out), "1|" + c.opened + "|") << c.path;
  }
  EXPECT_FALSE(fs::exists(tmp / "ran"));

  // A URL is refused before any opener starts, and a number as the path is refused as the wrong
  // type.
  auto url = run("open_path", R"({"path":"https://example.invalid/"})");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "apertura cartella: non è un percorso locale");
  EXPECT_FALSE(run("open_path", R"({"path":5})"));

  // With no xdg-open on PATH, the error carries the system text for errno 2 in the "(os error N)"
  // form.
  ScopedEnv no_opener("PATH", (tmp / "empty").string());
  auto missing = run("open_path", mirvek::dump_compact(Json{{"path", tmp.path().string()}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "apertura cartella: No such file or directory (os error 2)");
}

// The simulator service is the services' own, so its whole life is one test.
TEST_F(SystemCommands, SimulatorStartStopAndTakenPort) {
  // A port held by another listener: the start fails, and fails again.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound to loopback with port 0, so the kernel picks a free port; getsockname reads which one,
  // and while holder listens that port is known to be taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t taken = ntohs(a.sin_port);
  services.simulator_port = taken;
  // Two attempts: a failed start must fail the same way again, and simulatorRunning stays false
  // each time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run("start_simulator");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with(fmt::format("Impossibile avviare il simulatore sulla porta {}: ", taken)))
        << r.error();
    EXPECT_EQ(Json::parse(run("get_config").value())["simulatorRunning"], false);
  }
  ::close(holder);

  const std::uint16_t port = free_port();
  services.simulator_port = port;
  // Stop before any start: null, and nothing listens.
  EXPECT_EQ(run("stop_simulator").value(), "null");
  EXPECT_FALSE(exchange_raw(port, ""));

  EXPECT_EQ(run("start_simulator").value(), std::to_string(port));
  // A second start while the simulator runs answers the same port.
  EXPECT_EQ(run("start_simulator").value(), std::to_string(port));
  EXPECT_EQ(Json::parse(run("get_config").value())["simulatorRunning"], true);
  auto answer = exchange_raw(port, "#T#1#");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, mirvek::simulator::kReplyTotals);

  EXPECT_EQ(run("stop_simulator").value(), "null");
  EXPECT_EQ(Json::parse(run("get_config").value())["simulatorRunning"], false);
  // After the stop, the exchange is expected to give an empty text rather than the totals reply.
  EXPECT_EQ(exchange_raw(port, "#T#1#"), std::optional<std::string>(""));

  EXPECT_EQ(run("start_simulator").value(), std::to_string(port));
  EXPECT_EQ(exchange_raw(port, "#S#1#"), std::optional<std::string>(mirvek::simulator::kReplyStatus));
  // Stopped directly on the services' instance, so the test ends with nothing listening.
  services.simulator->stop();
}

// Default-constructed Services take kSimulatorPort both with no value for the variable and with
// 41234.
TEST(Services, SimulatorPortIs18092WhateverTheTestsVariableSays) {
  // Only the tests' own executables read MIRVEK_TEST_SIMULATOR_PORT; the application's services
  // never do.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("41234")}) {
    ScopedEnv set{"MIRVEK_TEST_SIMULATOR_PORT", value};
    EXPECT_EQ(mirvek::commands::Services{}.simulator_port, mirvek::simulator::kSimulatorPort)
        << value.value_or("unset");
  }
}
