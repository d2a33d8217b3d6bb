#pragma once
// The worker: one thread for the life of the process that runs a read cycle and a push, each when
// its interval from the configuration is due, sleeping in between; and the one-shot manual sync (a
// read cycle, then a push). Requires the agent's state, shared with the thread (std::shared_ptr).
// Nothing escapes a run: a failure is logged and the worker goes on. WorkerSchedule is the
// schedule alone, a pure decision over readings of a monotonic clock. The worker sleeps until the
// next run is due, rather than ticking, so an idle agent costs no wakes; what changes the schedule
// (a new configuration, through the state's wake) wakes it at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/time.h"
#include "config/config.h"

namespace mirvek::agent {

class AgentState;

// The least wait after a pass whose work outlasted an interval, so that slow work is never run
// back to back.
inline constexpr std::chrono::milliseconds kWorkerTick{500};
inline constexpr std::int64_t kStartBacklogSecs = 3600;

// Whole seconds between reads, and between pushes, from one pass's copy of the configuration.
std::uint64_t read_interval_secs(const config::Config& config);
std::uint64_t push_interval_secs(const config::Config& config);

struct Decision {
  bool read = false;
  bool push = false;
  bool operator==(const Decision&) const = default;
};

// The two last-run times, as readings of a monotonic clock. A run is due when the whole seconds
// since its last run reach its interval; a due run takes the pass's time as its last run.
class WorkerSchedule {
 public:
  // Both last runs one hour before `start`, so the first pass reads and pushes at once.
  explicit WorkerSchedule(Instant start);
  // Which runs are due at `now` under `config`; each one due takes `now` as its last run.
  Decision decide(Instant now, const config::Config& config);
  // Time from `now` until the earlier of the next read and the next push is due under `config`;
  // zero when one is due already.
  std::chrono::nanoseconds until_next(Instant now, const config::Config& config) const;

 private:
  Instant last_read_;
  Instant last_push_;
};

// How the worker spends the time until its next run: up to `timeout`, less when the state's wake
// count moves past `seen`. The application's waits on the state's WorkerWake.
using WorkerWait = std::function<void(std::uint64_t seen, std::chrono::nanoseconds timeout)>;

// The worker's loop: each pass runs what is due by the state's steady clock, then `wait`s until the
// next run is due. Returns only when keep_running says so (the application's never does); a caller
// that stops it notifies the state's wake so that the wait ends at once. Nothing escapes a pass: a
// failure is logged and the loop goes on.
void run_worker_loop(const std::shared_ptr<AgentState>& state, const std::function<bool()>& keep_running,
                     const WorkerWait& wait);

// The thread bodies: the worker's loop for the life of the process (started at setup), and one read
// cycle then one push (the tray's "Sincronizza ora"). Nothing escapes either: failures are logged.
void agent_thread_main(std::shared_ptr<AgentState> state);
void sync_thread_main(std::shared_ptr<AgentState> state);

}  // namespace mirvek::agent
