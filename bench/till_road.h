#pragma once
// What the benches of a till log on the whole road share: the till's lines, a folder holding its
// log, clocks that the worker's waits move, and the moment the server first took each movement.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/state.h"
#include "applog/applog.h"
#include "common/json.h"
#include "common/local_zone.h"
#include "common/time.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "loopback_ingest.h"
#include "support/manual_clock.h"

namespace mirvek::bench {

// The till's line for movement n: a deposit of n euros, so the server tells the lines apart.
inline std::string till_line(std::int64_t n) {
  // The hour wraps, so a log of a million lines still has valid times (the amounts keep the lines apart).
  return fmt::format("2024-05-03 {:02}:{:02}:{:02};Versamento;{},00\n", 8 + n / 3600 % 16, n / 60 % 60,
                     n % 60, n);
}

inline double secs_between(Instant later, Instant earlier) {
  return static_cast<double>(later.secs - earlier.secs) +
         (static_cast<double>(later.nanos) - static_cast<double>(earlier.nanos)) / 1e9;
}

// A fresh folder under the system's temporary one (`name` then random letters) with the till's log
// of `lines` movements in logs/cassa.log, and the agent's data folder under it (PROGRAMDATA is
// pointed there, so the agent finds it as the application would).
struct TillFolder {
  TillFolder(const char* name, std::int64_t lines) {
    std::string templ = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", name)).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    logs = root / "logs";
    log_file = logs / "cassa.log";
    std::filesystem::create_directories(logs);
    ::setenv("PROGRAMDATA", (root / "programdata").c_str(), 1);
    data = config::data_dir();
    std::filesystem::create_directories(data);
    std::ofstream out(log_file, std::ios::binary);
    for (std::int64_t n = 1; n <= lines; ++n) out << till_line(n);
  }
  ~TillFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TillFolder(const TillFolder&) = delete;
  TillFolder& operator=(const TillFolder&) = delete;

  std::filesystem::path root, logs, log_file, data;
};

// The wall and steady clocks of a simulated day, moved together.
struct SimulatedClocks {
  ManualClock wall{Instant{1714730400, 0}};
  ManualClock steady{Instant{1000, 0}};
  void advance_to(Instant t) {
    const double step = secs_between(t, steady.now());
    if (step <= 0) return;
    wall.advance_millis(static_cast<std::int64_t>(step * 1000));
    steady.set(t);
  }
};

// Notes the simulated moment each movement was first accepted, and counts every record received.
class Acceptances {
 public:
  explicit Acceptances(const ManualClock& clock) : clock_(clock) {}
  void note(const Json& event) {
    std::lock_guard lock(mutex_);
    ++received_;
    accepted_.emplace(event.value("amountCents", std::int64_t{0}) / 100, clock_.now());
  }
  std::size_t distinct() const {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  std::uint64_t received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // When movement n was first accepted, if it was.
  std::optional<Instant> accepted_at(std::int64_t n) const {
    std::lock_guard lock(mutex_);
    const auto it = accepted_.find(n);
    if (it == accepted_.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ManualClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Instant> accepted_;  // the first acceptance wins
  std::uint64_t received_ = 0;
};

// The whole road of a till log: its folder, the simulated clocks, a loopback server noting what it
// accepts, the configuration that reads the log alone and sends to that server, and the agent's
// surroundings (UTC, the data folder, waits that sleep nowhere), with the application log bound to it.
struct TillRoad {
  TillRoad(const char* name, std::int64_t lines) : till(name, lines) {
    config.source.priority = std::string(config::SourcePriority::kLogsOnly);
    config.source.connector.enabled = false;
    config.source.logs.enabled = true;
    config.source.logs.folder = till.logs.string();
    config.destination.apiUrl = server.base_url();
    env = std::make_shared<agent::AgentEnv>(
        Env{clocks.wall, clocks.steady, *utc, till.data, [](std::chrono::milliseconds) {}});
    applog::bind_log(env);
  }

  // An agent started as the application starts one: the queue loaded from the data folder.
  std::shared_ptr<agent::AgentState> start_agent(const config::Config& with) const {
    return std::make_shared<agent::AgentState>(
        with, std::string("bench-token"), agent::OutboundQueue::load(till.data / agent::kQueueFileName), env);
  }

  TillFolder till;
  SimulatedClocks clocks;
  Acceptances accepted{clocks.steady};
  LoopbackIngest server{[this](const Json& event) { accepted.note(event); }};
  config::Config config;
  std::shared_ptr<const LocalZone> utc = LocalZone::fixed(0);
  std::shared_ptr<agent::AgentEnv> env;
};

}  // namespace mirvek::bench
