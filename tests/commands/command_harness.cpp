// A headless driver of the nineteen commands, for end-to-end tests. It builds the shared state as
// the application's start-up does (data folder from PROGRAMDATA, configuration, token, queue),
// without the worker thread and without a window, then reads standard input line by line:
//
//   <command name>[ <arguments as JSON text>]        (no arguments: {})
//
// and prints exactly one line per input line: "OK <reply as compact JSON>" or
// "ERR <rejection as a JSON string>". Background commands run on their own thread, as the shell
// runs them on its pool, and are waited for. Exits 0 at the end of input.
//
// Like the application, it holds the data folder's lock while it runs; when another process holds
// it (or it cannot be taken) it says so on standard error, answers nothing and exits 3.
//
// Test-only environment: MIRVEK_TEST_SIMULATOR_PORT moves the simulator off 18092 and
// MIRVEK_TEST_CA_FILE names the certificate the server client trusts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include "agent/api.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "commands/dispatch.h"
#include "common/json.h"
#include "common/path_text.h"
#include "common/process.h"
#include "config/data_dir.h"
#include "config/data_lock.h"
#include "simulator/simulator.h"
#include "support/simulator_port_env.h"

namespace {

using mirvek::Result;
namespace cmd = mirvek::commands;

Result<std::string> run_line(const std::string& line, const cmd::Services& services) {
  const auto space = line.find(' ');
  const std::string name = line.substr(0, space);
  const std::string args = space == std::string::npos ? std::string("{}") : line.substr(space + 1);
  const cmd::CommandInfo* command = cmd::find_command(name);
  if (!command) return mirvek::fail(cmd::command_not_found_text(name));
  if (command->mode == cmd::RunMode::Inline) return cmd::run_command(*command, args, services);
  return std::async(std::launch::async, [&] { return cmd::run_command(*command, args, services); }).get();
}

}  // namespace

int main() {
  mirvek::ignore_write_signals();
  // The application log also goes to standard output; the replies get that stream to themselves
  // and everything else is sent to standard error.
  const int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  FILE* replies = reply_fd >= 0 ? ::fdopen(reply_fd, "w") : nullptr;
  if (!replies || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("command_harness: standard output");
    return 2;
  }

  // The application's own start: the data folder's lock, start line, shared state.
  const auto claim = mirvek::config::claim_data_folder(mirvek::config::data_dir());
  if (!claim || !claim->lock.held()) {
    const std::string why = claim ? "in use by another process" : claim.error();
    std::fprintf(stderr, "command_harness: data folder %s: %s\n",
                 mirvek::path_text(mirvek::config::data_dir()).c_str(), why.c_str());
    return 3;
  }
  auto env = std::make_shared<mirvek::agent::AgentEnv>(mirvek::agent::system_agent_env());
  if (const char* ca = std::getenv("MIRVEK_TEST_CA_FILE"); ca && *ca) env->api.ca_file = ca;
  mirvek::applog::bind_log(env);
  cmd::Services services;
  services.env = env;
  services.simulator = std::make_shared<mirvek::simulator::Simulator>(env->wall, env->zone);
  if (const auto port = mirvek::testing::simulator_port_from_env()) services.simulator_port = *port;
  services.state = mirvek::agent::agent_start(env);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const Result<std::string> reply = run_line(line, services);
    if (reply) {
      std::fprintf(replies, "OK %s\n", reply->c_str());
    } else {
      std::fprintf(replies, "ERR %s\n", mirvek::dump_compact(mirvek::Json(reply.error())).c_str());
    }
    std::fflush(replies);
  }
  return 0;
}
