#pragma once
// The one shared application state: the status, the device token, the outbound queue and the
// configuration, each behind its own lock. A thread holds at most one of them at a time, briefly,
// and never across Connector, file-folder or server traffic.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/api.h"
#include "agent/locked.h"
#include "agent/queue.h"
#include "agent/status.h"
#include "common/time.h"
#include "config/config.h"
#include "connector/client.h"

namespace mirvek::agent {

// The queue part: like Locked, plus its length, readable at any moment without waiting for a
// section that may be rewriting the file.
class QueuePart {
 public:
  explicit QueuePart(OutboundQueue queue) : queue_(std::move(queue)) {}
  QueuePart(const QueuePart&) = delete;
  QueuePart& operator=(const QueuePart&) = delete;

  template <class F>
  decltype(auto) with(F&& fn) {
    detail::PartSection section;
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(queue_);
  }
  std::size_t length() const { return queue_.published_length(); }

 private:
  std::mutex mutex_;
  OutboundQueue queue_;
};

// What the state's activities take from outside; tests replace them.
struct AgentEnv {
  const Clock* clock = nullptr;      // wall clock (UTC); null: the system clock
  std::optional<ApiOptions> api;     // null: default_api_options() at each call
  connector::Pause connector_pause;  // pauses between Connector attempts; empty: sleep

  const Clock& wall_clock() const { return clock != nullptr ? *clock : system_clock(); }
  ApiOptions api_options() const { return api ? *api : default_api_options(); }
};

class AgentState {
 public:
  AgentState(config::Config config, std::optional<std::string> token, OutboundQueue queue, AgentEnv env = {});
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  Locked<AgentStatus> status;
  Locked<std::optional<std::string>> token;
  QueuePart queue;
  Locked<config::Config> config;

  const AgentEnv& env() const { return env_; }

 private:
  AgentEnv env_;
};

// Loads the configuration, the token and the queue from the data folder; never fails.
std::shared_ptr<AgentState> agent_state_new(AgentEnv env = {});

// The agent's start, shared by the application and the command harness: the start line in the
// application log (naming the data folder), then agent_state_new.
std::shared_ptr<AgentState> agent_start();

// Replaces the configuration and the token with fresh loads; the status stays.
void reload_config_and_token(AgentState& state);

// A copy of the status with the queue's current length and whether a token is held.
AgentStatus agent_status_snapshot(AgentState& state);

void set_status_source_none(AgentState& state);

}  // namespace mirvek::agent
