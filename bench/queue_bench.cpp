// The outbound queue at a large backlog (100,000 pending records, about 50 MB on disk): the cost of
// queueing one record, of removing a pushed batch of 500, and of reading the status while the
// queue file is being rewritten. At 1,000,000 pending records: the load at start (time, resident
// memory), queueing one record, removing a batch of 500, draining the whole queue (bytes written
// against the file's size) and building one ingest request of 500. And the queue's line reader
// against the quick reader and parse_json, checking 200,000 lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/read_cycle.h"
#include "agent/state.h"
#include "common/json_quick.h"
#include "common/json_read.h"
#include "common/product.h"
#include "proc_stats.h"
#include "queue/queue_line.h"
#include "queue/queue_text.h"

namespace {

namespace fs = std::filesystem;
using namespace mirvek;

constexpr int kBacklog = 100'000;

parse::EventPayload event(std::int64_t n) {
  parse::EventPayload e;
  e.externalId = parse::external_id({"bench", fmt::format("{}", n)});
  e.occurredAt = "2024-05-03T09:00:00+00:00";
  e.businessDate = "2024-05-03";
  e.kind = "DISPENSE_CHANGE";
  e.dispenseCents = 3550;
  e.amountCents = -3550;
  e.operator_ = "Mario Rossi";
  e.description = "Resto erogato al cliente";
  e.raw = fmt::format("2024-05-03 09:00:00;RESTO;35,50;Mario Rossi;Resto erogato al cliente;cassa 1;{}", n);
  return e;
}

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "mirvek-queue-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~Folder() { fs::remove_all(path); }
};

// A queue file of `size` records, loaded.
agent::OutboundQueue backlog(const Folder& folder, std::int64_t& next, std::int64_t size = kBacklog) {
  agent::OutboundQueue q = agent::OutboundQueue::load(folder.path / "queue.jsonl");
  std::vector<agent::QueueLine> lines;
  for (next = 0; next < size; ++next) lines.push_back(agent::queue_line_of(event(next)));
  q.push_lines(std::move(lines));
  return agent::OutboundQueue::load(folder.path / "queue.jsonl");
}

// Takes the 500 oldest ids and appends 500 new records, so the backlog keeps its size.
std::vector<std::string> oldest_500_and_refill(agent::OutboundQueue& q, std::int64_t& next) {
  std::vector<std::string> ids;
  for (const auto& l : q.peek_lines(500)) ids.push_back(l.id);
  std::vector<agent::QueueLine> refill;
  for (int i = 0; i < 500; ++i) refill.push_back(agent::queue_line_of(event(next++)));
  q.push_lines(std::move(refill));
  return ids;
}

// Each iteration queues one new record (made outside the timing) as the agent does.
void queue_one_per_iteration(benchmark::State& st, agent::OutboundQueue& q, std::int64_t& next,
                             bool flushed) {
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<agent::QueueLine> one{agent::queue_line_of(event(next++))};
    st.ResumeTiming();
    benchmark::DoNotOptimize(q.push_lines(std::move(one), flushed));
  }
}

