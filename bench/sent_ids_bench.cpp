// The memory the queue keeps of the ids the server accepted: 1,000,000 accepted records removed
// through the queue in pushes of 500, as the push removes them, then five more cycles of 200,000
// each, which turn the ring. For each stage: the bytes the memory holds (its own count), the
// process's resident memory, and the time of one removal of 500.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "proc_stats.h"
#include "queue/queue.h"

namespace {

// An id of the agent's form: the SHA-256 of the record's text, as 64 lowercase hex digits.
std::string record_id(std::uint64_t n) {
  const std::string text = fmt::format("record {}", n);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string id(64, '0');
  mirvek::hex_lower_32(digest, id.data());
  return id;
}

namespace fs = std::filesystem;
namespace bench = mirvek::bench;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kBatch = 500;

struct Stage {
  std::string name;
  std::uint64_t accepted = 0;
  std::size_t remembered = 0;
  std::size_t bytes = 0;
  double rss_mb = 0;
  double us_per_batch = 0;
};
std::vector<Stage> g_stages;

void BM_RememberedIds(benchmark::State& state) {
  std::string templ = (fs::temp_directory_path() / "mirvek-sent-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
  const fs::path root = templ;
  ::malloc_trim(0);
  const double rss_start = static_cast<double>(bench::resident_bytes()) / kMiB;
  for (auto _ : state) {
    mirvek::agent::OutboundQueue queue(root / "queue.jsonl");
    std::uint64_t n = 0;
    std::vector<std::string> batch;
    // Accepts `count` more records, in pushes of 500, and notes where the memory stands.
    auto accept = [&](std::uint64_t count, std::string name) {
      const auto start = std::chrono::steady_clock::now();
      for (std::uint64_t done = 0; done < count; done += kBatch) {
        batch.clear();
        for (std::size_t i = 0; i < kBatch; ++i) batch.push_back(record_id(n++));
        queue.remove_accepted(batch);
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      ::malloc_trim(0);
      g_stages.push_back(Stage{std::move(name), n, queue.sent_ids().size(), queue.sent_ids().bytes(),
                               static_cast<double>(bench::resident_bytes()) / kMiB,
                               us / static_cast<double>(count / kBatch)});
    };
    accept(1'000'000, "first 1,000,000");
    for (int cycle = 1; cycle <= 5; ++cycle) accept(200'000, fmt::format("cycle {}", cycle));
    state.counters["bytes"] = static_cast<double>(queue.sent_ids().bytes());
    state.counters["bound_bytes"] = static_cast<double>(mirvek::agent::SentIds::bytes_at(1'000'000));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::cout << fmt::format("resident at start: {:.1f} MiB\n", rss_start);
}

}  // namespace

BENCHMARK(BM_RememberedIds)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << fmt::format("\nRemembered ids (bound {} bytes for 1,000,000):\n",
                           mirvek::agent::SentIds::bytes_at(1'000'000));
  std::cout << fmt::format("{:<16} {:>10} {:>11} {:>11} {:>9} {:>13}\n", "stage", "accepted", "remembered",
                           "bytes", "rss_mib", "us_per_500");
  for (const auto& s : g_stages) {
    std::cout << fmt::format("{:<16} {:>10} {:>11} {:>11} {:>9.1f} {:>13.1f}\n", s.name, s.accepted,
                             s.remembered, s.bytes, s.rss_mb, s.us_per_batch);
  }
  return 0;
}
