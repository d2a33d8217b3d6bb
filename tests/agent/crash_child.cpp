// A process that queues records and pushes them in a loop until it is killed. After every queue
// call whose records reached the file it appends their ids to queued.log, so the crash test knows
// what was promised to be kept. With a fifth argument "drain" it first queues a backlog and then
// pushes after every call, so removals (lines blanked in place) and rewrites of the file at half
// of it dead happen all the time. Like the application, it first claims the folder: when another
// process holds it, it touches nothing and ends with 0, as a second launch does.
//
// With "fsize" instead of "drain" it first caps the size of its files (RLIMIT_FSIZE) below what the
// queue grows to and queues without pushing: a write past the cap must fail as a write does, be
// reported, and leave the process running. It ends with 0 once three queue writes have failed.
//
// With "logs <log folder> <bytes>" instead of "drain" it imports that log folder: read cycles of
// the log source one after another, committing a group of files each time <bytes> of queue lines
// have gone in, until it is killed.
//
// With "logsync <log folder>" instead of "drain" it is the application started on that log folder
// for one "Sincronizza ora": one read of the log source and one push, then it ends with 0.
//
// With "aside" instead of "drain" it is the application started with records set aside: its first
// push offers each of them again, and it ends with 0.
//
// With "simsync <log folder> <wall seconds>" it is the application started over a data folder that
// holds its configuration and token, on a wall clock standing at that second (UTC), for one
// "Sincronizza ora" (the shop simulation kills it there, as a power cut would).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/push.h"
#include "agent/read_cycle.h"
#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "common/local_zone.h"
#include "common/process.h"
#include "config/data_lock.h"

// The file-size cap of "fsize": a few hundred records.
constexpr rlim_t kCappedFileSize = rlim_t{64} << 10;

int main(int argc, char** argv) {
  using namespace mirvek;
  if (argc < 4 || argc > 7) return 2;
  const std::filesystem::path folder = argv[1];
  const std::string api_url = argv[2];
  const std::string run = argv[3];
  const bool drain = argc == 5 && std::string(argv[4]) == "drain";
  const bool capped = argc == 5 && std::string(argv[4]) == "fsize";
  ignore_write_signals();
  const auto claim = config::claim_data_folder(folder);
  if (!claim) return 5;
  if (!claim->lock.held()) return 0;
  // As the application does: one set of surroundings, and the application log in its folder.
  const auto env = std::make_shared<agent::AgentEnv>(system_env(folder));
  applog::bind_log(env);

  if (argc == 7 && std::string(argv[4]) == "logs") {
    config::Config c;
    c.destination.apiUrl = api_url;
    c.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
    c.source.connector.enabled = false;
    c.source.logs.enabled = true;
    c.source.logs.folder = argv[5];
    agent::AgentState state(c, std::nullopt, agent::OutboundQueue::load(folder / "queue.jsonl"), env);
    const agent::LogCommitBudget budget{std::chrono::milliseconds(1000), std::stoull(argv[6])};
    for (;;) agent::read_from_logs(state, c, budget);
  }

  if (argc == 7 && std::string(argv[4]) == "simsync") {
    struct StandingClock final : Clock {
      Instant at;
      Instant now() const override { return at; }
    } wall;
    wall.at = Instant{std::stoll(argv[6]), 0};
    const Env base = system_env(folder);
    const auto utc = LocalZone::fixed(0);
    const auto sim_env = std::make_shared<agent::AgentEnv>(Env{wall, base.steady, *utc, folder, base.pause});
    applog::bind_log(sim_env);
    agent::sync_thread_main(agent::agent_state_new(sim_env));
    return 0;
  }

  if (argc == 6 && std::string(argv[4]) == "logsync") {
    config::Config c;
    c.destination.apiUrl = api_url;
    c.source.priority = std::string(config::SourcePriority::kLogsOnly);
    c.source.connector.enabled = false;
    c.source.logs.enabled = true;
    c.source.logs.folder = argv[5];
    auto state = std::make_shared<agent::AgentState>(c, std::string("tok-crash-1234567890"),
                                                     agent::OutboundQueue::load(folder / "queue.jsonl"), env);
    agent::sync_thread_main(state);
    return 0;
  }
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5 && std::string(argv[4]) == "aside") {
    config::Config c;
    c.destination.apiUrl = api_url;
    auto state = std::make_shared<agent::AgentState>(c, std::string("tok-crash-1234567890"),
                                                     agent::OutboundQueue::load(folder / "queue.jsonl"), env);
    agent::push_queue(*state);
    return 0;
  }

  config::Config c;
  c.destination.apiUrl = api_url;
  c.destination.batchSize = drain ? 200 : 7;
  auto state = std::make_shared<agent::AgentState>(c, std::string("tok-crash-1234567890"),
                                                   agent::OutboundQueue::load(folder / "queue.jsonl"), env);
  const int log = ::open((folder / "queued.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return 3;
  if (capped) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return 7;
    limit.rlim_cur = kCappedFileSize;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 7;
  }
  int failed_writes = 0;
  for (int n = 0;; ++n) {
    if (capped && n == 5000) return 6;  // the cap was never reached
    std::vector<agent::QueueRecord> records;
    std::string ids;
    const int count = drain && n == 0 ? 3000 : 3;
    for (int k = 0; k < count; ++k) {
      std::string id = fmt::format("{}-{}-{}", run, n, k);
      ids += id + "\n";
      records.push_back(agent::QueueRecord{id, "event",
                                           Json{{"externalId", id},
                                                {"occurredAt", "2024-05-03T09:00:00+00:00"},
                                                {"businessDate", "2024-05-03"},
                                                {"kind", "DEPOSIT"},
                                                {"depositCents", n},
                                                {"dispenseCents", 0},
                                                {"amountCents", n},
                                                {"status", nullptr},
                                                {"operator", nullptr},
                                                {"description", nullptr},
                                                {"raw", std::string(200, 'r')}}});
    }
    std::vector<agent::QueueLine> lines;
    for (const auto& r : records) lines.push_back(agent::QueueLine{r.id, agent::queue_record_line(r)});
    const auto outcome =
        state->queue.with([&](agent::OutboundQueue& q) { return q.push_lines(std::move(lines)); });
    if (outcome.written) {
      if (::write(log, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) return 4;
    } else if (capped && ++failed_writes == 3) {
      return 0;
    }
    if (capped) continue;
    if (drain || n % 2 == 1) agent::push_queue(*state);
  }
}
