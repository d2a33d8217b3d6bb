#pragma once
// The worker: one thread for the life of the process that reads on one schedule and pushes on
// another, and the one-shot manual sync. The schedule is a pure decision over a monotonic time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/time.h"
#include "config/config.h"

namespace mirvek::agent {

class AgentState;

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

 private:
  Instant last_read_;
  Instant last_push_;
};

// The worker's loop: it tells the time by the state's steady clock and waits a tick with its
// pause. Returns only when keep_running says so (the application's never does). Nothing escapes a
// pass: a failure is logged and the loop goes on.
void run_worker_loop(const std::shared_ptr<AgentState>& state, const std::function<bool()>& keep_running);

// The thread bodies started by the setup hook and by the tray's "Sincronizza ora".
void agent_thread_main(std::shared_ptr<AgentState> state);
void sync_thread_main(std::shared_ptr<AgentState> state);

}  // namespace mirvek::agent
