// The outbound queue at a large backlog (100,000 pending records, about 50 MB on disk): the cost of
// queueing one record, of removing a pushed batch of 500, and of reading the status while the
// queue file is being rewritten.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "agent/read_cycle.h"
#include "agent/state.h"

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
  agent::OutboundQueue q = agent::queue_load(folder.path / "queue.jsonl");
  std::vector<agent::QueueRecord> records;
  for (next = 0; next < size; ++next) records.push_back(agent::queue_record_of(event(next)));
  q.push_many(std::move(records));
  return agent::queue_load(folder.path / "queue.jsonl");
}

// Takes the 500 oldest ids and appends 500 new records, so the backlog keeps its size.
std::vector<std::string> oldest_500_and_refill(agent::OutboundQueue& q, std::int64_t& next) {
  std::vector<std::string> ids;
  for (const auto& r : q.peek_batch(500)) ids.push_back(r.id);
  std::vector<agent::QueueRecord> refill;
  for (int i = 0; i < 500; ++i) refill.push_back(agent::queue_record_of(event(next++)));
  q.push_many(std::move(refill));
  return ids;
}

// Arguments: the backlog, and 1 to flush to the device as the log-folder read does before its read
// state is recorded. The same cost at a small backlog shows that it does not grow with the backlog.
void BM_QueueOneRecord(benchmark::State& st) {
  Folder folder;
  std::int64_t next = 0;
  agent::OutboundQueue q = backlog(folder, next, st.range(0));
  const bool flushed = st.range(1) != 0;
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<agent::QueueRecord> one{agent::queue_record_of(event(next++))};
    st.ResumeTiming();
    benchmark::DoNotOptimize(q.push_many(std::move(one), flushed));
  }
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
  auto state = std::make_shared<agent::AgentState>(config::Config{}, std::nullopt, backlog(folder, next));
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

}  // namespace

BENCHMARK_MAIN();
