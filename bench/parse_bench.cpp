// Rows per second of the text-line and CSV-row parsers on a mix of Italian, Spanish and English
// log content, as the log-folder reader and the Connector movements reply feed them; bytes per
// second of the bounded JSON read at growing sizes, and of the pretty JSON writer.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "parse/rows.h"
#include "parse/text_lines.h"
#include "support/manual_clock.h"

namespace {

using namespace mirvek;
using namespace mirvek::parse;

const std::vector<std::string> kTextLines{
    "2024-05-01 10:15:00;DEPOSIT;120,00",
    "2024-05-01 10:16:12;Versamento contanti;50,00;operatore=Mario",
    "01/05/2024 10:17;Prelievo;-20,00;utente: Giulia",
    "DEPOSIT 2024-05-01 10:18:59 amount 35.50 EUR",
    "02/05/2024 08:00:01 Resto erogato 1,50",
    "2024-05-02T08:05:00+02:00;Ingreso efectivo;200,00;operador=Jose",
    "02-05-2024 08:10;Cambio;5,00",
    "Salida de efectivo 02/05/2024 09:00 -45,00",
    "2024/05/02 09:30:00;Stacker;1.250,00",
    "Rettifica cassa 03.05.2024 12:00:00 -0,50",
    "Totale cassa 1.234,56",
    "2024-05-03 18:45;Withdrawal;\xE2\x82\xAC 80,00;user=Anna",
    "Ricarica 2024-05-03 19:00 300",
    "INFO connector avviato",
    "#E#2024-05-04 07:30:00#DEPOSIT#1000#",
    "Ajuste manual 04/05/2024 -1,00;operador: Lucía",
};

const std::vector<std::string> kHeaders{"Data",    "Tipo",  "Importo",  "Deposito",
                                        "Erogato", "Stato", "Operatore"};
const std::vector<std::vector<std::string>> kRows{
    {"2024-05-01 10:15:00", "Versamento", "120,00", "", "", "OK", "Mario"},
    {"01/05/2024 10:20", "Prelievo", "", "", "20,00", "OK", "Giulia"},
    {"2024-05-01T10:25:00+02:00", "Resto erogato", "-1,50", "", "", "", ""},
    {"02-05-2024 08:00", "Ingreso", "", "1.000,00", "", "completado", "Jose"},
    {"2024/05/02 09:00:00", "Stacker", "450", "", "", "OK", ""},
    {"ieri", "Rettifica", "-0,50", "", "", "", "admin"},
    {"2024-05-02", "Withdrawal", "35.75", "", "", "done", "Anna"},
    {"2024-05-02 12:00", "Nota", "5,00", "", "", "", ""},  // OTHER: no record
};

std::vector<std::string> raw_rows() {
  std::vector<std::string> out;
  for (const auto& r : kRows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) line += (i ? ";" : "") + r[i];
    out.push_back(line);
  }
  return out;
}

void BM_ParseTextLine(benchmark::State& state) {
  auto zone = LocalZone::named("Europe/Rome");
  const ManualClock clock(Instant{1714550400, 0});
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& line = kTextLines[n++ % kTextLines.size()];
    benchmark::DoNotOptimize(parse_text_line(line, U';', CivilDate{2024, 5, 1}, kSourceLogs, clock, *zone));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseTextLine);

void BM_ParseEventRow(benchmark::State& state) {
  auto zone = LocalZone::named("Europe/Rome");
  const ManualClock clock(Instant{1714550400, 0});
  const auto raws = raw_rows();
  // As the log reader does: the columns and the file name once, the fields as views.
  const RowColumns columns = find_row_columns(kHeaders);
  const std::string name = file_name_text("/var/log/cashlogy/movimenti.csv");
  std::vector<std::vector<std::string_view>> rows;
  for (const auto& row : kRows) rows.emplace_back(row.begin(), row.end());
  std::size_t n = 0;
  for (auto _ : state) {
    const std::size_t k = n++ % kRows.size();
    EventPayload event;
    benchmark::DoNotOptimize(parse_event_row_into(event, columns, rows[k], name, k + 2, raws[k],
                                                  CivilDate{2024, 5, 1}, clock, *zone));
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseEventRow);

// The bounded JSON read against the size of its text, for the shapes it meets: a log array of
// row objects, and the log state's one object of many members. The bytes per second stay the
// same at every size when the read is linear. A warm-up first: memory a process touches for the
// first time costs more than the read itself on some machines, and would hide its growth.
std::string json_log_array(std::int64_t rows) {
  std::string s = "[";
  for (std::int64_t i = 0; i < rows; ++i) {
    s += fmt::format(
        R"({}{{"Data":"2024-{:02}-{:02} {:02}:{:02}:00","Tipo":"Versamento","Importo":"{},{:02}",)"
        R"("Operatore":"Op{}","Stato":"OK"}})",
        i ? "," : "", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 900, i % 100, i % 5);
  }
  return s + "]";
}

std::string json_state_object(std::int64_t files) {
  std::string s = R"({"files":{)";
  for (std::int64_t i = 0; i < files; ++i)
    s += fmt::format(R"({}"cassa_{:06}.csv":{{"mtime":{},"size":{}}})", i ? "," : "", i, 1700000000 + i,
                     4096 + i);
  return s + "}}";
}

void parse_json_of(benchmark::State& state, const std::string& text, int max_depth) {
  for (auto _ : state) {
    auto v = parse_json(text, {.max_depth = max_depth});
    if (!v) {
      state.SkipWithError(v.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_mb"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}

void BM_ParseJsonLogArray(benchmark::State& state) {
  parse_json_of(state, json_log_array(state.range(0)), kLogDocumentJsonDepth);
}
BENCHMARK(BM_ParseJsonLogArray)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMillisecond);

void BM_ParseJsonStateObject(benchmark::State& state) {
  parse_json_of(state, json_state_object(state.range(0)), kLogDocumentJsonDepth);
}
BENCHMARK(BM_ParseJsonStateObject)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 16)
    ->MinWarmUpTime(0.5)
    ->Unit(benchmark::kMillisecond);

// Writing the log state's document as the log reader does at each commit, against the library's
// own writer giving the same text, at 20,000 files (about 1.3 MB of pretty text).
Json state_document(std::int64_t files) {
  Json doc = {{"files", Json::object()}};
  Json& entries = doc["files"];
  for (std::int64_t i = 0; i < files; ++i)
    entries[fmt::format("cassa_{:05}.csv", i)] = {{"mtime", 1600000000 + i}, {"size", 400 + i % 1000}};
  return doc;
}

template <class Write>
void write_state_of(benchmark::State& state, Write write) {
  const Json doc = state_document(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["text_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_DumpPrettyStateDocument(benchmark::State& state) {
  write_state_of(state, [](const Json& doc) { return dump_pretty(doc); });
}
BENCHMARK(BM_DumpPrettyStateDocument)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_LibraryDumpPrettyStateDocument(benchmark::State& state) {
  write_state_of(state,
                 [](const Json& doc) { return doc.dump(2, ' ', false, Json::error_handler_t::replace); });
}
BENCHMARK(BM_LibraryDumpPrettyStateDocument)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
