// A start of the agent over a till log that was already read and accepted, as a shop's PC starts
// every morning: a log of 3,000, 20,000 or 1,000,000 lines, all accepted by the server, then the
// agent is stopped and started again (a new state over the same data folder), and the till writes a
// line every 5 s for 6 minutes. The real worker loop at the default settings (reads every 5 s,
// pushes every 60 s, batches of 500) through the real queue file and the real push to a loopback
// HTTP server. Time is simulated: the worker's waits move injected clocks.
//   RestartLog/<lines>  the start itself (loading the queue and the first read of the folder, real
//                       seconds and peak resident memory), the new lines accepted within the first
//                       6 minutes, their latency (min, median, max, simulated seconds), records sent
//                       per new line after the start, and what logs-state.json costs: its size, its
//                       writes, and the bytes written into it per record accepted after the start.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/read_cycle.h"
#include "agent/state.h"
#include "agent/worker.h"
#include "applog/applog.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "loopback_ingest.h"
#include "proc_stats.h"
#include "support/commit_watch.h"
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
constexpr std::int64_t kAppendingSecs = 6 * 60;
constexpr std::int64_t kGiveUpSecs = 48 * 3600;

struct RestartFigures {
  std::int64_t lines = 0;
  double start_secs = 0;
  double start_peak_mb = 0;
  double rss_before_mb = 0;        // just before the start: the bench's own records of what was accepted
  std::uint64_t start_queued = 0;  // records the first read after the start queued
  std::int64_t appended = 0;
  std::int64_t in_first_6_min = 0;
  std::int64_t never_accepted = 0;
  double min_s = 0, median_s = 0, max_s = 0;
  double sent_per_line = 0;
  std::uint64_t state_bytes = 0;
  std::uint64_t state_writes = 0;
  double state_bytes_per_record = 0;
  double written_per_record = 0;  // every byte the process wrote (queue file included)
  double wall_secs = 0;
};
std::vector<RestartFigures> g_figures;

