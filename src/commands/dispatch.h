#pragma once
// The one door between the web UI's bridge and the back end. No Qt here: the shell maps its
// bridge calls onto these functions and runs background commands on its own pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "simulator/simulator.h"

namespace mirvek::agent {
class AgentState;
struct AgentEnv;
}  // namespace mirvek::agent
namespace mirvek::platform {
class Autostart;
}

namespace mirvek::commands {

enum class RunMode { Inline, Background };

struct CommandInfo {
  std::string_view name;
  RunMode mode;
  // The command writes into the data folder, or reads and sends for the worker: the shell refuses
  // it while this process does not hold a usable data folder, so two writers never meet.
  bool needs_data_folder = false;
};

// The command named exactly (byte for byte, case-sensitive); nullptr when the table has no such command.
const CommandInfo* find_command(std::string_view name);

// The native folder picker; the shell supplies the real dialog, tests a fake.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Blocks until the operator chooses (the folder) or cancels (nothing).
  virtual std::optional<std::string> pick_folder() = 0;
};

// What the application supplies to commands besides their JSON arguments.
struct Services {
  std::shared_ptr<agent::AgentState> state;  // null until setup has registered it
  FolderPicker* picker = nullptr;            // null: pick_folder answers null
  // The start-at-login entry; null: this program's entry in the folders the environment names.
  const platform::Autostart* autostart = nullptr;
  // The surroundings, the very object the state is built with (commands read them here, also
  // before the state exists: the Connector search and test, the preview, the destination check).
  // Never null when a command runs.
  std::shared_ptr<const agent::AgentEnv> env;
  // The built-in simulator, made with the wall clock and zone of `env`, and the port it listens
  // on. The application has one for its whole run (once bound, its listener lives for the rest of
  // the process). Never null when a simulator command or get_config runs.
  std::shared_ptr<simulator::Simulator> simulator;
  std::uint16_t simulator_port = simulator::kSimulatorPort;
};

// Every command, in the order of the command table.
std::span<const CommandInfo> all_commands();

// The bridge's own rejections (the page never shows them).
std::string command_not_found_text(std::string_view name);
std::string state_not_registered_text(std::string_view name);

// Runs one command to completion on the calling thread: decodes `args_json` (a JSON object; any
// other text has no keys), does the work and gives the reply as compact JSON text, or the
// rejection text. The caller runs Inline commands on the UI thread and Background ones on a pool.
Result<std::string> run_command(const CommandInfo& command, std::string_view args_json,
                                const Services& services);

}  // namespace mirvek::commands
