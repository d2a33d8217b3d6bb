#pragma once
// A state on a fresh data folder with an injected clock, a Connector stand-in and helpers to read
// what the state holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/state.h"
#include "applog/applog.h"
#include "config/data_dir.h"
#include "support/data_folder.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/manual_clock.h"
#include "support/queue_records.h"
#include "support/test_env.h"
#include "support/test_support.h"

namespace mirvek::agent::testing {

// 2024-05-03T10:00:00Z
inline constexpr Instant kNow{1714730400, 0};

class AgentFixture : public mirvek::testing::DataFolderTest {
 protected:
  // The state's surroundings: UTC, the wall clock at kNow, a steady clock and pauses that return
  // at once unless a test says otherwise.
  mirvek::testing::TestEnv surroundings{config::data_dir(), kNow};
  ManualClock& clock = surroundings.wall;
  ManualClock& monotonic = surroundings.steady;
  applog::LogCapture capture;
  // Answers the commands set with connector.reply(); any other connection is closed without a byte.
  mirvek::testing::CommandPeer connector;
  std::shared_ptr<AgentState> state;

  // A configuration that reaches the stand-in quickly: one attempt. The stand-in answers at once or
  // closes at once, so no test waits out a time-out; they are long so that a loaded machine, slow
  // to schedule the stand-in's thread, does not turn an answer into a failed read.
  config::Config base_config() {
    config::Config c;
    auto& k = c.source.connector;
    k.host = "127.0.0.1";
    k.port = connector.port();
    k.maxAttempts = 1;
    k.backoffMs = 50;
    k.connectTimeoutMs = 10'000;
    k.responseTimeoutMs = 10'000;
    k.readStatus = false;
    k.readClosure = false;
    c.source.logs.folder = (dir / "logs").string();
    return c;
  }

  void make_state(const config::Config& c, std::optional<std::string> token = std::nullopt,
                  std::optional<ApiOptions> api = std::nullopt) {
    auto env = std::make_shared<AgentEnv>(surroundings.env());
    if (api) env->api = std::move(*api);
    state = std::make_shared<AgentState>(
        c, std::move(token), OutboundQueue::load(config::data_dir() / kQueueFileName), std::move(env));
  }

  std::vector<QueueRecord> queued() {
    return state->queue.with([](const OutboundQueue& q) { return peek_records(q, q.length()); });
  }
  void clear_queue() {
    std::vector<std::string> ids;
    for (const auto& r : queued()) ids.push_back(r.id);
    state->queue.with([&](OutboundQueue& q) { q.remove_ids(ids); });
  }
  AgentStatus status() { return agent_status_snapshot(*state); }

  // Log lines written since the fixture started, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      const auto close = l.find("] ");
      out.push_back(close == std::string::npos ? l : l.substr(close + 2));
    }
    return out;
  }
};

}  // namespace mirvek::agent::testing
