#include "commands/dispatch.h"

#include <fmt/format.h>

#include <array>
#include <exception>

#include "commands/handlers.h"

namespace mirvek::commands {

namespace {

// Whether a command runs on the shared state: one that does is refused until setup registered it.
enum class StateUse { None, Needed };

struct Entry {
  CommandInfo info;
  StateUse state;
  handlers::Handler handler;
  // What a failed run is reported under: the background commands' own prefixes.
  std::string_view failure_prefix;
};

constexpr RunMode kInline = RunMode::Inline;
constexpr RunMode kBackground = RunMode::Background;
constexpr bool kNeedsFolder = true;  // refused while the data folder is unusable
constexpr bool kAnyFolder = false;
constexpr StateUse kNeedsState = StateUse::Needed;
constexpr StateUse kNoState = StateUse::None;

// One row per command: name, run mode, data folder, shared state, handler, failure prefix.
// clang-format off
const auto kTable = std::to_array<Entry>({
    {{"get_config", kInline, kAnyFolder}, kNeedsState, &handlers::get_config, "get_config"},
    {{"get_status", kInline, kAnyFolder}, kNeedsState, &handlers::get_status, "get_status"},
    {{"save_config", kInline, kNeedsFolder}, kNeedsState, &handlers::save_config, "save_config"},
    {{"import_config", kInline, kNeedsFolder}, kNeedsState, &handlers::import_config, "import_config"},
    {{"set_token", kInline, kNeedsFolder}, kNeedsState, &handlers::set_token, "set_token"},
    {{"clear_token", kInline, kNeedsFolder}, kNeedsState, &handlers::clear_token, "clear_token"},
    {{"open_path", kInline, kAnyFolder}, kNoState, &handlers::open_path, "open_path"},
    {{"pick_folder", kInline, kAnyFolder}, kNoState, &handlers::pick_folder, "pick_folder"},
    {{"set_autostart", kInline, kAnyFolder}, kNoState, &handlers::set_autostart, "set_autostart"},
    {{"autostart_enabled", kInline, kAnyFolder}, kNoState, &handlers::autostart_enabled, "autostart_enabled"},
    {{"start_simulator", kInline, kAnyFolder}, kNoState, &handlers::start_simulator, "start_simulator"},
    {{"stop_simulator", kInline, kAnyFolder}, kNoState, &handlers::stop_simulator, "stop_simulator"},
    {{"sync_now", kBackground, kNeedsFolder}, kNeedsState, &handlers::sync_now, "sync"},
    {{"discover_connector", kBackground, kAnyFolder}, kNoState, &handlers::discover_connector, "discover"},
    {{"test_connector", kBackground, kAnyFolder}, kNoState, &handlers::test_connector, "test"},
    {{"preview_logs", kBackground, kAnyFolder}, kNoState, &handlers::preview_logs, "preview"},
    {{"test_destination", kBackground, kAnyFolder}, kNoState, &handlers::test_destination, "verify"},
    {{"verify_saved", kBackground, kAnyFolder}, kNeedsState, &handlers::verify_saved, "verify"},
    {{"export_diagnostics", kBackground, kNeedsFolder}, kNeedsState, &handlers::export_diagnostics, "diagnostics"},
});
// clang-format on

const std::array<CommandInfo, kTable.size()> kInfos = [] {
  std::array<CommandInfo, kTable.size()> infos{};
  for (std::size_t i = 0; i < kTable.size(); ++i) infos[i] = kTable[i].info;
  return infos;
}();

const Entry* entry_for(const CommandInfo& command) {
  for (const auto& e : kTable) {
    if (e.info.name == command.name) return &e;
  }
  return nullptr;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  for (const auto& info : kInfos) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

std::span<const CommandInfo> all_commands() { return kInfos; }

std::string command_not_found_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

std::string state_not_registered_text(std::string_view name) {
  return fmt::format("state not registered for command {}", name);
}

Result<std::string> run_command(const CommandInfo& command, std::string_view args_json,
                                const Services& services) {
  const Entry* entry = entry_for(command);
  if (!entry) return fail(command_not_found_text(command.name));
  if (entry->state == StateUse::Needed && !services.state)
    return fail(state_not_registered_text(command.name));
  // Nothing thrown inside a command may reach the caller's thread: a run that ends abnormally is
  // answered like a failed task, under the command's own prefix.
  try {
    const CommandArgs args = CommandArgs::parse(args_json);
    return entry->handler(command.name, args, services);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", entry->failure_prefix, e.what()));
  } catch (...) {
    return fail(fmt::format("{}: task failed", entry->failure_prefix));
  }
}

}  // namespace mirvek::commands
