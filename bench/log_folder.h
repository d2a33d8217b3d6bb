#pragma once
// The benchmarks' log folder: CSV and text logs of the machine, made at run time in a fresh
// temporary folder (with an empty data folder beside it) and removed when dropped.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.h"
#include "logs/reader.h"

namespace mirvek::bench {

inline constexpr std::array<std::string_view, 6> kCsvKinds{"Versamento", "Prelievo", "Resto",
                                                           "Rettifica",  "Stacker",  "Pagamento"};
inline constexpr std::array<std::string_view, 6> kTextLines{
    "{} {:02}:{:02}:{:02} Versamento contanti {},{:02} op=Mario",
    "{} {:02}:{:02}:{:02};Prelievo;{},{:02};utente=Lucia",
    "{} {:02}:{:02}:{:02} Erogazione resto {},{:02} EUR",
    "{} {:02}:{:02}:{:02} Stacker svuotato {},{:02}",
    "{} {:02}:{:02}:{:02} Cassa aperta, nessun movimento {},{:02}",
    "{} {:02}:{:02}:{:02} Deposito {},{:02} operatore: Anna"};

struct LogFolder {
  std::filesystem::path root;
  std::filesystem::path logs;
  std::filesystem::path data;
  std::size_t bytes = 0;  // of all log files together

  // `files` files sharing `total_bytes`, alternately CSV (even numbers) and text; every line
  // differs, so every line that gives a record gives one of its own.
  LogFolder(std::size_t total_bytes, int files) {
    std::string templ = (std::filesystem::temp_directory_path() / "mirvek-logs-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root = templ;
    logs = root / "logs";
    data = root / "data";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(data);
    const std::size_t per_file = total_bytes / static_cast<std::size_t>(files);
    std::uint64_t n = 0;
    for (int f = 0; f < files; ++f) {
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
  ~LogFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;
};

// The benchmark loop of read_logs over every file of `folder`, every pass reading every file;
// sets the bytes processed and the "records" counter. False when a read failed (the run is then
// marked with the error).
inline bool read_logs_loop(benchmark::State& state, const LogFolder& folder) {
  config::LogsConfig config;
  config.enabled = true;
  config.folder = folder.logs.string();
  config.skipProcessed = false;
  const Env env = system_env(folder.data);
  std::size_t records = 0;
  for (auto _ : state) {
    auto result = logs::read_logs(config, env);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return false;
    }
    records = result->events.size() + result->snapshots.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder.bytes));
  state.counters["records"] = static_cast<double>(records);
  return true;
}

}  // namespace mirvek::bench
