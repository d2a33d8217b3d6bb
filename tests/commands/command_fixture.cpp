/*
 * Gives each command test private folders by pointing PROGRAMDATA, the XDG variables and HOME into
 * a temporary directory. It then builds one AgentEnv there, binds the application log to it, and
 * gives that env, a simulator and fresh state to `services`, which run passes to the real
 * dispatcher. Two free helpers do raw loopback TCP exchanges and list top-level JSON keys.
 */
#include "command_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/json.h"
#include "config/data_dir.h"
#include "simulator/simulator.h"

namespace mirvek::commands::testing {

namespace fs = std::filesystem;
using mirvek::testing::ScopedEnv;

CommandTest::CommandTest() {
  for (const auto& [name, sub] :
       std::initializer_list<std::pair<const char*, const char*>>{{"PROGRAMDATA", "programdata"},
                                                                  {"XDG_DATA_HOME", "xdg-data"},
                                                                  {"XDG_CONFIG_HOME", "xdg-config"},
                                                                  {"XDG_CONFIG_DIRS", "xdg-dirs"},
                                                                  {"HOME", "home"}}) {
    // The variables are set before data_dir() is read below, so the data folder lands inside tmp;
    // the ScopedEnv objects stay alive in env_ for the whole test.
    env_.push_back(std::make_unique<ScopedEnv>(name, (tmp.path() / sub).string()));
  }
  env = std::make_shared<agent::AgentEnv>(system_env(config::data_dir()));
  applog::bind_log(env);
  services.env = env;
  services.simulator = std::make_shared<simulator::Simulator>(env->wall, env->zone);
  restart_state();
}

CommandTest::~CommandTest() { applog::bind_log(nullptr); }

fs::path CommandTest::data_dir() const { return config::data_dir(); }

void CommandTest::restart_state() { services.state = agent::agent_state_new(env); }

Result<std::string> CommandTest::run(std::string_view name, std::string_view args) {
  const CommandInfo* command = find_command(name);
  // An unknown name throws instead of returning a failed Result, so a misspelt command in a test
  // cannot pass as a rejection.
  if (!command) throw std::logic_error("not a command: " + std::string(name));
  return run_command(*command, args, services);
}

std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view send) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Bounds each recv to 5 seconds: a peer that stays silent without closing ends the loop, and the
  // bytes read so far are returned.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!send.empty()) (void)::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

std::vector<std::string> top_level_keys(std::string_view json_text) {
  std::vector<std::string> keys;
  Json::parser_callback_t collect = [&keys](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return true;
  };
  // With exceptions off, malformed text returns a discarded value instead of throwing; keys
  // reported before the fault stay in the list.
  const Json ignored = Json::parse(json_text.begin(), json_text.end(), collect, /*allow_exceptions=*/false);
  (void)ignored;
  return keys;
}

}  // namespace mirvek::commands::testing
