#pragma once
// The one shared application state: the status, the device token, the outbound queue and the
// configuration, each behind its own lock. A thread holds at most one of them at a time, briefly,
// and never across Connector, file-folder or server traffic. Apart from them, the push's turn lets
// one push run at a time; it is held across the push's requests, and taken with no part held.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/api.h"
#include "agent/locked.h"
#include "agent/push.h"
#include "agent/queue.h"
#include "agent/status.h"
#include "agent/worker_wake.h"
#include "common/env.h"
#include "config/config.h"
#include "connector/client.h"
#include "connector/discovery.h"
#include "logs/log_state.h"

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

// The push's turn: an agent's pushes take turns, each holding it for the whole push, its requests
// included, so two pushes never take and send the same records, nor set aside at once. It also
// keeps what the pushes learn from one to the next (push.h). Taken while no part is held, never
// inside a part's section; the push then takes the parts one at a time, as any caller does.
class PushTurn {
 public:
  PushTurn() = default;
  PushTurn(const PushTurn&) = delete;
  PushTurn& operator=(const PushTurn&) = delete;

  // Waits for the turn, then runs `fn(PushMemory&)`.
  template <class F>
  decltype(auto) with(F&& fn) {
    detail::check_no_part_held();
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(memory_);
  }

  // Records set aside, as last known; read without waiting for the turn.
  std::size_t set_aside_count() const { return memory_.set_aside.count(); }

 private:
  std::mutex mutex_;  // first: a waiting push sleeps on a word at the start of the object
  PushMemory memory_;
};

// The agent's surroundings: the clocks, zone, data folder and pause the layers below take, plus
// how the server is reached and where the Connector search looks. The application builds one at
// start and shares it (std::shared_ptr) with the state, the commands and the application log: one
// object, so whatever a test puts in it reaches every reader. Tests build theirs.
struct AgentEnv : Env {
  explicit AgentEnv(Env base) : Env(std::move(base)) {}

  ApiOptions api;
  connector::ListingSource listings = connector::system_listings();
};

// The application's: the system's clocks, the process zone, the data folder, a sleeping pause,
// the default server options and this machine's listings.
AgentEnv system_agent_env();

enum class QueuedSource : std::uint8_t { unknown, connector, logs };

class AgentState {
 public:
  AgentState(config::Config config, std::optional<std::string> token, OutboundQueue queue,
             std::shared_ptr<const AgentEnv> env);
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  Locked<AgentStatus> status;
  Locked<std::optional<std::string>> token;
  QueuePart queue;
  Locked<config::Config> config;
  // What this process knows of the log folder between read cycles (locked on its own).
  logs::LogsState logs;
  // One push at a time.
  PushTurn push_turn;
  // Rung when the configuration changes, so that the sleeping worker follows it at once.
  WorkerWake wake;
  // Where the records that the latest read of this process queued came from: the source a push
  // names for what it sends. The status's source says what the last read cycle reached, which is
  // "none" while records read earlier still wait (a queue file that cannot be written, say).
  std::atomic<QueuedSource> queued_from{QueuedSource::unknown};

  const AgentEnv& env() const { return *env_; }

 private:
  std::shared_ptr<const AgentEnv> env_;  // never null
};

// Loads the configuration, the token and the queue from the data folder; never fails.
std::shared_ptr<AgentState> agent_state_new(std::shared_ptr<const AgentEnv> env);

// The agent's start, shared by the application and the command harness: the start line in the
// application log (naming the data folder), then agent_state_new.
std::shared_ptr<AgentState> agent_start(std::shared_ptr<const AgentEnv> env);

// Replaces the configuration and the token with fresh loads and wakes the worker; the status
// stays.
void reload_config_and_token(AgentState& state);

// A copy of the status with the queue's current length and whether a token is held.
AgentStatus agent_status_snapshot(AgentState& state);

void set_status_source_none(AgentState& state);

}  // namespace mirvek::agent
