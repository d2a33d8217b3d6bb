#pragma once
// Words the agent coins:
//   part: a piece of the shared state behind its own lock (status, token, queue, configuration).
//   turn: the push's turn (PushTurn), held by one push at a time for the whole push, requests included.
//
// The one shared application state (AgentState): its parts, the push's turn, what the process knows
// of the log folder, the worker's wake and the agent's surroundings. agent_state_new loads it from
// the data folder and never fails. Requires: a thread holds at most one part at a time and takes
// the turn only with no part held (both checked: a breach stops the process, see locked.h), and it
// holds a part briefly, never across Connector, file-folder or server traffic. So no two locks are
// ever taken in opposite orders, and no caller waits on another's traffic.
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
#include "agent/status.h"
#include "agent/worker_wake.h"
#include "common/env.h"
#include "config/config.h"
#include "connector/client.h"
#include "connector/discovery.h"
#include "logs/log_state.h"
#include "queue/queue.h"
#include "queue/queue_too_large.h"

namespace mirvek::agent {

// The queue part: with() runs `fn(OutboundQueue&)` under the part's lock, as Locked does, and
// returns what it returns; length() reads the queue's length at any moment without the lock, so a
// reader never waits for a section that may be rewriting the file.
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

// The push's turn: with() waits for it, then runs `fn` on what the pushes know from one push to
// the next (PushMemory, push.h: the file of records set aside among it) and returns what it
// returns. Requires no part held (checked), never inside a part's section; the push then takes the
// parts one at a time, as any caller does. Held for the whole push, its requests included, so two
// pushes never take and send the same records, nor set aside at once.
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
// how the server is reached and where the Connector search looks. Built once at start and shared
// (std::shared_ptr) by the state, the commands and the application log; tests build theirs. One
// object, so whatever a test puts in it reaches every reader.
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

// Marks in the status that the last read cycle reached no source.
void set_status_source_none(AgentState& state);

}  // namespace mirvek::agent
