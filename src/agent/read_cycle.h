#pragma once
// One read of the cash machine: reads the source the configuration's priority chooses (the
// Connector, the log folder as fallback), queues the records worth sending, and writes the outcome
// to the status. Requires the agent's state; takes its parts one at a time, never the push's turn,
// so a read runs beside a push. Returns nothing: what went wrong shows in the status and the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "parse/payload.h"
#include "queue/queue.h"

namespace mirvek::agent {

class AgentState;

// An unchanged Connector total is queued again only when the last reading is older than this.
inline constexpr std::int64_t kSnapshotRepeatSecs = 600;
// A Connector movement is queued only while younger than this.
inline constexpr std::int64_t kEventAgeLimitSecs = 172800;
inline constexpr std::string_view kConnectorErrorLog = "connector: {}";
inline constexpr std::string_view kLogsErrorLog = "logs: {}";
// The read error shown when the files read could not be recorded in logs-state.json.
inline constexpr std::string_view kLogsStateNotSaved = "stato dei file letti non salvato: {}";
// The read error shown when queue.jsonl could not be written; the log folder is read no further
// while records wait in memory for it.
inline constexpr std::string_view kLogsQueueNotWritten = "coda non scritta: {}";

// When the log step commits the files read so far: after this long since the last commit, or
// after this many bytes of queue lines, whichever comes first, and at the end of the call. A
// commit costs one flush of the queue file and one write of logs-state.json; a second apart keeps
// that cost small beside the reading, and a crash makes the next cycle read again at most about
// a second's (or 64 MiB's) worth of files.
struct LogCommitBudget {
  std::chrono::milliseconds interval{1000};
  std::uint64_t bytes = std::uint64_t{64} << 20;
};

// The records of the log step go to the queue in writes of about this many bytes, so the text of a
// whole part (several times the size of its piece of log) is never held at once: two such writes at
// most, one being written while the next fills. After a failed write, no more than one write's
// records wait in memory.
inline constexpr std::size_t kLogQueueWriteBytes = std::size_t{2} << 20;

// The whole cycle; its outcome shows only in the status, the queue and the log.
void read_cycle(AgentState& state);

// The log step alone: reads the log folder into the queue, committing the files read as `budget`
// paces it (on the state's steady clock). True when the folder was read; false when it was not,
// also when the step does not apply under `config`.
bool read_from_logs(AgentState& state, const config::Config& config, const LogCommitBudget& budget = {});

}  // namespace mirvek::agent
