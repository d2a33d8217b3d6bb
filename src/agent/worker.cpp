#include "agent/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "agent/push.h"
#include "agent/read_cycle.h"
#include "agent/state.h"
#include "applog/applog.h"

namespace mirvek::agent {

namespace {

// Whole seconds elapsed, fractions dropped, counted exactly to the nanosecond.
bool due(Instant now, Instant last, std::uint64_t interval_secs) {
  const std::int64_t elapsed_ns =
      (now.secs - last.secs) * 1'000'000'000 +
      (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(last.nanos));
  if (elapsed_ns < 0) return false;
  return static_cast<std::uint64_t>(elapsed_ns / 1'000'000'000) >= interval_secs;
}

// Runs one piece of work so that nothing it throws can end the calling thread.
template <class F>
void guarded(std::string_view what, F&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    applog::write_log_line(applog::kError, fmt::format("{}: {}", what, e.what()));
  } catch (...) {
    applog::write_log_line(applog::kError, fmt::format("{}: errore sconosciuto", what));
  }
}

}  // namespace

std::uint64_t read_interval_secs(const config::Config& config) {
  const std::uint64_t poll = config.source.connector.pollIntervalSecs;
  return config.source.priority == kPriorityLogsOnly ? std::max<std::uint64_t>(poll, 30)
                                                     : std::max<std::uint64_t>(poll, 2);
}

std::uint64_t push_interval_secs(const config::Config& config) {
  return std::max<std::uint64_t>(config.destination.pushIntervalSecs, 10);
}

WorkerSchedule::WorkerSchedule(Instant start)
    : last_read_{start.secs - kStartBacklogSecs, start.nanos},
      last_push_{start.secs - kStartBacklogSecs, start.nanos} {}

Decision WorkerSchedule::decide(Instant now, const config::Config& config) {
  Decision d;
  if (due(now, last_read_, read_interval_secs(config))) {
    d.read = true;
    last_read_ = now;
  }
  if (due(now, last_push_, push_interval_secs(config))) {
    d.push = true;
    last_push_ = now;
  }
  return d;
}

void run_worker_loop(const std::shared_ptr<AgentState>& state, const std::function<bool()>& keep_running) {
  const Env& env = state->env();
  WorkerSchedule schedule(env.steady.now());
  while (keep_running()) {
    guarded("worker", [&] {
      const config::Config config = state->config.copy();
      const Decision d = schedule.decide(env.steady.now(), config);
      if (d.read) guarded("read", [&] { read_cycle(*state); });
      if (d.push) guarded("push", [&] { push_queue(*state); });
    });
    env.pause(kWorkerTick);
  }
}

void agent_thread_main(std::shared_ptr<AgentState> state) {
  guarded("worker", [&] { run_worker_loop(state, [] { return true; }); });
}

void sync_thread_main(std::shared_ptr<AgentState> state) {
  guarded("sync", [&] {
    guarded("read", [&] { read_cycle(*state); });
    guarded("push", [&] { push_queue(*state); });
  });
}

}  // namespace mirvek::agent
