// Throughput of the log-folder reader over a 100 MB folder of CSV and text logs made at run time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "log_folder.h"
#include "logs/listing.h"
#include "logs/log_file_read.h"
#include "logs/reader.h"
#include "logs/text_decode.h"
#include "parse/csv.h"

namespace {

using Folder = mirvek::bench::LogFolder;

// One folder of 100 MB in 20 files (half CSV, half text) for every benchmark of the run, removed at exit.
const Folder& bench_folder() {
  static Folder folder(100u * 1024 * 1024, 20);
  return folder;
}

void BM_ReadLogsFolder(benchmark::State& state) { mirvek::bench::read_logs_loop(state, bench_folder()); }
BENCHMARK(BM_ReadLogsFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The reader's own share: listing, reading, decoding, line cutting and CSV splitting, without
// the row parsers. Shows how much of the full read is spent outside the parsers.
void BM_ReadDecodeSplitOnly(benchmark::State& state) {
  const Folder& folder = bench_folder();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const auto& path : mirvek::logs::list_log_files(folder.logs.string(), "*.log;*.csv")) {
      auto bytes = mirvek::logs::read_log_file(path);
      if (!bytes) {
        state.SkipWithError(bytes.error().c_str());
        return;
      }
      const std::string text = mirvek::logs::decode_text(*bytes, "auto");
      const char delimiter = mirvek::parse::detect_delimiter(text, "auto");
      const bool csv = mirvek::logs::log_format_of(path, "auto") == mirvek::logs::LogFormat::csv;
      mirvek::for_each_line(text, [&](std::string_view line, std::uint64_t) {
        if (mirvek::logs::is_blank_line(line)) return true;
        ++lines;
        if (csv)
          benchmark::DoNotOptimize(
              mirvek::parse::split_csv_line(line, static_cast<unsigned char>(delimiter)));
        return true;
      });
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReadDecodeSplitOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// Decoding a till's log written in Latin-1 (accented words on every line), as the reader decodes
// a file that is not UTF-8: each line that is not UTF-8 on its own is taken as Latin-1.
void BM_DecodeLatin1Log(benchmark::State& state) {
  std::string bytes;
  for (int i = 0; bytes.size() < (std::size_t{16} << 20); ++i)
    bytes += "2024-05-03 10:00:00;Versamento caff\xE8 citt\xE0 n. " + std::to_string(i) + ";12,50\n";
  for (auto _ : state) benchmark::DoNotOptimize(mirvek::logs::decode_text(bytes, "auto"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeLatin1Log)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
