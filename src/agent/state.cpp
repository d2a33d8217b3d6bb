/*
 * Builds the shared agent state from the data folder and serves the small operations on it: a
 * fresh start, a reload of configuration and token, and a status copy for readers. Every load from
 * disk happens before any part is taken. Each part is then locked on its own, one at a time,
 * keeping the lock rules of state.h.
 */
#include "agent/state.h"

#include <fmt/format.h>

#include <stdexcept>

#include "applog/applog.h"
#include "common/path_text.h"
#include "common/product.h"
#include "config/data_dir.h"
#include "config/token_store.h"

namespace mirvek::agent {

AgentEnv system_agent_env() { return AgentEnv(system_env(config::data_dir())); }

AgentState::AgentState(config::Config cfg, std::optional<std::string> tok, OutboundQueue q,
                       std::shared_ptr<const AgentEnv> env)
    : token(std::move(tok)), queue(std::move(q)), config(std::move(cfg)), env_(std::move(env)) {
  if (!env_) throw std::invalid_argument("AgentState: no env");
  AgentStatus initial;
  // tokenReady is seeded here, and agent_status_snapshot recomputes it on each copy it hands out.
  initial.tokenReady = token.with([](const std::optional<std::string>& t) { return t.has_value(); });
  status.replace(std::move(initial));
  // The records set aside are counted from the start; the first push offers them again.
  push_turn.with([&](PushMemory& memory) {
    // The queue part is taken inside the turn, never the other way round, as the lock rules
    // require.
    memory.set_aside.load(queue.with([](const OutboundQueue& held) { return held.path(); }));
  });
}

std::shared_ptr<AgentState> agent_state_new(std::shared_ptr<const AgentEnv> env) {
  config::Config cfg = config::load_config(env->data_folder);
  std::optional<std::string> tok = config::load_token(env->data_folder);
  OutboundQueue q = OutboundQueue::load(env->data_folder / kQueueFileName);
  return std::make_shared<AgentState>(std::move(cfg), std::move(tok), std::move(q), std::move(env));
}

std::shared_ptr<AgentState> agent_start(std::shared_ptr<const AgentEnv> env) {
  applog::write_log_line(applog::kInfo, fmt::format("avvio {} v{} ({})", kProductName, kProductVersion,
                                                    path_text(env->data_folder)));
  return agent_state_new(std::move(env));
}

void reload_config_and_token(AgentState& state) {
  config::Config cfg = config::load_config(state.env().data_folder);
  // Each part is replaced under its own lock, so a reader may briefly see the new configuration
  // together with the old token.
  state.config.replace(std::move(cfg));
  std::optional<std::string> tok = config::load_token(state.env().data_folder);
  state.token.replace(std::move(tok));
  state.wake.notify();
}

AgentStatus agent_status_snapshot(AgentState& state) {
  AgentStatus copy = state.status.copy();
  // The fields come from separate moments: queueLen and setAsideLen are read without waiting for
  // any lock.
  copy.queueLen = state.queue.length();
  copy.tokenReady = state.token.with([](const std::optional<std::string>& t) { return t.has_value(); });
  copy.setAsideLen = state.push_turn.set_aside_count();
  return copy;
}

void set_status_source_none(AgentState& state) {
  state.status.with([](AgentStatus& s) { s.source = std::string(kSourceNone); });
}

}  // namespace mirvek::agent
