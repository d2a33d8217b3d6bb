// The whole log road as the application runs it, in one run over one log folder (100 MB unless
// --size=MB or MIRVEK_BENCH_MB says otherwise):
//   ReadLogsAlone      read_logs over the folder, the reference rate;
//   ReadCycle/20       the real read cycle on a worker thread into a fresh data folder: its rate,
//                      its ratio to the reference and the process's peak RSS during it;
//   Restart            the start after that import: its queue file loaded into a new agent state,
//                      with the time and the peak RSS of the load;
//   PushDrain          pushes of 500 to a loopback HTTP server until that queue is empty: records
//                      per second, the peak RSS and the bytes written to storage meanwhile;
//   ReadCycle/10, /100 the same read over the same amount of logs in fewer or more files, to show
//                      whether the peak grows with the number of files.
// With --shape=json, only the JSON shape runs instead (JsonRoad*): one log of 160k rows as CSV and
// as one JSON array, then JSON arrays of 50 and 200 MB, each through the real read cycle, with its
// time, rate and peak RSS.
// With --files, the shapes of a folder of many files instead (see the section "Many files"):
//   FilesDaily         3,650 daily files of 60 rows beside the same rows in one file;
//   FilesSmall         20,000 files of 10 rows beside the same rows in one file;
//   FilesIdle          read cycles over an unchanged folder of 40,000 remembered files;
// each with its wall time, the process's CPU time (all threads), peak RSS, and the commits and queue
// flushes of the import. --counts=N,N,... runs FilesSmall and FilesIdle at those file counts instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/push.h"
#include "agent/read_cycle.h"
#include "agent/state.h"
#include "applog/applog.h"
#include "common/json_read.h"
#include "common/product.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "log_folder.h"
#include "logs/reader.h"
#include "loopback_ingest.h"
#include "proc_stats.h"
#include "queue/queue.h"
#include "support/commit_watch.h"

