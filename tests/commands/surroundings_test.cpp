// One set of surroundings reaches every reader: a data folder, clock and zone put into them
// decide where the application log, the commands and the simulator write, and which time they
// write, with nothing taken from the process (PROGRAMDATA, the system clock, TZ).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/state.h"
#include "applog/applog.h"
#include "command_fixture.h"
#include "common/json_read.h"
#include "common/local_zone.h"
#include "common/path_text.h"
#include "common/time.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "simulator/simulator.h"
#include "support/loopback_peer.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using mirvek::Instant;
using mirvek::Json;
using mirvek::LocalDateTime;
using mirvek::testing::read_file;

class Surroundings : public mirvek::commands::testing::CommandTest {};

TEST_F(Surroundings, AnInjectedFolderClockAndZoneReachTheLogTheCommandsAndTheSimulator) {
  // Tokyo keeps +09:00 all year; 2026-03-05T06:04:09Z is 15:04:09 there, and 07:04:09 in Rome
  // or 06:04:09 in UTC, whichever the process zone is.
  const auto tokyo = mirvek::LocalZone::named("Asia/Tokyo");
  ASSERT_NE(tokyo, nullptr);
  mirvek::ManualClock wall(mirvek::utc_instant(LocalDateTime{2026, 3, 5, 6, 4, 9, 0}));
  const fs::path folder = tmp.path() / "injected" / "data";
  auto injected = std::make_shared<mirvek::agent::AgentEnv>(
      mirvek::Env{wall, env->steady, *tokyo, folder, [](std::chrono::milliseconds) {}});

  // The start as the application makes it: the log bound first, then the state.
  mirvek::applog::bind_log(injected);
  services.env = injected;
  // The simulator as the application makes it: with the surroundings' wall clock and zone.
  services.simulator = std::make_shared<mirvek::simulator::Simulator>(injected->wall, injected->zone);
  services.simulator_port = mirvek::testing::free_port();
  services.state = mirvek::agent::agent_start(injected);

  // The application log: in the injected folder, at the injected time in the injected zone.
  const std::string log = read_file(folder / "agent.log");
  EXPECT_TRUE(log.starts_with("[2026-03-05 15:04:09] INFO avvio ")) << log;
  EXPECT_NE(log.find(mirvek::path_text(folder)), std::string::npos) << log;

  // The commands: what they report and write is in the injected folder.
  const Json config = Json::parse(run("get_config").value());
  EXPECT_EQ(config["dataDir"], mirvek::path_text(folder));
  mirvek::config::Config c;
  c.destination.deviceName = "CASSA-TOKYO";
  ASSERT_TRUE(run("save_config", R"({"config":)" + mirvek::config::serialize_config_compact(c) + "}"));
  ASSERT_TRUE(run("set_token", R"({"token":"tokyo-token-0123456789"})"));
  EXPECT_NE(read_file(folder / "config.json").find("CASSA-TOKYO"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "token.dat"));
  wall.advance_millis(60'000);
  auto exported = run("export_diagnostics");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(fs::path(Json::parse(*exported).get<std::string>()), folder / "diagnostics-20260305-150509.json");

  // The simulator: its movements carry the injected wall time in the injected zone.
  ASSERT_EQ(run("start_simulator").value(), std::to_string(services.simulator_port));
  EXPECT_EQ(Json::parse(run("get_config").value())["simulatorRunning"], true);
  wall.advance_millis(3'600'000);
  const auto movements = mirvek::commands::testing::exchange_raw(services.simulator_port, "#E#1#");
  ASSERT_TRUE(movements);
  EXPECT_TRUE(movements->starts_with("2026-03-05 16:05:09;DEPOSIT;120,00\r\n")) << *movements;
  EXPECT_EQ(run("stop_simulator").value(), "null");
  EXPECT_EQ(Json::parse(run("get_config").value())["simulatorRunning"], false);

  // Nothing went where the process would have put it.
  EXPECT_FALSE(fs::exists(data_dir() / "agent.log"));
  EXPECT_FALSE(fs::exists(data_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(data_dir() / "token.dat"));
}

}  // namespace
