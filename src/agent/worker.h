#pragma once
// The worker: one thread for the life of the process that reads on one schedule and pushes on
// another, and the one-shot manual sync. The schedule is a pure decision over a monotonic time.
// Between runs the worker sleeps until the next one is due, so an idle agent costs no wakes; what
// changes the schedule wakes it at once.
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

// Whole seconds between runs, from one pass's copy of the configuration.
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

// The worker's loop: it tells the time by the state's steady clock and, after each pass, waits
// until the next run is due. Returns only when keep_running says so (the application's never
// does); a caller that stops it notifies the state's wake so that the wait ends at once. Nothing
// escapes a pass: a failure is logged and the loop goes on.
void run_worker_loop(const std::shared_ptr<AgentState>& state, const std::function<bool()>& keep_running,
                     const WorkerWait& wait);

// The thread bodies started by the setup hook and by the tray's "Sincronizza ora".
void agent_thread_main(std::shared_ptr<AgentState> state);
void sync_thread_main(std::shared_ptr<AgentState> state);

}  // namespace mirvek::agent
