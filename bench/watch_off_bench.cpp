// Memory over many read cycles with `watch` off: the real read cycle over a folder of small text
// logs (20,000 files unless --files=N), 100 cycles (unless --cycles=N), nothing remembered between
// them. Prints the process's resident memory after the 5th cycle and after the last; with memory
// that stays flat the two are about equal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/read_cycle.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "proc_stats.h"

namespace {

namespace fs = std::filesystem;

// Set from the command line in main before any benchmark runs; the benchmark reads them only once
// it starts.
int g_files = 20'000;
int g_cycles = 100;

void BM_WatchOffCycles(benchmark::State& state) {
  // The folder is named after the process id, so two runs at once get separate folders, but a
  // leftover folder from the same id is reused.
  const fs::path root = fs::temp_directory_path() / fmt::format("mirvek-watch-off-{}", ::getpid());
  const fs::path logs = root / "logs";
  fs::create_directories(logs);
  // Each file holds a single movement whose minute and second come from its index: file 125 gives
  // 08:02:05. The times repeat every 3,600 files.
  for (int f = 0; f < g_files; ++f) {
    std::ofstream(logs / fmt::format("day_{:05}.log", f))
        << fmt::format("2024-05-03 08:{:02}:{:02};Versamento;1,00\n", (f / 60) % 60, f % 60);
  }
  ::setenv("PROGRAMDATA", (root / "pd").c_str(), 1);
  // data_dir is read after PROGRAMDATA is set, so it resolves under root/pd.
  fs::create_directories(mirvek::config::data_dir());
  mirvek::config::Config config;
  config.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
  config.source.connector.enabled = false;
  config.source.logs.enabled = true;
  config.source.logs.watch = false;
  config.source.logs.folder = logs.string();
  auto env = std::make_shared<const mirvek::agent::AgentEnv>(mirvek::system_env(mirvek::config::data_dir()));
  mirvek::applog::bind_log(env);
  auto agent = std::make_shared<mirvek::agent::AgentState>(
      config, std::nullopt,
      mirvek::agent::OutboundQueue::load(mirvek::config::data_dir() / mirvek::agent::kQueueFileName), env);
  double after_5 = 0;
  double after_last = 0;
  // With Iterations(1) this body runs once, so the counters report that single run.
  for (auto _ : state) {
    for (int cycle = 1; cycle <= g_cycles; ++cycle) {
      mirvek::agent::read_cycle(*agent);
      // Resident bytes in MiB. If --cycles is below 5, after_5 stays 0.
      if (cycle == 5) after_5 = static_cast<double>(mirvek::bench::resident_bytes()) / (1024.0 * 1024.0);
    }
    after_last = static_cast<double>(mirvek::bench::resident_bytes()) / (1024.0 * 1024.0);
  }
  state.counters["rss_after_5_mb"] = after_5;
  state.counters["rss_after_last_mb"] = after_last;
  std::printf("watch off, %d files: RSS %.1f MB after 5 cycles, %.1f MB after %d\n", g_files, after_5,
              after_last, g_cycles);
  // The agent is dropped before the folder holding its logs and queue file is removed.
  agent.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_WatchOffCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // atoi gives 0 for text that is not a number, so --files=abc reads no files.
    if (std::strncmp(argv[i], "--files=", 8) == 0) g_files = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--cycles=", 9) == 0) g_cycles = std::atoi(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
