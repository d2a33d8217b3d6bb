// Throughput of the log-folder reader over a 100 MB folder of CSV and text logs made at run time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "logs/file_text.h"
#include "logs/log_files.h"
#include "logs/reader.h"
#include "parse/rows.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTotalBytes = 100u * 1024 * 1024;
constexpr int kFiles = 20;  // half CSV, half text

constexpr std::array<std::string_view, 6> kCsvKinds{"Versamento", "Prelievo", "Resto", "Rettifica", "Stacker",
                                                    "Pagamento"};
constexpr std::array<std::string_view, 6> kTextLines{
    "{} {:02}:{:02}:{:02} Versamento contanti {},{:02} op=Mario",
    "{} {:02}:{:02}:{:02};Prelievo;{},{:02};utente=Lucia",
    "{} {:02}:{:02}:{:02} Erogazione resto {},{:02} EUR",
    "{} {:02}:{:02}:{:02} Stacker svuotato {},{:02}",
    "{} {:02}:{:02}:{:02} Cassa aperta, nessun movimento {},{:02}",
    "{} {:02}:{:02}:{:02} Deposito {},{:02} operatore: Anna"};

struct Folder {
  fs::path root;
  fs::path logs;
  fs::path data;
  std::size_t bytes = 0;

  Folder() {
    std::string templ = (fs::temp_directory_path() / "mirvek-logs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    logs = root / "logs";
    data = root / "data";
    fs::create_directories(logs);
    fs::create_directories(data);
    const std::size_t per_file = kTotalBytes / kFiles;
    std::uint64_t n = 0;
    for (int f = 0; f < kFiles; ++f) {
      const bool csv = f % 2 == 0;
      std::string text;
      text.reserve(per_file + 128);
      if (csv) text += "Data;Tipo;Importo;Operatore;Stato\r\n";
      while (text.size() < per_file) {
        ++n;
        const auto day = fmt::format("2024-{:02}-{:02}", 1 + n % 12, 1 + n % 28);
        const unsigned h = n % 24, m = (n / 24) % 60, s = (n / 7) % 60;
        const auto euros = n % 900, cents = n % 100;
        if (csv) {
          text += fmt::format("{} {:02}:{:02}:{:02};{};{},{:02};Op{};OK\r\n", day, h, m, s,
                              kCsvKinds[n % kCsvKinds.size()], euros, cents, n % 5);
        } else {
          text += fmt::format(fmt::runtime(kTextLines[n % kTextLines.size()]), day, h, m, s, euros, cents);
          text += '\n';
        }
      }
      std::ofstream(logs / fmt::format("cassa_{:02}.{}", f, csv ? "csv" : "log"), std::ios::binary) << text;
      bytes += text.size();
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// One folder for every benchmark of the run, removed at exit.
const Folder& bench_folder() {
  static Folder folder;
  return folder;
}

void BM_ReadLogsFolder(benchmark::State& state) {
  const Folder& folder = bench_folder();
  mirvek::config::LogsConfig config;
  config.enabled = true;
  config.folder = folder.logs.string();
  config.skipProcessed = false;  // every pass reads every file
  const mirvek::logs::LogsReadEnv env{folder.data, nullptr, nullptr};
  std::size_t records = 0;
  for (auto _ : state) {
    auto result = mirvek::logs::read_logs(config, env);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    records = result->events.size() + result->snapshots.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
  state.counters["records"] = static_cast<double>(records);
}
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
      const char delimiter = mirvek::logs::detect_delimiter(text, "auto");
      const bool csv = mirvek::logs::resolve_format(path, "auto") == "csv";
      mirvek::logs::for_each_line(text, [&](std::string_view line, std::uint64_t) {
        if (mirvek::logs::is_blank_line(line)) return true;
        ++lines;
        if (csv) benchmark::DoNotOptimize(mirvek::parse::split_csv_line(line, static_cast<unsigned char>(delimiter)));
        return true;
      });
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_ReadDecodeSplitOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
