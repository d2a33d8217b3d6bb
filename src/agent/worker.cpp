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

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

std::int64_t elapsed_ns(Instant now, Instant last) {
  return (now.secs - last.secs) * kNanosPerSec +
         (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(last.nanos));
}

// Whole seconds elapsed, fractions dropped, counted exactly to the nanosecond.
bool due(Instant now, Instant last, std::uint64_t interval_secs) {
  const std::int64_t elapsed = elapsed_ns(now, last);
  if (elapsed < 0) return false;
  return static_cast<std::uint64_t>(elapsed / kNanosPerSec) >= interval_secs;
}

// Nanoseconds from `now` until `due` first holds. Intervals beyond a century are taken as a
// century, which keeps the arithmetic in range and changes no wait that could ever end.
std::int64_t ns_until_due(Instant now, Instant last, std::uint64_t interval_secs) {
  constexpr std::uint64_t kCenturySecs = 100ULL * 366 * 24 * 3600;
  const auto interval = static_cast<std::int64_t>(std::min(interval_secs, kCenturySecs));
  const std::int64_t elapsed = elapsed_ns(now, last);
  return elapsed >= interval * kNanosPerSec ? 0
                                            : interval * kNanosPerSec - std::max<std::int64_t>(elapsed, 0);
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
  return config.source.priority.kind() == config::SourcePriority::Kind::logs_only
             ? std::max<std::uint64_t>(poll, 30)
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

std::chrono::nanoseconds WorkerSchedule::until_next(Instant now, const config::Config& config) const {
  return std::chrono::nanoseconds(std::min(ns_until_due(now, last_read_, read_interval_secs(config)),
                                           ns_until_due(now, last_push_, push_interval_secs(config))));
}

void run_worker_loop(const std::shared_ptr<AgentState>& state, const std::function<bool()>& keep_running,
                     const WorkerWait& wait) {
  const Env& env = state->env();
  WorkerSchedule schedule(env.steady.now());
  while (keep_running()) {
    // Noted before the configuration is copied: a change made during the pass ends the wait below.
    const std::uint64_t seen = state->wake.count();
    std::chrono::nanoseconds idle = kWorkerTick;
    guarded("worker", [&] {
      const config::Config config = state->config.copy();
      const Decision d = schedule.decide(env.steady.now(), config);
      if (d.read) guarded("read", [&] { read_cycle(*state); });
      if (d.push) guarded("push", [&] { push_queue(*state); });
      // Work that outlasted an interval leaves a run overdue: it follows after the least wait.
      const std::chrono::nanoseconds next = schedule.until_next(env.steady.now(), config);
      idle = next > std::chrono::nanoseconds::zero() ? next : std::chrono::nanoseconds(kWorkerTick);
    });
    wait(seen, idle);
  }
}

void agent_thread_main(std::shared_ptr<AgentState> state) {
  guarded("worker", [&] {
    run_worker_loop(
        state, [] { return true; },
        [&](std::uint64_t seen, std::chrono::nanoseconds timeout) { state->wake.wait(seen, timeout); });
  });
}

void sync_thread_main(std::shared_ptr<AgentState> state) {
  guarded("sync", [&] {
    guarded("read", [&] { read_cycle(*state); });
    guarded("push", [&] { push_queue(*state); });
  });
}

}  // namespace mirvek::agent
