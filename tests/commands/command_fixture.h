#pragma once
// What the command tests share: a fresh data folder and user folders per test, the shared state
// built as start-up builds it, a runner through the real dispatcher, and raw loopback exchanges.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "commands/dispatch.h"
#include "common/result.h"
#include "support/test_support.h"

namespace mirvek::commands::testing {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest();
  ~CommandTest() override;

  // The data folder of this test (PROGRAMDATA/Mirvek/Trevalcor).
  std::filesystem::path data_dir() const;
  // Builds the shared state afresh from the files and `env`, as start-up does.
  void restart_state();
  // Runs one command by name through the dispatcher; the name must be one of the nineteen.
  Result<std::string> run(std::string_view name, std::string_view args = "{}");

  mirvek::testing::TempDir tmp;
  // The application's surroundings as start-up builds them, in this test's folders: the one
  // object the state, `services` and the application log share, so a change reaches them all.
  std::shared_ptr<agent::AgentEnv> env;
  Services services;

 private:
  std::vector<std::unique_ptr<mirvek::testing::ScopedEnv>> env_;
};

// Connects to 127.0.0.1:port, sends `send` and reads until the peer closes: the bytes received,
// or nothing when the connection is refused.
std::optional<std::string> exchange_raw(std::uint16_t port, std::string_view send);

// The object keys of a JSON text in the order they are written, at the top level only.
std::vector<std::string> top_level_keys(std::string_view json_text);

}  // namespace mirvek::commands::testing
