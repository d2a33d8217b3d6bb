// CSV log files: the first line's header and delimiter, data lines numbered among the non-blank ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "logs/file_reader.h"
#include "logs/read_logs_fixture.h"
#include "parse/payload.h"

namespace mirvek::logs {
namespace {

TEST_F(ReadLogs, CsvHeaderTakenOrReplacedByColumnNumbers) {
  const std::string data_line = "2024-05-01 10:00;50,00;Versamento";
  put_file(logs_ / "cassa.csv", "Data;Importo;Tipo\r\n" + data_line + "\r\n", kT0);
  {
    config_.hasHeader = true;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows, 1u);
    EXPECT_EQ(r->skipped, 0u);
    ASSERT_EQ(r->events.size(), 1u);
    const auto& e = r->events[0];
    EXPECT_EQ(e.kind, "DEPOSIT");
    EXPECT_EQ(e.amountCents, 5000);
    EXPECT_EQ(e.depositCents, 5000);
    EXPECT_EQ(e.occurredAt, "2024-05-01T08:00:00+00:00");
    // The header is line 1, so the data line is line 2; the raw text is the line without CRLF.
    EXPECT_EQ(e.externalId, parse::external_id({"cassa.csv", "2", data_line}));
    EXPECT_EQ(e.raw, Json(data_line));
  }
  {
    // Headers col1..col3 name no amount column: the line is still data line 2, but gives no event.
    config_.hasHeader = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows, 1u);
    EXPECT_TRUE(r->events.empty());
    EXPECT_EQ(r->skipped, 1u);
  }
}

TEST_F(ReadLogs, CsvDataRowsNumberedAmongNonBlankLines) {
  struct Case {
    std::string name;
    std::string text;
    bool has_header;
    std::uint64_t rows;
    std::uint64_t skipped;
    std::vector<std::string> ids;  // "line|raw" of each event, in order
  };
  for (const auto& c : std::initializer_list<Case>{
           // No keyword in the first line: it is data (col1..colN name no column, so no event).
           {"nokey.csv", "01/05/2024;10,00;VERSAMENTO\n02/05/2024;5,00;prelievo\n", true, 2, 2, {}},
           {"nokey2.csv", "01/05/2024;10,00;VERSAMENTO\n", false, 1, 1, {}},
           // A header line under hasHeader false is dropped, not read as data.
           {"dropped.csv", "Tipo;Importo\nVersamento;1,00\n", false, 1, 1, {}},
           // Blank lines (also before the header) are not counted.
           {"blank.csv",
            "\n  \nTipo;Importo\n\n\t\nVersamento;1,00\n\nPrelievo;2,00",
            true,
            2,
            0,
            {"2|Versamento;1,00", "3|Prelievo;2,00"}},
           // A line of one field is a row but neither an event nor a skip.
           {"short.csv", "Tipo;Importo\nsolo\nVersamento;3,00\n", true, 2, 0, {"3|Versamento;3,00"}},
       }) {
    TempDir dir;
    put_file(dir / c.name, c.text, kT0);
    config_.folder = dir.path().string();
    config_.hasHeader = c.has_header;
    config_.watch = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows, c.rows) << c.name;
    EXPECT_EQ(r->skipped, c.skipped) << c.name;
    std::vector<parse::IdText> expected;
    for (const auto& id : c.ids) {
      const auto bar = id.find('|');
      expected.push_back(parse::external_id({c.name, id.substr(0, bar), id.substr(bar + 1)}));
    }
    std::vector<parse::IdText> got;
    for (const auto& e : r->events) got.push_back(e.externalId);
    EXPECT_EQ(got, expected) << c.name;
  }
}

