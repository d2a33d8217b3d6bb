// The Connector search run by the agent itself. This program's name holds "cashlogy", as the
// agent's does, and it runs the simulator on a real listening socket: neither this process nor
// the simulator's port may be taken for the Connector.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "command_fixture.h"
#include "common/json_read.h"
#include "common/text.h"
#include "connector/discovery.h"
#include "platform/process_listing.h"
#include "simulator/simulator.h"

namespace {

using mirvek::Json;

class SelfDiscovery : public mirvek::commands::testing::CommandTest {};

TEST_F(SelfDiscovery, TheAgentAndItsSimulatorAreNotTheConnector) {
  const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ASSERT_TRUE(mirvek::connector::is_connector_process(own_name))
      << own_name << ": the search would not meet it";
  const std::uint32_t self = mirvek::platform::own_process_id();

  mirvek::simulator::Simulator sim(mirvek::system_clock(), mirvek::LocalZone::current());
  ASSERT_TRUE(sim.start(0));
  const std::uint16_t port = *sim.bound_port();

  auto r = run("discover_connector");
  ASSERT_TRUE(r) << r.error();
  const Json found = Json::parse(*r);
  const auto pids = found["pids"].get<std::vector<std::uint32_t>>();
  const auto ports = found["ports"].get<std::vector<std::uint16_t>>();
  EXPECT_EQ(std::count(pids.begin(), pids.end(), self), 0) << *r;
  EXPECT_EQ(std::count(ports.begin(), ports.end(), port), 0) << *r;
  EXPECT_NE(found["chosenPort"], Json(port)) << *r;

  // Other programs of this machine may match the name keys (a Connector, other tests' helpers);
  // when none does, the search says that no Connector process runs.
  bool others = false;
  if (auto listing = mirvek::platform::process_listing_text()) {
    for (const auto& entry : mirvek::connector::parse_process_listing(*listing)) {
      others = others || (entry.pid != self && mirvek::connector::is_connector_process(entry.name));
    }
  }
  if (!others) {
    EXPECT_TRUE(found["process"].is_null()) << *r;
    ASSERT_FALSE(found["notes"].empty()) << *r;
    EXPECT_EQ(found["notes"][0], "Nessun processo CashlogyConnector in esecuzione");
  }
  sim.stop();
}

}  // namespace
