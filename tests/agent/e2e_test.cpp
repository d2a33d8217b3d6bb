// The agent end to end without a window: the built-in simulator as the Connector, a local server
// as the API, and the worker loop on an injected clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/state.h"
#include "agent/worker.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "config/token_store.h"
#include "simulator/simulator.h"
#include "support/manual_clock.h"
#include "support/test_api_server.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;

TEST(EndToEnd, SimulatorReadingsReachTheServerInOneIngestAndTheQueueEmpties) {
  mirvek::testing::TempDir dir;
  // Both data-folder variables point into the temporary folder, so the config, token and queue
  // files written below stay there and vanish with it.
  mirvek::testing::ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  mirvek::testing::ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").string()};

  simulator::Simulator sim(system_clock(), LocalZone::current());
  // Port 0 lets the system pick a free port, which bound_port() reads back for the config.
  ASSERT_TRUE(sim.start(0));
  mirvek::testing::TestApiServer server;
  server.on_post(mirvek::testing::answer_all_taken);

  config::Config c;
  c.configured = true;
  c.source.connector.port = *sim.bound_port();
  c.destination.apiUrl = server.base_url();
  ASSERT_TRUE(config::write_config_file(c, config::data_dir()));
  ASSERT_TRUE(config::save_token("tok-e2e-1234567890", config::data_dir()));
  // The agent's steady clock is moved only by the pause callback and the wait lambda below, so
  // time passes only when the loop waits.
  ManualClock monotonic{Instant{500, 0}};
  auto state = agent_state_new(std::make_shared<AgentEnv>(
      Env{system_clock(), monotonic, LocalZone::current(), config::data_dir(),
          [&](std::chrono::milliseconds ms) { monotonic.advance_millis(ms.count()); }}));

  // One pass reads and pushes; its wait moves the clock on to the next read.
  int passes = 0;
  // The keep-going check returns true once (0 < 1) and then false (1 < 1), so the loop runs
  // exactly one pass.
  run_worker_loop(
      state, [&] { return passes++ < 1; },
      [&](std::uint64_t, std::chrono::nanoseconds timeout) {
        // Each wait moves the clock by its full timeout instead of sleeping, so the next read
        // falls due at once.
        monotonic.advance_millis(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      });

  const auto seen = server.requests();
  // One request means the snapshot and all three events went out together in a single ingest.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/agent/cashlogy/ingest");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-e2e-1234567890");
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["source"], "connector");
  ASSERT_EQ(body["snapshots"].size(), 1u);
  EXPECT_EQ(body["snapshots"][0]["totalCents"], 125000);
  // The recycler's 95000 and the stacker's 30000 add up to the 125000 total.
  EXPECT_EQ(body["snapshots"][0]["recyclerCents"], 95000);
  EXPECT_EQ(body["snapshots"][0]["stackerCents"], 30000);
  ASSERT_EQ(body["events"].size(), 3u);
  struct Want {
    std::string kind;
    std::int64_t amount;
  };
  const std::vector<Want> want = {{"DEPOSIT", 12000}, {"DISPENSE_CHANGE", 3550}, {"STACKER", 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(body["events"][i]["kind"], want[i].kind) << i;
    EXPECT_EQ(body["events"][i]["amountCents"], want[i].amount) << i;
  }
  const fs::path queue_file = config::data_dir() / "queue.jsonl";
  ASSERT_TRUE(fs::exists(queue_file));
  // The queue file exists but is empty: the records were written to it and then removed once the
  // server took them.
  EXPECT_EQ(fs::file_size(queue_file), 0u);
  const AgentStatus s = agent_status_snapshot(*state);
  EXPECT_EQ(s.source, "connector");
  // Four, where the body carries one snapshot and three events.
  EXPECT_EQ(s.lastEvents, 4u);
  EXPECT_FALSE(s.lastPushError);
  EXPECT_EQ(s.queueLen, 0u);
}

}  // namespace
}  // namespace mirvek::agent