// Files of one read, oldest first, each opening on its own first line: the same header as the file
// before, another order of the same columns, the first file's header again, a data line where a
// header was, and the same data line again. Each file's rows follow its own first line.
TEST_F(ReadLogs, EachCsvFileOfAReadTakesItsOwnFirstLine) {
  struct File {
    std::string name;
    std::string text;
    std::vector<std::string> ids;  // "line|raw" of each event, in order
    std::vector<std::int64_t> amounts;
  };
  const std::vector<File> files{
      {"a.csv", "Tipo;Importo\nVersamento;1,00\n", {"2|Versamento;1,00"}, {100}},
      {"b.csv", "Tipo;Importo\nVersamento;2,00\n", {"2|Versamento;2,00"}, {200}},
      {"c.csv", "Importo;Tipo\n3,00;Versamento\n", {"2|3,00;Versamento"}, {300}},
      {"d.csv", "Tipo;Importo\nVersamento;4,00\n", {"2|Versamento;4,00"}, {400}},
      // No keyword: the first line is data, under column names that name no amount.
      {"e.csv", "Versamento;5,00\nVersamento;6,00\n", {}, {}},
      {"f.csv", "Versamento;5,00\n", {}, {}},
      {"g.csv", "Tipo,Importo\nVersamento,7\n", {"2|Versamento,7"}, {700}},
      {"h.csv", "Tipo;Importo\nVersamento;8,00\n", {"2|Versamento;8,00"}, {800}},
  };
  for (std::size_t i = 0; i < files.size(); ++i) put_file(logs_ / files[i].name, files[i].text, kT0 + i);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<parse::IdText> expected;
  std::vector<std::int64_t> amounts;
  for (const auto& f : files) {
    for (const auto& id : f.ids) {
      const auto bar = id.find('|');
      expected.push_back(parse::external_id({f.name, id.substr(0, bar), id.substr(bar + 1)}));
    }
    amounts.insert(amounts.end(), f.amounts.begin(), f.amounts.end());
  }
  std::vector<parse::IdText> got;
  std::vector<std::int64_t> got_amounts;
  for (const auto& e : r->events) {
    got.push_back(e.externalId);
    got_amounts.push_back(e.amountCents);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got_amounts, amounts);
  EXPECT_EQ(r->rows, 9u);
  EXPECT_EQ(r->skipped, 3u);
}

TEST_F(ReadLogs, OneCsvLineCanGiveASnapshotAndAnEvent) {
  put_file(logs_ / "totali.csv", "Data;Totale;Recycler;Stacker\n2024-05-01 18:00;0;950,00;300,00\n", kT0);
  put_file(logs_ / "mix.csv", "Tipo;Totale;Recycler;Stacker\nVersamento;1250,00;950,00;300,00\n", kT0 + 1);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->snapshots.size(), 2u);
  EXPECT_EQ(r->snapshots[0].totalCents, 125000);
  EXPECT_EQ(r->snapshots[0].recyclerCents, 95000);
  EXPECT_EQ(r->snapshots[0].stackerCents, 30000);
  EXPECT_EQ(r->snapshots[0].takenAt, "2024-05-01T16:00:00+00:00");
  EXPECT_EQ(r->snapshots[1].totalCents, 125000);
  ASSERT_EQ(r->events.size(), 1u);  // the totals-only row names no kind
  EXPECT_EQ(r->events[0].amountCents, 125000);
  EXPECT_EQ(r->rows, 2u);
  EXPECT_EQ(r->skipped, 1u);
}

TEST_F(ReadLogs, DelimiterSettingSplitsCsvFields) {
  struct Case {
    std::string text;
    std::string setting;
    std::size_t events;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"Tipo|Importo\nVersamento|10,00\n", "|", 1},
           {"Tipo|Importo\nVersamento|10,00\n", "auto", 1},
           {"Tipo|Importo\nVersamento|10,00\n", ";", 0},  // one field per line: no row to parse
           {"Tipo\tImporto\nVersamento\t10,00\n", "\\t", 1},
           {"Tipo\tImporto\nVersamento\t10,00\n", "tab", 1},
           {"Tipo\tImporto\nVersamento\t10,00\n", "TAB", 1},  // automatic: TAB is the only one there
           {"Tipo,Importo\nVersamento,\"10,00\"\n", ",", 1},
           {"\nTipo,Importo\nVersamento,7\n", "auto", 0},  // a blank first line makes it ';'
       }) {
    TempDir dir;
    put_file(dir / "x.csv", c.text, kT0);
    config_.folder = dir.path().string();
    config_.delimiter = c.setting;
    config_.watch = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->events.size(), c.events) << c.setting << " " << c.text;
    if (!r->events.empty()) {
      EXPECT_EQ(r->events[0].amountCents, 1000) << c.setting;
    }
  }
}

}  // namespace
}  // namespace mirvek::logs