namespace {

namespace fs = std::filesystem;
namespace bench = mirvek::bench;
using bench::LogFolder;

std::size_t g_megabytes = 100;
double g_read_logs_rate = 0;                          // bytes per second of ReadLogsAlone, for the ratio
std::shared_ptr<mirvek::agent::AgentState> g_filled;  // the state ReadCycle/20 filled, for PushDrain
std::unique_ptr<LogFolder> g_folder;                  // the 20-file folder, kept for PushDrain

constexpr double kMiB = 1024.0 * 1024.0;

// What the run measured, printed as one table at the end.
struct CycleFigures {
  int files = 0;
  double mb_per_s = 0;
  double ratio = 0;
  double rss_before_mb = 0;
  double peak_rss_mb = 0;
  double queued = 0;
};
struct Figures {
  double folder_mb = 0;
  double read_logs_mb_per_s = 0;
  std::vector<CycleFigures> cycles;
  bool restarted = false;
  double restart_secs = 0;
  double restart_rss_before_mb = 0;
  double restart_peak_rss_mb = 0;
  double restart_records = 0;
  bool drained = false;
  double drain_rss_before_mb = 0;
  double drain_peak_rss_mb = 0;
  double drain_secs = 0;
  double drain_records = 0;
  double drain_pushes = 0;
  double queue_file_mb = 0;
  double drain_written_mb = 0;
  double ingest_of_500_ms = 0;
};
Figures g_figures;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

const LogFolder& folder_of_20() {
  if (!g_folder) g_folder = std::make_unique<LogFolder>(g_megabytes * 1024 * 1024, 20);
  return *g_folder;
}

void BM_ReadLogsAlone(benchmark::State& state) {
  const LogFolder& folder = folder_of_20();
  const auto start = std::chrono::steady_clock::now();
  if (!bench::read_logs_loop(state, folder)) return;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_read_logs_rate = static_cast<double>(folder.bytes * state.iterations()) / secs;
  state.counters["folder_mb"] = static_cast<double>(folder.bytes) / kMiB;
  g_figures.folder_mb = static_cast<double>(folder.bytes) / kMiB;
  g_figures.read_logs_mb_per_s = g_read_logs_rate / kMiB;
  ::malloc_trim(0);
}

// The surroundings on the current data folder, with the application log (agent.log) bound there,
// as the application starts.
std::shared_ptr<const mirvek::agent::AgentEnv> bound_env() {
  auto env = std::make_shared<const mirvek::agent::AgentEnv>(mirvek::system_env(mirvek::config::data_dir()));
  mirvek::applog::bind_log(env);
  return env;
}

// An agent state reading `logs` from the logs only (with the default pattern when none is given),
// its data folder fresh under `data_root`.
std::shared_ptr<mirvek::agent::AgentState> logs_only_state(const fs::path& logs, const fs::path& data_root,
                                                           std::string_view pattern = {}) {
  fs::remove_all(data_root);
  fs::create_directories(data_root);
  ::setenv("PROGRAMDATA", data_root.c_str(), 1);
  fs::create_directories(mirvek::config::data_dir());
  mirvek::config::Config config;
  config.source.priority = std::string(mirvek::config::SourcePriority::kLogsOnly);
  config.source.connector.enabled = false;
  config.source.logs.enabled = true;
  config.source.logs.folder = logs.string();
  if (!pattern.empty()) config.source.logs.pattern = std::string(pattern);
  config.destination.apiUrl = "http://127.0.0.1:9/api/v1";
  config.destination.batchSize = 500;
  return std::make_shared<mirvek::agent::AgentState>(
      config, std::string("bench-token"),
      mirvek::agent::OutboundQueue::load(mirvek::config::data_dir() / mirvek::agent::kQueueFileName),
      bound_env());
}

void BM_ReadCycle(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  std::unique_ptr<LogFolder> own;
  const LogFolder* folder = nullptr;
  if (files == 20) {
    folder = &folder_of_20();
  } else {
    g_filled.reset();  // the drain is over: its queue need not stay in memory
    g_folder.reset();
    own = std::make_unique<LogFolder>(g_megabytes * 1024 * 1024, files);
    folder = own.get();
  }
  auto agent = logs_only_state(folder->logs, folder->root / "programdata");
  const bool reset = bench::reset_peak_resident();
  const double rss_before = mib(bench::resident_bytes());  // where the peak starts from
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One read cycle on a thread of its own, as the worker runs it.
    std::thread worker([&] { mirvek::agent::read_cycle(*agent); });
    worker.join();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = mib(bench::peak_resident_bytes());
  const auto status = mirvek::agent::agent_status_snapshot(*agent);
  if (status.lastReadError) {
    state.SkipWithError(status.lastReadError->c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(folder->bytes));
  state.counters["files"] = static_cast<double>(state.range(0));
  state.counters["queued"] = static_cast<double>(agent->queue.length());
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_reset"] = reset ? 1 : 0;
  std::error_code ec;
  state.counters["queue_file_mb"] =
      static_cast<double>(fs::file_size(mirvek::config::data_dir() / mirvek::agent::kQueueFileName, ec)) /
      kMiB;
  const double rate = static_cast<double>(folder->bytes) / secs;
  state.counters["mb_per_s"] = rate / kMiB;
  if (g_read_logs_rate > 0) state.counters["ratio_to_read_logs"] = rate / g_read_logs_rate;
  g_figures.cycles.push_back(CycleFigures{files, rate / kMiB,
                                          g_read_logs_rate > 0 ? rate / g_read_logs_rate : 0, rss_before,
                                          peak, static_cast<double>(agent->queue.length())});
  if (files == 20) g_filled = agent;  // for the drain
}

// The start after a large import: the queue file of ReadCycle/20 is loaded into a new agent state,
// as the application's start loads it, with the old state gone. Its time and peak RSS.
void BM_Restart(benchmark::State& state) {
  if (!g_filled) {
    state.SkipWithError("ReadCycle/20 left no queue");
    return;
  }
  const mirvek::config::Config config = g_filled->config.copy();
  g_filled.reset();
  const bool reset = bench::reset_peak_resident();
  const double rss_before = mib(bench::resident_bytes());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    g_filled = std::make_shared<mirvek::agent::AgentState>(
        config, std::string("bench-token"),
        mirvek::agent::OutboundQueue::load(mirvek::config::data_dir() / mirvek::agent::kQueueFileName),
        std::make_shared<mirvek::agent::AgentEnv>(mirvek::system_env(mirvek::config::data_dir())));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = mib(bench::peak_resident_bytes());
  g_figures.restarted = true;
  g_figures.restart_secs = secs;
  g_figures.restart_rss_before_mb = rss_before;
  g_figures.restart_peak_rss_mb = peak;
  g_figures.restart_records = static_cast<double>(g_filled->queue.length());
  state.counters["records"] = g_figures.restart_records;
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_reset"] = reset ? 1 : 0;
}

using bench::LoopbackIngest;

void BM_PushDrain(benchmark::State& state) {
  if (!g_filled) {
    state.SkipWithError("ReadCycle/20 left no queue");
    return;
  }
  LoopbackIngest server;
  mirvek::config::Config config = g_filled->config.copy();
  config.destination.apiUrl = server.base_url();
  g_filled->config.replace(config);
  const fs::path queue_file = mirvek::config::data_dir() / mirvek::agent::kQueueFileName;
  std::error_code ec;
  const auto file_bytes = fs::file_size(queue_file, ec);
  const std::size_t records = g_filled->queue.length();
  // One ingest request of 500 built from the full backlog, as the push builds it (lines read back
  // from the file, the body made from them), timed over a few builds.
  constexpr int kBuilds = 20;
  const auto build_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBuilds; ++i) {
    std::vector<std::string> sent;
    const auto batch =
        g_filled->queue.with([](const mirvek::agent::OutboundQueue& q) { return q.peek_lines(500); });
    benchmark::DoNotOptimize(
        mirvek::agent::ingest_body_from_lines("logs", mirvek::kProductVersion, batch, sent));
  }
  const double ingest_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count() /
      kBuilds;
  bench::reset_peak_resident();
  const double drain_rss_before = mib(bench::resident_bytes());
  const std::uint64_t written_before = bench::written_bytes();
  const auto drain_start = std::chrono::steady_clock::now();
  std::size_t pushes = 0;
  for (auto _ : state) {
    while (g_filled->queue.length() > 0) {
      const std::size_t before = g_filled->queue.length();
      mirvek::agent::push_queue(*g_filled);
      ++pushes;
      if (g_filled->queue.length() >= before) {
        const auto status = mirvek::agent::agent_status_snapshot(*g_filled);
        state.SkipWithError(status.lastPushError ? status.lastPushError->c_str()
                                                 : "the queue did not shrink");
        return;
      }
    }
  }
  const double drain_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
  const std::uint64_t written = bench::written_bytes() - written_before;
  g_figures.drained = true;
  g_figures.drain_rss_before_mb = drain_rss_before;
  g_figures.drain_peak_rss_mb = mib(bench::peak_resident_bytes());
  g_figures.drain_secs = drain_secs;
  g_figures.drain_records = static_cast<double>(records);
  g_figures.drain_pushes = static_cast<double>(pushes);
  g_figures.queue_file_mb = static_cast<double>(file_bytes) / kMiB;
  g_figures.drain_written_mb = static_cast<double>(written) / kMiB;
  g_figures.ingest_of_500_ms = ingest_ms;
  state.counters["ingest_of_500_ms"] = ingest_ms;
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.counters["records"] = static_cast<double>(records);
  state.counters["received"] = static_cast<double>(server.received());
  state.counters["pushes"] = static_cast<double>(pushes);
  state.counters["queue_file_mb"] = static_cast<double>(file_bytes) / kMiB;
  state.counters["written_mb"] = static_cast<double>(written) / kMiB;
  if (file_bytes > 0)
    state.counters["written_per_file_size"] = static_cast<double>(written) / static_cast<double>(file_bytes);
}

// The JSON shape: a folder holding one log of `rows` rows (or of about `bytes` bytes when `rows`
// is 0), either as CSV or as one JSON array of objects with the same columns and values, written
// in blocks so the bench holds none of it.
struct JsonShapeFolder {
  fs::path root;
  std::uint64_t bytes = 0;
  std::uint64_t rows = 0;