// Arguments: the backlog, and 1 to flush to the device as the log-folder read does before its read
// state is recorded. The same cost at a small backlog shows that it does not grow with the backlog.
void BM_QueueOneRecord(benchmark::State& st) {
  Folder folder;
  std::int64_t next = 0;
  agent::OutboundQueue q = backlog(folder, next, st.range(0));
  const bool flushed = st.range(1) != 0;
  queue_one_per_iteration(st, q, next, flushed);
  st.counters["pending"] = static_cast<double>(q.length());
  st.counters["file_MB"] = static_cast<double>(fs::file_size(folder.path / "queue.jsonl")) / 1e6;
}
BENCHMARK(BM_QueueOneRecord)
    ->ArgNames({"backlog", "flushed"})
    ->Args({1000, 0})
    ->Args({kBacklog, 0})
    ->Args({kBacklog, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void BM_RemoveBatchOf500AtBacklog(benchmark::State& st) {
  Folder folder;
  std::int64_t next = 0;
  agent::OutboundQueue q = backlog(folder, next);
  for (auto _ : st) {
    st.PauseTiming();
    const std::vector<std::string> ids = oldest_500_and_refill(q, next);
    st.ResumeTiming();
    q.remove_ids(ids);
  }
  st.counters["pending"] = static_cast<double>(q.length());
}
BENCHMARK(BM_RemoveBatchOf500AtBacklog)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StatusWhileQueueIsRewritten(benchmark::State& st) {
  Folder folder;
  std::int64_t next = 0;
  auto state =
      std::make_shared<agent::AgentState>(config::Config{}, std::nullopt, backlog(folder, next),
                                          std::make_shared<agent::AgentEnv>(system_env(folder.path)));
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    while (!stop) {
      state->queue.with([&](agent::OutboundQueue& q) { q.remove_ids(oldest_500_and_refill(q, next)); });
      ++rewrites;
    }
  });
  for (auto _ : st) benchmark::DoNotOptimize(agent::agent_status_snapshot(*state));
  stop = true;
  writer.join();
  st.counters["rewrites_meanwhile"] = rewrites.load();
}
BENCHMARK(BM_StatusWhileQueueIsRewritten)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// ---- at 1,000,000 pending records ----

constexpr std::int64_t kMillion = 1'000'000;

// Resident memory now and at its peak, in MB.
double rss_mb() { return static_cast<double>(bench::resident_bytes()) / 1e6; }
double peak_rss_mb() { return static_cast<double>(bench::peak_resident_bytes()) / 1e6; }
// Bytes written so far.
double written_bytes() { return static_cast<double>(bench::written_bytes()); }

// One queue file of a million records, written once for all cases; each case works on a copy.
const fs::path& million_file() {
  static Folder folder;
  static const fs::path file = [] {
    const fs::path p = folder.path / "million.jsonl";
    std::ofstream out(p, std::ios::binary);
    std::string chunk;
    for (std::int64_t n = 0; n < kMillion; ++n) {
      chunk += agent::queue_line_of(event(n)).line;
      chunk += '\n';
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        chunk.clear();
      }
    }
    out << chunk;
    return p;
  }();
  return file;
}

agent::OutboundQueue million_queue(const Folder& folder) {
  fs::copy_file(million_file(), folder.path / "queue.jsonl", fs::copy_options::overwrite_existing);
  return agent::OutboundQueue::load(folder.path / "queue.jsonl");
}

void BM_LoadAtMillion(benchmark::State& st) {
  Folder folder;
  fs::copy_file(million_file(), folder.path / "queue.jsonl");
  double delta = 0;
  for (auto _ : st) {
    const double before = rss_mb();
    agent::OutboundQueue q = agent::OutboundQueue::load(folder.path / "queue.jsonl");
    delta = rss_mb() - before;
    if (q.length() != static_cast<std::size_t>(kMillion)) st.SkipWithError("records lost at load");
  }
  st.counters["rss_delta_MB"] = delta;
  st.counters["peak_rss_MB"] = peak_rss_mb();
  st.counters["file_MB"] = static_cast<double>(fs::file_size(million_file())) / 1e6;
}
BENCHMARK(BM_LoadAtMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueueOneRecordAtMillion(benchmark::State& st) {
  Folder folder;
  agent::OutboundQueue q = million_queue(folder);
  std::int64_t next = kMillion;
  const bool flushed = st.range(0) != 0;
  queue_one_per_iteration(st, q, next, flushed);
  st.counters["pending"] = static_cast<double>(q.length());
}
BENCHMARK(BM_QueueOneRecordAtMillion)
    ->ArgName("flushed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void BM_RemoveBatchOf500AtMillion(benchmark::State& st) {
  Folder folder;
  agent::OutboundQueue q = million_queue(folder);
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<std::string> ids;
    for (const auto& l : q.peek_lines(500)) ids.push_back(l.id);
    st.ResumeTiming();
    q.remove_ids(ids);
  }
  st.counters["pending"] = static_cast<double>(q.length());
}
BENCHMARK(BM_RemoveBatchOf500AtMillion)->Unit(benchmark::kMillisecond)->Iterations(200);

