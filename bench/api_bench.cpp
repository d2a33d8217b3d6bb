// Decoding the server's answer when it carries many members besides the record's own: the cost
// per member should stay flat as the answer grows (linear in its size), so the push thread is held
// for milliseconds, not minutes, whatever a server sends within the 16 MiB cap.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "agent/api.h"

namespace {

std::string answer_with(std::int64_t members) {
  std::string body = "{";
  for (std::int64_t i = 0; i < members; ++i) body += fmt::format("\"m{}\":{},", i, i);
  body += R"("snapshots":1,"events":2,"duplicates":3})";
  return body;
}

void BM_IngestAnswerOfManyMembers(benchmark::State& state) {
  const std::string body = answer_with(state.range(0));
  for (auto _ : state) {
    auto result = mirvek::agent::ingest_result_from_text(body);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_IngestAnswerOfManyMembers)
    ->RangeMultiplier(4)
    ->Range(1 << 12, 1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
