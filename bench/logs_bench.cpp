// Throughput of the log-folder reader over a 100 MB folder of CSV and text logs made at run time,
// and of one till's log of 20,000 lines written in UTF-8 and in UTF-16 LE.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/env.h"
#include "common/utf8.h"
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

// One till's text log of kTillLines lines (an accented word on each), alone in a fresh folder, in
// UTF-8 or in UTF-16 LE with its byte-order mark, as many Windows programs write it.
constexpr int kTillLines = 20'000;

struct TillLog {
  std::filesystem::path root;
  std::size_t bytes = 0;

  explicit TillLog(bool utf16le) {
    std::string templ = (std::filesystem::temp_directory_path() / "mirvek-till-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    std::filesystem::create_directories(root / "logs");
    std::filesystem::create_directories(root / "data");
    std::string text;
    for (int n = 0; n < kTillLines; ++n) {
      text += fmt::format("2024-05-{:02} {:02}:{:02}:{:02};Versamento caff\u00e8 n. {};{},{:02}\r\n",
                          1 + n % 28, n % 24, (n / 24) % 60, n % 60, n, n % 900, n % 100);
    }
    std::string file = text;
    if (utf16le) {
      file = "\xFF\xFE";
      for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = mirvek::decode_utf8_at(text, pos);  // all within the BMP
        file += static_cast<char>(cp & 0xFF);
        file += static_cast<char>(cp >> 8);
      }
    }
    std::ofstream(root / "logs" / "cassa.log", std::ios::binary) << file;
    bytes = file.size();
  }
  ~TillLog() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TillLog(const TillLog&) = delete;
  TillLog& operator=(const TillLog&) = delete;
};

// The whole read of the till's log: records, and lines read per second (arg 0: UTF-8, 1: UTF-16 LE).
void BM_TillLog20k(benchmark::State& state) {
  const TillLog log(state.range(0) == 1);
  mirvek::config::LogsConfig config;
  config.enabled = true;
  config.folder = (log.root / "logs").string();
  config.skipProcessed = false;
  const mirvek::Env env = mirvek::system_env(log.root / "data");
  std::size_t records = 0;
  for (auto _ : state) {
    auto result = mirvek::logs::read_logs(config, env);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    records = result->events.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(state.range(0) == 1 ? "UTF-16 LE" : "UTF-8");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.bytes));
  state.counters["records"] = static_cast<double>(records);
  state.counters["file_kb"] = static_cast<double>(log.bytes) / 1024.0;
  state.counters["lines_per_s"] = benchmark::Counter(
      static_cast<double>(kTillLines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TillLog20k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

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