// The whole backlog sent in batches of 500, each read back, made into a request and removed.
void BM_DrainMillionInBatchesOf500(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    Folder folder;
    agent::OutboundQueue q = million_queue(folder);
    const double start_size = static_cast<double>(fs::file_size(folder.path / "queue.jsonl"));
    const double written_before = written_bytes();
    st.ResumeTiming();
    std::size_t batches = 0;
    std::vector<std::string> sent;
    while (q.length() > 0) {
      const auto batch = q.peek_lines(500);
      benchmark::DoNotOptimize(agent::ingest_body_from_lines("logs", kProductVersion, batch, sent));
      q.remove_ids(sent);
      ++batches;
    }
    st.PauseTiming();
    const double written = written_bytes() - written_before;
    st.counters["batches"] = static_cast<double>(batches);
    st.counters["written_MB"] = written / 1e6;
    st.counters["written_per_file_size"] = written / start_size;
    st.counters["final_file_bytes"] = static_cast<double>(fs::file_size(folder.path / "queue.jsonl"));
    st.ResumeTiming();
  }
}
BENCHMARK(BM_DrainMillionInBatchesOf500)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_IngestRequestOf500AtMillion(benchmark::State& st) {
  Folder folder;
  agent::OutboundQueue q = million_queue(folder);
  std::vector<std::string> sent;
  std::size_t body = 0;
  for (auto _ : st) {
    const auto batch = q.peek_lines(500);
    body = agent::ingest_body_from_lines("logs", kProductVersion, batch, sent).size();
    benchmark::DoNotOptimize(body);
  }
  st.counters["records"] = static_cast<double>(sent.size());
  st.counters["body_KB"] = static_cast<double>(body) / 1e3;
}
BENCHMARK(BM_IngestRequestOf500AtMillion)->Unit(benchmark::kMillisecond)->Iterations(100);

// The figure in queue/queue_text.h: 200,000 event lines in the written form, each checked whole by
// the queue's own reader, by the quick reader's surely_json and by parse_json with the queue line's
// limits, five rounds each; sec_per_line is the figure.
const std::vector<std::string>& written_event_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    out.reserve(200'000);
    for (std::int64_t n = 0; n < 200'000; ++n) out.push_back(agent::queue_line_of(event(n)).line);
    return out;
  }();
  return lines;
}

template <class Check>
void check_written_lines(benchmark::State& st, Check&& check) {
  const auto& lines = written_event_lines();
  std::size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  for (auto _ : st) {
    std::size_t taken = 0;
    for (const auto& line : lines) taken += check(line) ? 1 : 0;
    if (taken != lines.size()) st.SkipWithError("a line in the written form was not taken");
    benchmark::DoNotOptimize(taken);
  }
  st.counters["sec_per_line"] =
      benchmark::Counter(static_cast<double>(lines.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  st.counters["bytes_per_line"] = static_cast<double>(bytes) / static_cast<double>(lines.size());
}

void BM_CheckLinesQueueReader(benchmark::State& st) {
  check_written_lines(st, [](std::string_view line) { return agent::split_written_line(line).has_value(); });
}
BENCHMARK(BM_CheckLinesQueueReader)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_CheckLinesSurelyJson(benchmark::State& st) {
  check_written_lines(st, [](std::string_view line) {
    bool given = false;
    return surely_json(
        [&]() {
          const std::string_view piece = given ? std::string_view() : line;
          given = true;
          return piece;
        },
        kQueueLineJsonDepth);
  });
}
BENCHMARK(BM_CheckLinesSurelyJson)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

void BM_CheckLinesParseJson(benchmark::State& st) {
  check_written_lines(st, [](std::string_view line) {
    return parse_json(line, {.max_depth = kQueueLineJsonDepth, .unique_top_keys = true}).has_value();
  });
}
BENCHMARK(BM_CheckLinesParseJson)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
