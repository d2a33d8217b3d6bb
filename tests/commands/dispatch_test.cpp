// The dispatch table: exact names, run modes, which commands need the data folder, and the
// rejections the bridge itself gives.
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/state.h"
#include "command_fixture.h"

namespace cmd = mirvek::commands;

// Checks the table from both sides. Each entry is found by its own name at its own address, and
// each of the seven background names and twelve inline names is present. Then any name that
// differs by case, length, surrounding whitespace, separator or an embedded NUL is not found, so
// lookup compares the whole string_view exactly.
TEST(FindCommand, MatchesTheNineteenNamesExactly) {
  const std::set<std::string_view> background{"sync_now",          "discover_connector", "test_connector",
                                              "preview_logs",      "test_destination",   "verify_saved",
                                              "export_diagnostics"};
  const std::vector<std::string_view> inline_names{
      "get_config", "get_status",  "save_config",   "import_config",     "set_token",       "clear_token",
      "open_path",  "pick_folder", "set_autostart", "autostart_enabled", "start_simulator", "stop_simulator"};
  ASSERT_EQ(cmd::all_commands().size(), 19u);
  std::set<std::string_view> seen;
  for (const auto& info : cmd::all_commands()) {
    seen.insert(info.name);
    const cmd::CommandInfo* found = cmd::find_command(info.name);
    // Comparing against &info proves find_command returns a pointer into the very table
    // all_commands exposes. An earlier entry with the same name would be returned instead and fail
    // here.
    ASSERT_EQ(found, &info) << info.name;
    // A command runs in the background exactly when it is in the background set; every other entry
    // must be Inline.
    EXPECT_EQ(found->mode, background.count(info.name) ? cmd::RunMode::Background : cmd::RunMode::Inline)
        << info.name;
  }
  for (auto n : inline_names) EXPECT_TRUE(seen.count(n)) << n;
  for (auto n : background) EXPECT_TRUE(seen.count(n)) << n;

  for (std::string_view near_miss : std::initializer_list<std::string_view>{
           "Get_config", "GET_STATUS", "get_confi", "get_configs", "get_config ", " get_config", "get-config",
           "getConfig", "", "sync_now\n", std::string_view("get_status\0", 11)}) {
    EXPECT_EQ(cmd::find_command(near_miss), nullptr) << near_miss;
  }
}

// The shell refuses these while the data folder is unusable: they write there, or read and send
// for the worker. Every other command runs without the folder.
TEST(FindCommand, TheSixThatWriteOrSendNeedAUsableDataFolder) {
  const std::set<std::string_view> need{"save_config", "import_config", "set_token",
                                        "clear_token", "sync_now",      "export_diagnostics"};
  std::set<std::string_view> seen;
  for (const auto& info : cmd::all_commands()) {
    // Checks both directions for each entry: the flag is set for the six names and clear for all
    // the rest. The set comparison below then catches a listed name that is missing from the
    // table.
    EXPECT_EQ(info.needs_data_folder, need.count(info.name) == 1) << info.name;
    if (info.needs_data_folder) seen.insert(info.name);
  }
  EXPECT_EQ(seen, need);
}

// With a default Services and no state registered, each of the nine commands that use agent state
// must fail. The error text must be exactly what state_not_registered_text gives for its name.
TEST(RunCommand, StateCommandsWithoutRegisteredStateAreRejected) {
  const cmd::Services none;
  for (std::string_view name : {"get_config", "get_status", "save_config", "import_config", "set_token",
                                "clear_token", "sync_now", "verify_saved", "export_diagnostics"}) {
    // Dereferencing without a null check relies on every one of these names being in the table,
    // which the first test establishes.
    auto r = cmd::run_command(*cmd::find_command(name), "{}", none);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), cmd::state_not_registered_text(name));
  }
  // A command that needs no state runs.
  EXPECT_EQ(cmd::run_command(*cmd::find_command("pick_folder"), "{}", none).value(), "null");
}

using Dispatch = mirvek::commands::testing::CommandTest;

TEST_F(Dispatch, ExtraKeysAreIgnoredAndNonObjectArgumentsHaveNoKeys) {
  // Unknown keys are ignored, even nested ones. Text that is not JSON at all is treated like an
  // argument object with no keys, which get_status accepts.
  EXPECT_TRUE(run("get_status", R"({"state":1,"app":{"x":2}})"));
  EXPECT_TRUE(run("get_status", "not json at all"));
  // Without keys a required argument is missing.
  auto r = run("set_autostart", "[true]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid argument `enabled` for command `set_autostart`: missing required key");
}

namespace {

// A picker whose dialog always throws, to show that an exception from inline work becomes an error
// result.
struct ThrowingPicker final : cmd::FolderPicker {
  std::optional<std::string> pick_folder() override { throw std::runtime_error("dialog gone"); }
};

// A clock that fails every reading: whatever reads the time inside a command's work ends abnormally.
struct BrokenClock final : mirvek::Clock {
  mirvek::Instant now() const override { throw std::runtime_error("clock unavailable"); }
};

}  // namespace

TEST_F(Dispatch, WorkThatEndsAbnormallyIsAnsweredUnderTheCommandsPrefix) {
  ThrowingPicker picker;
  services.picker = &picker;
  // The exception text comes back after the command name and a colon.
  EXPECT_EQ(run("pick_folder").error(), "pick_folder: dialog gone");

  BrokenClock clock;
  // The environment is the fixture's except for the clock. The state is rebuilt on it so that
  // export_diagnostics reads the broken clock.
  auto broken = std::make_shared<mirvek::agent::AgentEnv>(
      mirvek::Env{clock, env->steady, env->zone, env->data_folder, env->pause});
  services.env = broken;
  services.state = mirvek::agent::agent_state_new(broken);
  auto r = run("export_diagnostics");
  ASSERT_FALSE(r);
  // The prefix here is "diagnostics", not the full command name, so the prefix is not always the
  // name the command was called by.
  EXPECT_EQ(r.error(), "diagnostics: clock unavailable");
}
