/*
 * Tests for the agent's shared state. They check how a status serializes to JSON, and that Locked
 * aborts when a second section is taken inside a first. They check that status snapshots fill
 * queue length and token readiness from the live parts, and that configuration, token and queue
 * load from the data folder and reload later. Most tests build the state through AgentFixture's
 * make_state and read it back through status().
 */
#include "agent/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent_fixture.h"
#include "config/token_store.h"
#include "support/queue_records.h"

namespace mirvek::agent {
namespace {

using namespace std::chrono_literals;

// The compact form keeps a fixed key order and writes every unset optional as null. The value
// form, dumped compactly, comes out with its keys in alphabetical order, as the second expected
// string shows.
TEST(AgentStatusJson, FreshStatusHasAllKeysInBothOrders) {
  AgentStatus s;
  EXPECT_EQ(serialize_agent_status_compact(s),
            R"({"source":"none","connected":false,"lastReadAt":null,"lastReadError":null,"lastPushAt":null,)"
            R"("lastPushError":null,"lastSnapshot":null,"lastSnapshotAt":null,"lastEvents":0,"queueLen":0,)"
            R"("cycles":0,"deviceName":null,"tokenReady":false,"lastSetAside":null,"setAsideLen":0})");
  // The amounts are in cents, and 95000 plus 30000 gives the 125000 total. Nested, the snapshot
  // keeps takenAt first in the compact form but is sorted in the value form.
  s.lastSnapshot = SnapshotSummary{"2024-05-03T10:00:00+00:00", 95000, 30000, 125000};
  s.lastReadError = "Il Connector non ha risposto ai totali";
  const std::string compact = serialize_agent_status_compact(s);
  EXPECT_NE(compact.find(R"("lastSnapshot":{"takenAt":"2024-05-03T10:00:00+00:00","recyclerCents":95000,)"
                         R"("stackerCents":30000,"totalCents":125000})"),
            std::string::npos)
      << compact;
  EXPECT_EQ(
      dump_compact(serialize_agent_status_value(s)),
      R"({"connected":false,"cycles":0,"deviceName":null,"lastEvents":0,"lastPushAt":null,)"
      R"("lastPushError":null,"lastReadAt":null,"lastReadError":"Il Connector non ha risposto ai totali",)"
      R"("lastSetAside":null,)"
      R"("lastSnapshot":{"recyclerCents":95000,"stackerCents":30000,"takenAt":"2024-05-03T10:00:00+00:00",)"
      R"("totalCents":125000},"lastSnapshotAt":null,"queueLen":0,"setAsideLen":0,"source":"none",)"
      R"("tokenReady":false})");
}

TEST(LockedPart, SecondPartInsideASectionStopsTheProcess) {
  Locked<int> a{1};
  Locked<int> b{2};
  // b.copy() locks b while a's section is still held, which must abort the process with the quoted
  // message.
  EXPECT_DEATH(a.with([&](int&) { return b.copy(); }), "a second part was locked");
  // One after the other is fine.
  EXPECT_EQ(a.copy() + b.copy(), 3);
}

class StateTest : public testing::AgentFixture {};

TEST_F(StateTest, SnapshotFillsQueueLengthAndTokenWithoutStoringThem) {
  make_state(base_config());
  EXPECT_FALSE(status().tokenReady);
  state->token.replace(std::string("abc"));
  state->queue.with([](OutboundQueue& q) {
    push_records(q, {QueueRecord{"a", "event", nullptr}, QueueRecord{"b", "event", nullptr}});
  });
  const AgentStatus s = status();
  EXPECT_TRUE(s.tokenReady);
  EXPECT_EQ(s.queueLen, 2u);
  EXPECT_FALSE(s.deviceName);
  // The stored status still holds zero and false. The snapshot computes both fields from the queue
  // and the token without writing them back.
  const AgentStatus stored = state->status.copy();
  EXPECT_EQ(stored.queueLen, 0u);
  EXPECT_FALSE(stored.tokenReady);
  state->token.replace(std::nullopt);
  EXPECT_FALSE(status().tokenReady);
}

TEST_F(StateTest, QueueLengthIsReadableWhileTheQueueSectionIsBusy) {
  make_state(base_config());
  state->queue.with([](OutboundQueue& q) { push_record(q, QueueRecord{"a", "event", nullptr}); });
  std::promise<void> entered;
  std::promise<void> release;
  std::thread writer([&] {
    state->queue.with([&](OutboundQueue& q) {
      push_record(q, QueueRecord{"b", "event", nullptr});
      entered.set_value();
      release.get_future().wait();  // stands for a long rewrite of a large file
    });
  });
  entered.get_future().wait();
  // status() runs on its own thread, so a blocked call shows up as a timeout instead of hanging
  // the test.
  auto snapshot = std::async(std::launch::async, [&] { return status(); });
  const bool answered = snapshot.wait_for(2s) == std::future_status::ready;
  // The writer is released before the assertion so it can finish and be joined. Leaving through a
  // failed ASSERT with a joinable std::thread would end the process.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the status waited for the queue section";
  // The count of two includes b, which was pushed inside the section that was still held when the
  // snapshot answered.
  EXPECT_EQ(snapshot.get().queueLen, 2u);
}

TEST_F(StateTest, NewStateLoadsConfigTokenAndQueueFromTheDataFolder) {
  const std::filesystem::path folder = surroundings.env().data_folder;
  config::Config c;
  c.destination.deviceName = "CASSA-2";
  ASSERT_TRUE(config::write_config_file(c, folder));
  {
    // The first state lives in its own scope, so it is gone before the second one loads the queue
    // record it left in the folder.
    auto first = agent_state_new(std::make_shared<AgentEnv>(surroundings.env()));
    EXPECT_FALSE(agent_status_snapshot(*first).tokenReady);
    first->queue.with([](OutboundQueue& q) { push_record(q, QueueRecord{"a", "event", nullptr}); });
  }
  // The token is saved while XDG_DATA_HOME points at the fixture's home directory.
  mirvek::testing::ScopedEnv user_data{"XDG_DATA_HOME", home().string()};
  ASSERT_TRUE(config::save_token("tok-1234567890abcdef", folder));
  auto state2 = agent_state_new(std::make_shared<AgentEnv>(surroundings.env()));
  const AgentStatus s = agent_status_snapshot(*state2);
  EXPECT_TRUE(s.tokenReady);
  EXPECT_EQ(s.queueLen, 1u);
  EXPECT_EQ(s.source, "none");
  EXPECT_FALSE(s.deviceName) << "never taken from the configuration";
  EXPECT_EQ(state2->config.copy().destination.deviceName, "CASSA-2");

  // Reloading picks up a changed configuration and a removed token; the status stays.
  state2->status.with([](AgentStatus& st) { st.lastPushError = "HTTP 500"; });
  c.destination.deviceName = "CASSA-3";
  ASSERT_TRUE(config::write_config_file(c, folder));
  ASSERT_TRUE(config::delete_token_file(folder));
  // Reloading replaces only the configuration and the token, so the lastPushError set above
  // survives it.
  reload_config_and_token(*state2);
  EXPECT_EQ(state2->config.copy().destination.deviceName, "CASSA-3");
  EXPECT_FALSE(agent_status_snapshot(*state2).tokenReady);
  EXPECT_EQ(agent_status_snapshot(*state2).lastPushError, "HTTP 500");
}

}  // namespace
}  // namespace mirvek::agent