  JsonShapeFolder(bool json, std::uint64_t rows_wanted, std::uint64_t bytes_wanted) {
    std::string templ = (fs::temp_directory_path() / "mirvek-json-road-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    fs::create_directories(root / "logs");
    std::ofstream out(root / "logs" / (json ? "cassa.json" : "cassa.csv"), std::ios::binary);
    std::string block = json ? "[" : "Data;Tipo;Importo;Operatore;Stato\n";
    for (std::uint64_t n = 1; rows_wanted > 0 ? n <= rows_wanted : bytes + block.size() < bytes_wanted; ++n) {
      const auto day = fmt::format("2024-{:02}-{:02}", 1 + n % 12, 1 + n % 28);
      const auto time = fmt::format("{:02}:{:02}:{:02}", n % 24, (n / 24) % 60, (n / 7) % 60);
      const auto kind = bench::kCsvKinds[n % bench::kCsvKinds.size()];
      if (json) {
        block += fmt::format(
            R"({}{{"Data":"{} {}","Tipo":"{}","Importo":"{},{:02}","Operatore":"Op{}","Stato":"OK"}})",
            n > 1 ? "," : "", day, time, kind, n % 900, n % 100, n % 5);
      } else {
        block += fmt::format("{} {};{};{},{:02};Op{};OK\n", day, time, kind, n % 900, n % 100, n % 5);
      }
      ++rows;
      if (block.size() >= (1u << 20)) {
        out << block;
        bytes += block.size();
        block.clear();
      }
    }
    if (json) block += "]";
    out << block;
    bytes += block.size();
  }
  ~JsonShapeFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  JsonShapeFolder(const JsonShapeFolder&) = delete;
  JsonShapeFolder& operator=(const JsonShapeFolder&) = delete;
};

struct JsonShapeFigures {
  std::string name;
  double mb = 0;
  double rows = 0;
  double secs = 0;
  double cpu_secs = 0;  // of the whole process: on a busy machine a steadier figure than the time
  double peak_rss_mb = 0;
  double queued = 0;
};
std::vector<JsonShapeFigures> g_json_shape;

double process_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One read cycle over `folder` into a fresh data folder, as BM_ReadCycle runs it.
void json_road(benchmark::State& state, const std::string& name, bool json, std::uint64_t rows,
               std::uint64_t bytes) {
  const JsonShapeFolder folder(json, rows, bytes);
  auto agent = logs_only_state(folder.root / "logs", folder.root / "programdata");
  bench::reset_peak_resident();
  const double cpu_start = process_cpu_secs();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::thread worker([&] { mirvek::agent::read_cycle(*agent); });
    worker.join();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_secs = process_cpu_secs() - cpu_start;
  const double peak = mib(bench::peak_resident_bytes());
  if (const auto status = mirvek::agent::agent_status_snapshot(*agent); status.lastReadError) {
    state.SkipWithError(status.lastReadError->c_str());
    return;
  }
  const auto queued = static_cast<double>(agent->queue.length());
  state.SetBytesProcessed(static_cast<std::int64_t>(folder.bytes));
  state.counters["rows"] = static_cast<double>(folder.rows);
  state.counters["queued"] = queued;
  state.counters["peak_rss_mb"] = peak;
  state.counters["cpu_s"] = cpu_secs;
  g_json_shape.push_back(
      {name, mib(folder.bytes), static_cast<double>(folder.rows), secs, cpu_secs, peak, queued});
}

constexpr std::uint64_t kJsonShapeRows = 160'000;

void BM_JsonRoadCsv(benchmark::State& state) { json_road(state, "CSV, 160k rows", false, kJsonShapeRows, 0); }
void BM_JsonRoadArray(benchmark::State& state) {
  json_road(state, "JSON array, 160k rows", true, kJsonShapeRows, 0);
}
void BM_JsonRoadLargeArray(benchmark::State& state) {
  const auto mb = static_cast<std::uint64_t>(state.range(0));
  json_road(state, fmt::format("JSON array, {} MB", mb), true, 0, mb * 1000 * 1000);
}

void print_json_shape(std::ostream& out) {
  out << fmt::format("\nThe JSON shape\n{:<24} {:>8} {:>10} {:>8} {:>8} {:>8} {:>12} {:>10}\n", "log", "MiB",
                     "rows", "s", "CPU s", "MiB/s", "peak RSS MB", "queued");
  for (const auto& f : g_json_shape) {
    out << fmt::format("{:<24} {:>8.1f} {:>10.0f} {:>8.2f} {:>8.2f} {:>8.2f} {:>12.1f} {:>10.0f}\n", f.name,
                       f.mb, f.rows, f.secs, f.cpu_secs, f.mb / f.secs, f.peak_rss_mb, f.queued);
  }
  // The 160k rows as JSON against the same rows as CSV, run by run.
  for (std::size_t i = 0; i + 1 < g_json_shape.size(); ++i) {
    const auto& csv = g_json_shape[i];
    const auto& json = g_json_shape[i + 1];
    if (csv.name.starts_with("CSV") && json.name.starts_with("JSON array, 160k") && csv.secs > 0 &&
        csv.cpu_secs > 0)
      out << fmt::format("JSON 160k / CSV 160k: time {:.2f}, CPU {:.2f}\n", json.secs / csv.secs,
                         json.cpu_secs / csv.cpu_secs);
  }
}

void print_table(std::ostream& out) {
  const Figures& f = g_figures;
  out << fmt::format("\nThe log road over {:.0f} MiB of logs\n", f.folder_mb);
  out << fmt::format("{:<44} {:>12}\n", "read_logs alone (MiB/s)",
                     fmt::format("{:.2f}", f.read_logs_mb_per_s));
  out << fmt::format("{:<12} {:>10} {:>10} {:>14} {:>14} {:>12}\n", "read cycle", "MiB/s", "ratio",
                     "RSS before MB", "peak RSS MB", "queued");
  for (const CycleFigures& c : f.cycles) {
    out << fmt::format("{:<12} {:>10.2f} {:>10.2f} {:>14.1f} {:>14.1f} {:>12.0f}\n",
                       fmt::format("{} files", c.files), c.mb_per_s, c.ratio, c.rss_before_mb, c.peak_rss_mb,
                       c.queued);
  }
  if (f.restarted) {
    out << fmt::format("{:<44} {:>12.0f}\n", "start with the backlog: records loaded", f.restart_records);
    out << fmt::format("{:<44} {:>12.2f}\n", "start with the backlog: load (s)", f.restart_secs);
    out << fmt::format("{:<44} {:>12.1f}\n", "start with the backlog: RSS before (MB)",
                       f.restart_rss_before_mb);
    out << fmt::format("{:<44} {:>12.1f}\n", "start with the backlog: peak RSS (MB)", f.restart_peak_rss_mb);
  }
  if (f.drained) {
    out << fmt::format("{:<44} {:>12.2f}\n", "one ingest request of 500 at the backlog (ms)",
                       f.ingest_of_500_ms);
    out << fmt::format("{:<44} {:>12.2f}\n", "drain in pushes of 500 (s)", f.drain_secs);
    out << fmt::format("{:<44} {:>12.1f}\n", "drain: RSS before (MB)", f.drain_rss_before_mb);
    out << fmt::format("{:<44} {:>12.1f}\n", "drain: peak RSS (MB)", f.drain_peak_rss_mb);
    out << fmt::format("{:<44} {:>12.0f}\n", "records drained", f.drain_records);
    out << fmt::format("{:<44} {:>12.0f}\n", "pushes", f.drain_pushes);
    out << fmt::format("{:<44} {:>12.1f}\n", "queue file at the start (MiB)", f.queue_file_mb);
    out << fmt::format("{:<44} {:>12.1f}\n", "written during the drain (MiB)", f.drain_written_mb);
    out << fmt::format("{:<44} {:>12.2f}\n", "written / starting size",
                       f.queue_file_mb > 0 ? f.drain_written_mb / f.queue_file_mb : 0);
  }
}

// ---- Many files ----

// A folder of CSV logs of `files` files of `rows` rows each (or, with `one_file`, the same rows in
// a single file), every row different.
struct FilesFolder {
  fs::path root;
  fs::path logs;
  std::uint64_t rows = 0;