void BM_RestartLog(benchmark::State& state) {
  const auto lines = static_cast<std::int64_t>(state.range(0));
  bench::TillRoad road("mirvek-restart", lines);
  const fs::path& log_file = road.till.log_file;
  const fs::path& data = road.till.data;
  ManualClock& steady = road.clocks.steady;
  auto advance_to = [&](Instant t) { road.clocks.advance_to(t); };
  const Acceptances& accepted = road.accepted;
  const mirvek::config::Config& config = road.config;
  auto make_agent = [&](const mirvek::config::Config& c) { return road.start_agent(c); };

  RestartFigures f;
  f.lines = lines;
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The days before: the whole log read and accepted, with pushes every 10 s to get there sooner.
    {
      mirvek::config::Config quick = config;
      quick.destination.pushIntervalSecs = 10;
      quick.source.connector.pollIntervalSecs = 30;
      auto agent = make_agent(quick);
      const Instant start = steady.now();
      mirvek::agent::run_worker_loop(
          agent,
          [&] {
            return (accepted.distinct() < static_cast<std::size_t>(lines) || agent->queue.length() > 0) &&
                   secs_between(steady.now(), start) < 30 * 24 * 3600;
          },
          [&](std::uint64_t, std::chrono::nanoseconds timeout) {
            advance_to(mirvek::add_millis(steady.now(), timeout.count() / 1'000'000));
          });
    }
    advance_to(mirvek::add_millis(steady.now(), 12 * 3600 * 1000));  // the night

    // The start: the queue loaded and the folder read once, the till's first line of the day in it.
    std::int64_t next_n = lines + 1;
    std::map<std::int64_t, Instant> written;
    std::ofstream(log_file, std::ios::binary | std::ios::app) << till_line(next_n);
    written.emplace(next_n++, steady.now());
    const std::uint64_t received_before = accepted.received();
    const std::uint64_t written_before = bench::written_bytes();
    bench::reset_peak_resident();
    f.rss_before_mb = static_cast<double>(bench::resident_bytes()) / kMiB;
    const auto t0 = std::chrono::steady_clock::now();
    auto agent = make_agent(config);
    mirvek::testing::CommitWatch commits(agent->logs);
    mirvek::agent::read_from_logs(*agent, config);
    f.start_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.start_peak_mb = static_cast<double>(bench::peak_resident_bytes()) / kMiB;
    f.start_queued = agent->queue.length();

    // The morning: a line every 5 s for 6 minutes, then until every one is accepted.
    const Instant start = steady.now();
    Instant next_line = mirvek::add_millis(start, kLineEverySecs * 1000);
    auto all_accepted = [&] {
      for (const auto& [n, at] : written)
        if (!accepted.accepted_at(n)) return false;
      return true;
    };
    mirvek::agent::run_worker_loop(
        agent,
        [&] {
          const double elapsed = secs_between(steady.now(), start);
          if (elapsed >= kGiveUpSecs) return false;
          return elapsed < kAppendingSecs || !all_accepted();
        },
        [&](std::uint64_t, std::chrono::nanoseconds timeout) {
          const Instant until = mirvek::add_millis(steady.now(), timeout.count() / 1'000'000);
          const bool appending = secs_between(next_line, start) < kAppendingSecs;
          if (appending && secs_between(until, next_line) >= 0) {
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
        if (secs_between(*when, start) <= kAppendingSecs) ++f.in_first_6_min;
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
    const std::uint64_t sent = accepted.received() - received_before;
    f.sent_per_line = f.appended > 0 ? static_cast<double>(sent) / static_cast<double>(f.appended) : 0;
    std::error_code ec;
    f.state_bytes = fs::file_size(data / "logs-state.json", ec);
    f.state_writes = commits.writes();
    f.state_bytes_per_record =
        sent > 0 ? static_cast<double>(f.state_writes * f.state_bytes) / static_cast<double>(sent) : 0;
    f.written_per_record =
        sent > 0 ? static_cast<double>(bench::written_bytes() - written_before) / static_cast<double>(sent)
                 : 0;
  }
  f.wall_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  state.counters["start_s"] = f.start_secs;
  state.counters["start_peak_mb"] = f.start_peak_mb;
  state.counters["in_first_6_min"] = static_cast<double>(f.in_first_6_min);
  state.counters["latency_median_s"] = f.median_s;
  state.counters["sent_per_line"] = f.sent_per_line;
  g_figures.push_back(f);
}

}  // namespace

BENCHMARK(BM_RestartLog)
    ->Arg(3000)
    ->Arg(20000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "\nAfter a start over an accepted log, a line every " << kLineEverySecs << " s for "
            << kAppendingSecs / 60 << " min (defaults: reads every 5 s, pushes every 60 s, batches of 500;"
            << " simulated time):\n";
  std::cout << fmt::format(
      "{:>8} {:>8} {:>9} {:>9} {:>9} {:>8} {:>9} {:>6} {:>8} {:>9} {:>9} {:>9} {:>8} {:>7} {:>10} {:>10} "
      "{:>7}\n",
      "lines", "start_s", "rss_mb", "start_mb", "queued", "appended", "in_6_min", "never", "min_s",
      "median_s", "max_s", "sent/line", "state_b", "writes", "state_b/rec", "wrote_b/rec", "real_s");
  for (const auto& f : g_figures) {
    std::cout << fmt::format(
        "{:>8} {:>8.2f} {:>9.1f} {:>9.1f} {:>9} {:>8} {:>9} {:>6} {:>8.1f} {:>9.1f} {:>9.1f} {:>9.2f} {:>8} "
        "{:>7} "
        "{:>10.1f} {:>10.1f} {:>7.1f}\n",
        f.lines, f.start_secs, f.rss_before_mb, f.start_peak_mb, f.start_queued, f.appended, f.in_first_6_min,
        f.never_accepted, f.min_s, f.median_s, f.max_s, f.sent_per_line, f.state_bytes, f.state_writes,
        f.state_bytes_per_record, f.written_per_record, f.wall_secs);
  }
  return 0;
}
