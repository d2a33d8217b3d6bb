// The steady state of a shop's day on the log road, as the application runs it: a till log of
// 3,000 or 20,000 lines already sent, then one new line every 5 s, read by the real worker loop
// (reads every 30 s, pushes every 10 s, batches of 500) through the real queue file and the real
// push to a loopback HTTP server. Time is simulated: the worker's waits move an injected clock, and
// the till's lines are written at their simulated moments, so an hour of the day takes seconds.
//   SteadyLog/<lines>  after the first import has been accepted, 30 minutes of new lines, then
//                      until every one of them is accepted (6 simulated hours at most):
//                      latency from a line's write to its acceptance (min, median, max, seconds),
//                      records sent per new line, lines never accepted, resident memory before,
//                      at the end and at its peak.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/read_cycle.h"
#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "common/json_read.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "loopback_ingest.h"
#include "proc_stats.h"
#include "support/manual_clock.h"
#include "till_road.h"

namespace {

namespace fs = std::filesystem;
namespace bench = mirvek::bench;
using bench::Acceptances;
using bench::secs_between;
using bench::till_line;
using mirvek::Instant;
using mirvek::ManualClock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::int64_t kLineEverySecs = 5;
constexpr std::int64_t kAppendingSecs = 30 * 60;
constexpr std::int64_t kGiveUpSecs = 6 * 3600;

struct SteadyFigures {
  std::int64_t lines = 0;
  double import_sim_secs = 0;
  std::int64_t appended = 0;
  std::int64_t never_accepted = 0;
  double min_s = 0, median_s = 0, max_s = 0;
  double sent_per_line = 0;
  double rss_before_mb = 0, rss_end_mb = 0, peak_rss_mb = 0;
  double wall_secs = 0;
};
std::vector<SteadyFigures> g_figures;

void BM_SteadyLog(benchmark::State& state) {
  const auto lines = static_cast<std::int64_t>(state.range(0));
  bench::TillRoad road("mirvek-steady", lines);
  const fs::path& log_file = road.till.log_file;
  ManualClock& steady = road.clocks.steady;
  auto advance_to = [&](Instant t) { road.clocks.advance_to(t); };
  const Acceptances& accepted = road.accepted;
  bench::LoopbackIngest& server = road.server;
  mirvek::config::Config& config = road.config;
  config.source.connector.pollIntervalSecs = 30;
  config.destination.pushIntervalSecs = 10;
  config.destination.batchSize = 500;
  auto agent = road.start_agent(config);

  SteadyFigures f;
  f.lines = lines;
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The day so far: the log's lines imported and accepted.
    const Instant start = steady.now();
    mirvek::agent::run_worker_loop(
        agent,
        [&] {
          return (accepted.distinct() < static_cast<std::size_t>(lines) || agent->queue.length() > 0) &&
                 secs_between(steady.now(), start) < kGiveUpSecs;
        },
        [&](std::uint64_t, std::chrono::nanoseconds timeout) {
          advance_to(mirvek::add_millis(steady.now(), timeout.count() / 1'000'000));
        });
    f.import_sim_secs = secs_between(steady.now(), start);

    // The steady state: a line every 5 s for 30 minutes, then until all are accepted.
    bench::reset_peak_resident();
    f.rss_before_mb = static_cast<double>(bench::resident_bytes()) / kMiB;
    const std::uint64_t received_before = server.received();
    const Instant steady_start = steady.now();
    Instant next_line = mirvek::add_millis(steady_start, kLineEverySecs * 1000);
    std::int64_t next_n = lines + 1;
    std::map<std::int64_t, Instant> written;
    auto all_accepted = [&] {
      for (const auto& [n, at] : written)
        if (!accepted.accepted_at(n)) return false;
      return true;
    };
    mirvek::agent::run_worker_loop(
        agent,
        [&] {
          const double elapsed = secs_between(steady.now(), steady_start);
          if (elapsed >= kGiveUpSecs) return false;
          return elapsed < kAppendingSecs || !all_accepted();
        },
        [&](std::uint64_t, std::chrono::nanoseconds timeout) {
          const Instant until = mirvek::add_millis(steady.now(), timeout.count() / 1'000'000);
          const bool appending = secs_between(next_line, steady_start) <= kAppendingSecs;
          if (appending && secs_between(until, next_line) >= 0) {
            // The till writes its line; the worker's next pass finds what is due then.
            advance_to(next_line);
            std::ofstream(log_file, std::ios::binary | std::ios::app) << till_line(next_n);
            written.emplace(next_n++, next_line);
            next_line = mirvek::add_millis(next_line, kLineEverySecs * 1000);
          } else {
            advance_to(until);
          }
        });
    f.appended = static_cast<std::int64_t>(written.size());
    std::vector<double> latency;
    for (const auto& [n, at] : written) {
      if (const auto when = accepted.accepted_at(n)) {
        latency.push_back(secs_between(*when, at));
      } else {
        ++f.never_accepted;
      }
    }
    std::sort(latency.begin(), latency.end());
    if (!latency.empty()) {
      f.min_s = latency.front();
      f.median_s = latency[latency.size() / 2];
      f.max_s = latency.back();
    }
    f.sent_per_line = f.appended > 0 ? static_cast<double>(server.received() - received_before) /
                                           static_cast<double>(f.appended)
                                     : 0;
    f.rss_end_mb = static_cast<double>(bench::resident_bytes()) / kMiB;
    f.peak_rss_mb = static_cast<double>(bench::peak_resident_bytes()) / kMiB;
  }
  f.wall_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  state.counters["appended"] = static_cast<double>(f.appended);
  state.counters["never_accepted"] = static_cast<double>(f.never_accepted);
  state.counters["latency_min_s"] = f.min_s;
  state.counters["latency_median_s"] = f.median_s;
  state.counters["latency_max_s"] = f.max_s;
  state.counters["sent_per_line"] = f.sent_per_line;
  state.counters["peak_rss_mb"] = f.peak_rss_mb;
  g_figures.push_back(f);
  agent.reset();
}

}  // namespace

BENCHMARK(BM_SteadyLog)->Arg(3000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\nSteady state, a line every " << kLineEverySecs << " s for " << kAppendingSecs / 60
            << " min (reads every 30 s, pushes every 10 s, batches of 500; simulated time):\n";
  std::cout << fmt::format("{:>7} {:>10} {:>8} {:>7} {:>9} {:>9} {:>9} {:>10} {:>9} {:>8} {:>8} {:>7}\n",
                           "lines", "import_s", "appended", "never", "min_s", "median_s", "max_s",
                           "sent/line", "rss_start", "rss_end", "peak_mb", "real_s");
  for (const auto& f : g_figures) {
    std::cout << fmt::format(
        "{:>7} {:>10.0f} {:>8} {:>7} {:>9.1f} {:>9.1f} {:>9.1f} {:>10.2f} {:>9.1f} {:>8.1f} {:>8.1f} "
        "{:>7.1f}\n",
        f.lines, f.import_sim_secs, f.appended, f.never_accepted, f.min_s, f.median_s, f.max_s,
        f.sent_per_line, f.rss_before_mb, f.rss_end_mb, f.peak_rss_mb, f.wall_secs);
  }
  return 0;
}