  FilesFolder(int files, int rows_per_file, bool one_file) {
    std::string templ = (fs::temp_directory_path() / "mirvek-files-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    logs = root / "logs";
    fs::create_directories(logs);
    std::string text;
    std::uint64_t n = 0;
    auto flush = [&](int f) {
      const fs::path path = logs / fmt::format("cassa_{:05}.csv", f);
      std::ofstream(path, std::ios::binary) << text;
      // One day per file, oldest first, as a machine writes them.
      const timespec t{static_cast<time_t>(1'600'000'000 + 86'400LL * f), 0};
      const timespec times[2] = {t, t};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
      text.clear();
    };
    for (int f = 0; f < files; ++f) {
      if (text.empty()) text = "Data;Tipo;Importo;Operatore;Stato\r\n";
      for (int r = 0; r < rows_per_file; ++r) {
        ++n;
        const auto day = fmt::format("20{:02}-{:02}-{:02}", 10 + n / 400000 % 80, 1 + n % 12, 1 + n % 28);
        text += fmt::format("{} {:02}:{:02}:{:02};{};{},{:02};Op{};OK\r\n", day, n % 24, (n / 24) % 60,
                            (n / 7) % 60, bench::kCsvKinds[n % bench::kCsvKinds.size()],
                            n % 900 + n / 900 % 1000, n % 100, n % 5);
      }
      if (!one_file) flush(f);
    }
    if (one_file) flush(0);
    rows = n;
  }
  ~FilesFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  FilesFolder(const FilesFolder&) = delete;
  FilesFolder& operator=(const FilesFolder&) = delete;
};

// CPU seconds the whole process has used so far, user and system, every thread included.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct ImportFigures {
  std::string shape;
  double secs = 0;
  double cpu_secs = 0;
  double peak_rss_mb = 0;
  double queued = 0;
  std::uint64_t commits = 0;
  std::uint64_t flushes = 0;
};
std::vector<ImportFigures> g_imports;
struct IdleFigures {
  int files = 0;
  double import_secs = 0;
  double first_cycle_secs = 0;  // a fresh process's first cycle: logs-state.json parsed once
  double first_cycle_cpu = 0;
  double cycle_secs = 0;  // later cycles, on average
  double cycle_cpu = 0;
  double fresh_cycle_rss_mb = 0;
};
std::vector<IdleFigures> g_idle;

// One read cycle on a thread of its own, as the worker runs it; false (and the run marked) on a
// read error.
bool one_cycle(benchmark::State& state, mirvek::agent::AgentState& agent) {
  std::thread worker([&] { mirvek::agent::read_cycle(agent); });
  worker.join();
  const auto status = mirvek::agent::agent_status_snapshot(agent);
  if (status.lastReadError) {
    state.SkipWithError(status.lastReadError->c_str());
    return false;
  }
  return true;
}

// The first import of a folder of `files` files of `rows` rows (range 2: 1 for the same rows in
// one file), as the application runs it.
void BM_FilesImport(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const bool one_file = state.range(2) == 1;
  const FilesFolder folder(files, rows, one_file);
  auto agent = logs_only_state(folder.logs, folder.root / "programdata", "*.csv");
  const mirvek::testing::CommitWatch commits(agent->logs);
  bench::reset_peak_resident();
  const double cpu0 = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one_cycle(state, *agent)) return;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ImportFigures f;
  f.cpu_secs = cpu_seconds() - cpu0;
  f.shape = one_file ? fmt::format("1 file of {} rows", files * rows)
                     : fmt::format("{} files x {} rows", files, rows);
  f.secs = secs;
  f.peak_rss_mb = mib(bench::peak_resident_bytes());
  f.queued = static_cast<double>(agent->queue.length());
  f.commits = commits.writes();
  f.flushes = commits.flushes();
  state.counters["rows"] = static_cast<double>(folder.rows);
  state.counters["queued"] = f.queued;
  state.counters["peak_rss_mb"] = f.peak_rss_mb;
  state.counters["commits"] = static_cast<double>(f.commits);
  state.counters["flushes"] = static_cast<double>(f.flushes);
  g_imports.push_back(f);
}

// Read cycles over an unchanged folder of `files` files, once all are remembered: in the process
// that imported them, and in a fresh one that reads logs-state.json once.
void BM_FilesIdle(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const FilesFolder folder(files, 1, false);
  auto agent = logs_only_state(folder.logs, folder.root / "programdata", "*.csv");
  IdleFigures f;
  f.files = files;
  auto t0 = std::chrono::steady_clock::now();
  if (!one_cycle(state, *agent)) return;
  f.import_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  constexpr int kCycles = 5;
  const std::size_t queued = agent->queue.length();
  double cpu0 = cpu_seconds();
  t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      if (!one_cycle(state, *agent)) return;
    }
  }
  f.cycle_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / kCycles /
                 static_cast<double>(state.iterations());
  f.cycle_cpu = (cpu_seconds() - cpu0) / kCycles / static_cast<double>(state.iterations());
  if (agent->queue.length() != queued) {
    state.SkipWithError("an idle cycle queued something");
    return;
  }
  // A fresh process: a new state on the same data folder.
  const mirvek::config::Config config = agent->config.copy();
  agent.reset();
  bench::reset_peak_resident();
  t0 = std::chrono::steady_clock::now();
  auto fresh = std::make_shared<mirvek::agent::AgentState>(
      config, std::string("bench-token"),
      mirvek::agent::OutboundQueue::load(mirvek::config::data_dir() / mirvek::agent::kQueueFileName),
      std::make_shared<mirvek::agent::AgentEnv>(mirvek::system_env(mirvek::config::data_dir())));
  const auto t1 = std::chrono::steady_clock::now();
  cpu0 = cpu_seconds();
  if (!one_cycle(state, *fresh)) return;
  f.first_cycle_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  f.first_cycle_cpu = cpu_seconds() - cpu0;
  (void)t0;
  f.fresh_cycle_rss_mb = mib(bench::peak_resident_bytes());
  state.counters["files"] = files;
  state.counters["cycle_s"] = f.cycle_secs;
  state.counters["first_cycle_s"] = f.first_cycle_secs;
  state.counters["import_s"] = f.import_secs;
  g_idle.push_back(f);
}

void print_files_table(std::ostream& out) {
  if (g_imports.empty() && g_idle.empty()) return;
  out << "\nMany files: the first import, as the application runs it\n";
  out << fmt::format("{:<26} {:>9} {:>8} {:>9} {:>9} {:>12} {:>10} {:>8} {:>8}\n", "shape", "secs", "ratio",
                     "CPU s", "CPU ratio", "peak RSS MB", "queued", "commits", "flushes");
  // Each shape beside the one file holding the same rows, which comes right after it.
  for (std::size_t i = 0; i < g_imports.size(); ++i) {
    const ImportFigures& f = g_imports[i];
    double ratio = 0;
    double cpu_ratio = 0;
    if (i + 1 < g_imports.size() && g_imports[i + 1].queued == f.queued && g_imports[i + 1].secs > 0) {
      ratio = f.secs / g_imports[i + 1].secs;
      if (g_imports[i + 1].cpu_secs > 0) cpu_ratio = f.cpu_secs / g_imports[i + 1].cpu_secs;
    }
    out << fmt::format("{:<26} {:>9.2f} {:>8} {:>9.2f} {:>9} {:>12.1f} {:>10.0f} {:>8} {:>8}\n", f.shape,
                       f.secs, ratio > 0 ? fmt::format("{:.2f}", ratio) : "", f.cpu_secs,
                       cpu_ratio > 0 ? fmt::format("{:.2f}", cpu_ratio) : "", f.peak_rss_mb, f.queued,
                       f.commits, f.flushes);
  }
  if (g_idle.empty()) return;
  out << fmt::format(
      "\nIdle cycles over an unchanged folder\n{:>8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12}\n", "files",
      "import s", "same s", "same CPU", "fresh s", "fresh CPU", "fresh RSS MB");
  for (const auto& f : g_idle) {
    out << fmt::format("{:>8} {:>10.2f} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>12.1f}\n", f.files,
                       f.import_secs, f.cycle_secs, f.cycle_cpu, f.first_cycle_secs, f.first_cycle_cpu,
                       f.fresh_cycle_rss_mb);
  }
}

// FilesSmall and FilesIdle at each of `counts` files.
void register_files_counts(const std::vector<int>& counts) {
  for (const int n : counts) {
    benchmark::RegisterBenchmark("FilesSmall", BM_FilesImport)
        ->Args({n, 10, 0})
        ->Args({n, 10, 1})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  for (const int n : counts) {
    benchmark::RegisterBenchmark("FilesIdle", BM_FilesIdle)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
}

void register_files_shapes() {
  // Each shape, then the same rows in one file (range 2 = 1).
  benchmark::RegisterBenchmark("FilesDaily", BM_FilesImport)
      ->Args({3650, 60, 0})
      ->Args({3650, 60, 1})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("FilesSmall", BM_FilesImport)
      ->Args({20000, 10, 0})
      ->Args({20000, 10, 1})
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  benchmark::RegisterBenchmark("FilesIdle", BM_FilesIdle)
      ->Arg(40000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
}

}  // namespace

BENCHMARK(BM_ReadLogsAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadCycle)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Restart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PushDrain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReadCycle)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  if (const char* mb = std::getenv("MIRVEK_BENCH_MB"); mb != nullptr && std::atoi(mb) > 0) {
    g_megabytes = static_cast<std::size_t>(std::atoi(mb));
  }
  // --size=MB, --shape=json, --files and --counts are ours; everything else goes to the benchmark library.
  int kept = 1;
  bool json_shape = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shape=json") == 0) {
      json_shape = true;
    } else if (std::strncmp(argv[i], "--size=", 7) == 0 && std::atoi(argv[i] + 7) > 0) {
      g_megabytes = static_cast<std::size_t>(std::atoi(argv[i] + 7));
    } else if (std::strcmp(argv[i], "--files") == 0) {
      register_files_shapes();
    } else if (std::strncmp(argv[i], "--counts=", 9) == 0) {
      std::vector<int> counts;
      for (const char* p = argv[i] + 9; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n <= 0) break;
        counts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
      register_files_counts(counts);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  std::string json_filter = "--benchmark_filter=^JsonRoad";
  if (json_shape) {
    for (auto* b :
         {benchmark::RegisterBenchmark("JsonRoadCsv", BM_JsonRoadCsv),
          benchmark::RegisterBenchmark("JsonRoadArray", BM_JsonRoadArray),
          benchmark::RegisterBenchmark("JsonRoadLargeArray", BM_JsonRoadLargeArray)->Arg(50)->Arg(200)})
      b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    // Only the JSON shape, unless a filter of the caller's picks among it.
    if (std::none_of(argv + 1, argv + argc,
                     [](const char* a) { return std::strncmp(a, "--benchmark_filter", 18) == 0; }))
      argv[argc++] = json_filter.data();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The agent logs each push on standard output; the report goes to the real one, the log lines
  // (still kept in agent.log) nowhere.
  std::cout.flush();
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    std::ofstream report(fmt::format("/dev/fd/{}", report_fd));
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (json_shape) {
      print_json_shape(report);
    } else {
      print_table(report);
      print_files_table(report);
    }
    report.flush();
  }
  benchmark::Shutdown();
  g_filled.reset();
  g_folder.reset();
  return 0;
}
