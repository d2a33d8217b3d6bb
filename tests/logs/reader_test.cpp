#include "logs/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logs/fixture.h"
#include "logs/read_logs_fixture.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

using mirvek::testing::read_file;

TEST_F(ReadLogs, SettingErrorsComeBeforeAnyListing) {
  put_file(logs_ / "a.log", "x", kT0);
  struct Case {
    bool enabled;
    std::string folder;
    std::string pattern;
    std::string error;
  };
  const std::string missing = (logs_ / "missing").string();
  for (const auto& c : std::initializer_list<Case>{
           {false, "", "*.log", "La sorgente log è disattivata"},
           {false, logs_.path().string(), "*.log", "La sorgente log è disattivata"},
           {true, " \t ", "*.log", "Indica la cartella dei log di Cashlogy"},
           {true, missing, "*.log", "Nessun file trovato in " + missing + " con pattern *.log"},
           {true, " " + logs_.path().string(), "",
            "Nessun file trovato in  " + logs_.path().string() + " con pattern "},
           {true, logs_.path().string(), ";",
            "Nessun file trovato in " + logs_.path().string() + " con pattern ;"},
           {true, logs_.path().string(), "*.csv; *.json",
            "Nessun file trovato in " + logs_.path().string() + " con pattern *.csv; *.json"},
       }) {
    config_.enabled = c.enabled;
    config_.folder = c.folder;
    config_.pattern = c.pattern;
    auto r = read();
    ASSERT_FALSE(r.has_value()) << c.folder;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(ReadLogs, JsonArraysObjectsAndOtherValues) {
  put_file(logs_ / "a.json", R"([7, {"tipo": "Versamento", "importo": 10}])", kT0);
  put_file(logs_ / "b.json", R"({"b": 1, "a": "x", "tipo": "prelievo", "importo": "2,50"})", kT0 + 1);
  put_file(logs_ / "c.json", "42", kT0 + 2);
  put_file(logs_ / "d.json", "", kT0 + 3);
  put_file(logs_ / "e.json", "[{\"tipo\": ", kT0 + 4);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->files, 5u);
  EXPECT_EQ(r->rows, 3u);  // two elements of a.json, the lone object of b.json
  ASSERT_EQ(r->events.size(), 2u);
  const std::string raw_a = R"({"importo":10,"tipo":"Versamento"})";
  EXPECT_EQ(r->events[0].externalId, parse::external_id({"a.json", "2", raw_a}));
  EXPECT_EQ(r->events[0].amountCents, 1000);
  const std::string raw_b = R"({"a":"x","b":1,"importo":"2,50","tipo":"prelievo"})";
  EXPECT_EQ(r->events[1].externalId, parse::external_id({"b.json", "1", raw_b}));
  EXPECT_EQ(r->events[1].raw, Json(raw_b));
  EXPECT_EQ(r->events[1].amountCents, 250);
  ASSERT_EQ(r->warnings.size(), 2u);  // the empty file and the cut one; the lone number gives none
  for (const auto& w : r->warnings) EXPECT_TRUE(w.starts_with("JSON non valido: ")) << w;
  EXPECT_EQ(r->warnings[0].find("[json.exception"), std::string::npos) << r->warnings[0];
  // Files that fail to parse still count as read.
  ASSERT_TRUE(r->state_update.has_value());
  EXPECT_EQ(r->state_update->files.size(), 5u);
}

TEST_F(ReadLogs, DeeplyNestedJsonIsAWarningNotACrash) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  put_file(logs_ / "deep.json", R"({"tipo": "Versamento", "importo": 1, "x": )" + deep + "}", kT0);
  put_file(logs_ / "ok.json", R"({"tipo": "Versamento", "importo": 2, "x": [[[1]]]})", kT0 + 1);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_TRUE(r->warnings[0].starts_with("JSON non valido: ")) << r->warnings[0];
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].amountCents, 200);
}

TEST_F(ReadLogs, JsonFractionReachesAmountParserWithTwoDecimals) {
  struct Case {
    std::string member;
    std::int64_t cents;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"12.50", 1250},
           {"12.5", 1250},
           {"1.234", 123},  // as "1.234" it would read as one thousand two hundred thirty-four euro
           {"0.126", 12},   // a third decimal is cut, as in any amount text
           {"1.999", 199},
           {"-7.129", -712},
           {"100.0", 10000},
           {"1e2", 10000},
           {"-7.10", -710},
           {"15", 1500},
           {"1e16", 1'000'000'000'000'000'000},  // written "1e+16" by the library
           {"1.5e3", 150000},
       }) {
    TempDir dir;
    const std::string text = R"({"tipo": "Versamento", "importo": )" + c.member + "}";
    put_file(dir / "x.json", text, kT0);
    config_.folder = dir.path().string();
    config_.watch = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->events.size(), 1u) << c.member;
    EXPECT_EQ(r->events[0].amountCents, c.cents) << c.member;
    // The raw text and so the identifier stay as the JSON library writes the object.
    const std::string raw = Json::parse(text).dump();
    EXPECT_EQ(r->events[0].raw, Json(raw)) << c.member;
    EXPECT_EQ(r->events[0].externalId, parse::external_id({"x.json", "1", raw})) << c.member;
  }
}

// A row's raw text, and so its identifier, is the library's compact text of the element, for
// members of every kind.
TEST_F(ReadLogs, JsonRawTextIsTheLibrarysCompactText) {
  const std::vector<std::string> members{R"("plain")",
                                         R"("caffè € 𝄞")",
                                         R"("q\"b\\s\/\b\f\n\r\t\u0001\u001f\u007f")",
                                         "0",
                                         "-0",
                                         "-42",
                                         "9223372036854775807",
                                         "-9223372036854775808",
                                         "18446744073709551615",
                                         "1.5",
                                         "-0.0",
                                         "1e300",
                                         "true",
                                         "null",
                                         "[]",
                                         "{}",
                                         R"([1,"a",{"z":[null,2.25]}])",
                                         R"({"b":1,"a":{"d":"x","c":[]}})"};
  std::string text = "[";
  for (std::size_t i = 0; i < members.size(); ++i)
    text += fmt::format(R"({}{{"tipo":"Versamento","importo":{},"x\u00e8":{},"\"k\"":1}})", i ? "," : "",
                        i + 1, members[i]);
  put_file(logs_ / "a.json", text + "]", kT0);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), members.size());
  const Json doc = Json::parse(text + "]");
  for (std::size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i]);
    const std::string raw = doc[i].dump();
    EXPECT_EQ(r->events[i].raw, Json(raw));
    EXPECT_EQ(r->events[i].externalId, parse::external_id({"a.json", std::to_string(i + 1), raw}));
  }
}

// Only the fields read as money get two decimals; the others keep the library's own text.
TEST_F(ReadLogs, JsonFractionKeepsLibraryTextOutsideAmountColumns) {
  put_file(logs_ / "a.json", R"({"tipo": "Versamento", "importo": 0.125, "stato": 2.5, "operatore": 1.0})",
           kT0);
  put_file(logs_ / "b.json", R"({"tipo": 12.50, "versamento": 3.5})", kT0 + 1);
  put_file(logs_ / "c.json",
           R"({"totale": 980.6, "recycler": 950.129, "stacker": 30.5, "data": "2024-05-01"})", kT0 + 2);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 2u);  // c.json is a totals reading only: its "stacker" names no movement
  EXPECT_EQ(r->events[0].amountCents, 12);
  EXPECT_EQ(r->events[0].status, "2.5");
  EXPECT_EQ(r->events[0].operator_, "1.0");
  // The kind column holds no kind word, so the kind comes from the raw text; its text stays "12.5".
  EXPECT_EQ(r->events[1].kind, "DEPOSIT");
  EXPECT_EQ(r->events[1].amountCents, 350);
  EXPECT_EQ(r->events[1].depositCents, 350);
  EXPECT_EQ(r->events[1].description, "12.5");
  ASSERT_EQ(r->snapshots.size(), 1u);
  EXPECT_EQ(r->snapshots[0].totalCents, 98060);
  EXPECT_EQ(r->snapshots[0].recyclerCents, 95012);
  EXPECT_EQ(r->snapshots[0].stackerCents, 3050);
}

TEST_F(ReadLogs, TextLinesBecomeEventsAndShortOrUnknownLinesAreSkipped) {
  put_file(logs_ / "cassa.log",
           "2024-05-01 10:15:00;DEPOSIT;120,00\n\n   \n12,00\nnessuna parola nota qui\nStacker 0,00\n", kT0);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->rows, 4u);
  EXPECT_EQ(r->skipped, 2u);
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].kind, "DEPOSIT");
  EXPECT_EQ(r->events[0].amountCents, 12000);
  EXPECT_EQ(r->events[0].occurredAt, "2024-05-01T08:15:00+00:00");
  EXPECT_EQ(r->events[1].kind, "STACKER");
  // No date in the line: the file's local modification date at midnight.
  EXPECT_EQ(r->events[1].occurredAt, "2023-11-14T22:00:00+00:00");
}

TEST_F(ReadLogs, ReadDoesNotWriteStateUntilCommitted) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_FALSE(fs::exists(state_path()));
  EXPECT_FALSE(fs::exists(data_ / "logs-state.tmp"));
  // Not committed (say the queue write failed): the next read returns the same rows again.
  auto again = read();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->events, r->events);
  ASSERT_TRUE(again->state_update.has_value());
  ASSERT_TRUE(commit_logs_state(*again->state_update, data_.path()).has_value());
  auto after = read();
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->events.empty());
  EXPECT_EQ(after->skipped, 1u);
}

TEST_F(ReadLogs, UnchangedFilesSkippedUntilTouched) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  put_file(logs_ / "b.csv", "Tipo;Importo\nVersamento;10,00\n", kT0 + 10);
  put_file(logs_ / "c.json", R"({"tipo":"Prelievo","importo":"5,00"})", kT0 + 20);
  auto first = read_and_commit();
  EXPECT_EQ(first.events.size(), 3u);
  const std::string state_text = read_file(state_path());
  const auto state_mtime = fs::last_write_time(state_path());

  auto second = read_and_commit();
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(second.snapshots.empty());
  EXPECT_EQ(second.files, 3u);
  EXPECT_EQ(second.skipped, 3u);
  EXPECT_EQ(second.rows, 0u);
  EXPECT_FALSE(second.state_update.has_value());
  EXPECT_EQ(read_file(state_path()), state_text);
  EXPECT_EQ(fs::last_write_time(state_path()), state_mtime);

  // A new modification second: that file alone is read again, whole.
  set_mtime(logs_ / "b.csv", kT0 + 30);
  auto third = read_and_commit();
  ASSERT_EQ(third.events.size(), 1u);
  EXPECT_EQ(third.events[0].amountCents, 1000);
  EXPECT_EQ(third.skipped, 2u);

  // A changed size with the same second counts as changed too.
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n2024-05-01 11:00:00;DEPOSIT;1,00\n", kT0);
  auto fourth = read_and_commit();
  EXPECT_EQ(fourth.events.size(), 2u);

  // skipProcessed off: everything is read again and refreshed.
  config_.skipProcessed = false;
  auto fifth = read_and_commit();
  EXPECT_EQ(fifth.events.size(), 4u);
  EXPECT_EQ(fifth.skipped, 0u);
}

TEST_F(ReadLogs, WatchOffSkipsNothingAndOffersNoState) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  read_and_commit();
  config_.watch = false;
  for (int i = 0; i < 2; ++i) {
    auto r = read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->events.size(), 1u);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_FALSE(r->state_update.has_value());
  }
}

TEST_F(ReadLogs, FailureOnThirdFileReturnsNothingAndRecordsNothing) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  put_file(logs_ / "b.log", "2024-05-01 10:16:00;DEPOSIT;1,00\n", kT0 + 1);
  // A regular file whose reading fails: stat works, read() gives EIO. Its time is now, so it comes last.
  fs::create_symlink("/proc/self/mem", logs_ / "c.log");
  auto r = read();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "lettura \"" + (logs_ / "c.log").string() + "\": Input/output error (os error 5)");
  EXPECT_FALSE(fs::exists(state_path()));

  fs::remove(logs_ / "c.log");
  auto next = read_and_commit();
  EXPECT_EQ(next.events.size(), 2u);
}

// Where two record lists first differ, as a short text (records print as raw bytes otherwise).
template <class T>
std::string first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (!(a[i] == b[i])) {
      const auto* ra = a[i].raw.text();
      const auto* rb = b[i].raw.text();
      return fmt::format("record {}: {} / {}", i, ra ? *ra : "?", rb ? *rb : "?");
    }
  }
  return a.size() == b.size() ? "" : fmt::format("{} records against {}", a.size(), b.size());
}

// What read_logs_each handed over, part by part.
struct Handed {
  std::vector<LogsPart> parts;
  Result<LogsReadCounts> counts;
};

class ReadLogsEach : public ReadLogs {
 protected:
  Handed read_each(std::size_t part_records, std::size_t piece_bytes) {
    Handed out;
    out.counts = read_logs_each(
        config_, env(), [&](LogsPart& part) { out.parts.push_back(part); },
        LogsReadSizes{part_records, piece_bytes});
    return out;
  }

  // read_logs with every file read in one piece: the reference the parts must add up to.
  LogsReadResult read_whole() {
    auto r = read_logs(config_, env(), LogsReadSizes{kLogsPartRecords, std::size_t{1} << 30});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? std::move(*r) : LogsReadResult{};
  }

  // The parts added up, checked against the reference and against the bounds of a part.
  void expect_same_as_whole(const Handed& h, const LogsReadResult& whole, std::size_t part_records) {
    ASSERT_TRUE(h.counts.has_value()) << h.counts.error();
    std::vector<parse::SnapshotPayload> snapshots;
    std::vector<parse::EventPayload> events;
    std::vector<LogFileMark> marks;
    std::size_t in_file = 0;  // records of the current file's earlier parts
    for (const auto& part : h.parts) {
      const std::size_t n = part.snapshots.size() + part.events.size();
      EXPECT_LE(n, part_records);
      snapshots.insert(snapshots.end(), part.snapshots.begin(), part.snapshots.end());
      events.insert(events.end(), part.events.begin(), part.events.end());
      if (!part.file_end) {
        EXPECT_EQ(n, part_records) << "only a full part goes out before a file's end";
        EXPECT_FALSE(part.commit.has_value());
        in_file += n;
        continue;
      }
      if (in_file > 0) {
        EXPECT_GT(n, 0u) << "a file's earlier parts are followed by records";
      }
      in_file = 0;
      if (config_.watch) {
        ASSERT_TRUE(part.commit.has_value());
        marks.push_back(*part.commit);
      } else {
        EXPECT_FALSE(part.commit.has_value());
      }
    }
    EXPECT_EQ(first_difference(snapshots, whole.snapshots), "");
    EXPECT_EQ(first_difference(events, whole.events), "");
    EXPECT_EQ(h.counts->warnings, whole.warnings);
    EXPECT_EQ(h.counts->files, whole.files);
    EXPECT_EQ(h.counts->rows, whole.rows);
    EXPECT_EQ(h.counts->skipped, whole.skipped);
    if (whole.state_update) {
      EXPECT_EQ(marks, whole.state_update->files);
    }
  }
};

TEST_F(ReadLogsEach, PartsAddUpToTheWholeReadForAnyPartAndPieceSize) {
  // A CSV file with a byte-order mark, CRLF endings, a blank line and rows giving snapshots and
  // events; a text file with a line longer than a small piece and no final line feed; a JSON
  // file; a text file that is valid UTF-8 until its last line (which alone reads as ISO-8859-1);
  // a larger CSV file.
  std::string csv =
      "\xEF\xBB\xBF"
      "Data;Recycler;Stacker;Totale;Importo;Tipo\r\n";
  for (int i = 0; i < 40; ++i) {
    csv += fmt::format("2024-05-01 10:{:02}:00;{},00;50,00;{},00;{},50;{}\r\n", i, 100 + i, 150 + i, i,
                       i % 3 == 0   ? "Versamento"
                       : i % 3 == 1 ? "Prelievo"
                                    : "Nota");
    if (i == 20) csv += "   \r\n";
  }
  put_file(logs_ / "a.csv", csv, kT0);
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += fmt::format("2024-05-02 09:{:02}:00;Versamento caff\xC3\xA8;{},00\n", i, i + 1);
  text += "2024-05-02 11:00:00;Versamento " + std::string(700, 'x') + ";3,00\nshort\n\n";
  text += "2024-05-02 12:00:00;Prelievo;4,00";
  put_file(logs_ / "b.log", text, kT0 + 1);
  put_file(logs_ / "c.json",
           R"([{"tipo":"Versamento","importo":"1,00","data":"2024-05-03 08:00"},3,)"
           R"({"tipo":"Prelievo","importo":"2,00","data":"2024-05-03 08:01"}])",
           kT0 + 2);
  std::string mixed;
  for (int i = 0; i < 25; ++i)
    mixed += fmt::format("2024-05-04 09:{:02}:00 Deposito caff\xC3\xA8 {},00\n", i, i + 1);
  mixed += "2024-05-04 10:00:00 Deposito caff\xE8 9,00\n";
  put_file(logs_ / "d.log", mixed, kT0 + 3);
  std::string big = "Data;Importo;Tipo\n";
  for (int i = 0; i < 300; ++i)
    big += fmt::format("2024-05-05 {:02}:{:02}:00;{},00;Versamento\n", i / 60, i % 60, i + 1);
  put_file(logs_ / "e.csv", big, kT0 + 4);

  struct Case {
    std::size_t part_records;
    std::size_t piece_bytes;
  };
  for (const auto& encoding : {"auto", "UTF-8", "latin1"}) {
    for (const bool watch : {true, false}) {
      config_.encoding = encoding;
      config_.watch = watch;
      const LogsReadResult whole = read_whole();
      ASSERT_GT(whole.events.size(), 350u);
      ASSERT_FALSE(whole.snapshots.empty());
      for (const auto& c :
           std::initializer_list<Case>{{1, 1}, {7, 64}, {50, 1000}, {kLogsPartRecords, kLogsPieceBytes}}) {
        SCOPED_TRACE(
            fmt::format("{} watch={} part={} piece={}", encoding, watch, c.part_records, c.piece_bytes));
        const Handed h = read_each(c.part_records, c.piece_bytes);
        expect_same_as_whole(h, whole, c.part_records);
        EXPECT_EQ(h.parts.size() > 5, c.part_records < 100) << "small parts split the files";
        // read_logs reading in small pieces gives the same result as well.
        auto pieced = read_logs(config_, env(), LogsReadSizes{c.part_records, c.piece_bytes});
        ASSERT_TRUE(pieced.has_value()) << pieced.error();
        EXPECT_EQ(first_difference(pieced->events, whole.events), "");
        EXPECT_EQ(first_difference(pieced->snapshots, whole.snapshots), "");
      }
    }
  }
  // In the last text file each line decodes on its own, in any piece size: the UTF-8 lines keep
  // their text beside the one line in ISO-8859-1.
  config_.encoding = "auto";
  const Handed h = read_each(1, 1);
  ASSERT_TRUE(h.counts.has_value());
  std::vector<std::string> d_texts;
  for (const auto& p : h.parts) {
    for (const auto& e : p.events) {
      if (e.raw.text() != nullptr && e.raw.text()->starts_with("2024-05-04"))
        d_texts.emplace_back(*e.raw.text());
    }
  }
  ASSERT_EQ(d_texts.size(), 26u);
  EXPECT_EQ(d_texts.front(), "2024-05-04 09:00:00 Deposito caff\xC3\xA8 1,00");
  EXPECT_EQ(d_texts.back(), "2024-05-04 10:00:00 Deposito caff\xC3\xA8 9,00");
}

// A JSON document larger than a piece is read in pieces, checked whole before any record goes
// out: its records, warnings and counts are those of the document read whole, whatever the piece
// and part sizes, and a long array goes out in several parts.
TEST_F(ReadLogsEach, JsonDocumentsInPiecesGiveTheWholeReadsRecordsAndWarnings) {
  // One line of many objects, their keys changing now and then, with fractions, nested members,
  // elements that are no object and text that is not ASCII.
  std::string array = "[";
  for (int i = 0; i < 400; ++i) {
    if (i > 0) array += ",";
    if (i % 37 == 5) {
      array += i % 2 ? "12" : R"(["x",{"y":null}])";
      continue;
    }
    array += fmt::format(
        R"({{"data":"2024-05-{:02} 10:{:02}:00","tipo":"{}","importo":{}.{}0,"n":[{},{{"k":"caff\u00e8"}}])",
        1 + i % 28, i % 60,
        i % 3 == 0   ? "Versamento caff\xC3\xA8"
        : i % 3 == 1 ? "Prelievo"
                     : "Nota",
        i, i % 10, i);
    array += i % 50 < 25 ? "}" : R"(,"operatore":"Op"})";
  }
  array += "]";
  put_file(logs_ / "a.json", array, kT0);
  // Pretty, with a byte-order mark.
  std::string pretty = "\xEF\xBB\xBF[\n";
  for (int i = 0; i < 60; ++i)
    pretty += fmt::format("  {{\n    \"tipo\": \"Prelievo\",\n    \"importo\": \"{},00\"\n  }}{}\n", i + 1,
                          i < 59 ? "," : "");
  pretty += "]\n";
  put_file(logs_ / "b.json", pretty, kT0 + 1);
  // ISO-8859-1: not JSON as bytes, JSON once decoded (except where UTF-8 is forced).
  std::string latin;
  for (int i = 0; i < 40; ++i)
    latin += fmt::format(R"({}{{"tipo":"Versamento caff)"
                         "\xE8"
                         R"(","importo":{}}})",
                         i ? "," : "[", i + 1);
  put_file(logs_ / "c.json", latin + "]", kT0 + 2);
  // Faults after many good elements: cut, too deep, a value after the array. None gives a record.
  put_file(logs_ / "d.json", array.substr(0, array.size() - 1), kT0 + 3);
  put_file(logs_ / "e.json", array.substr(0, array.size() - 1) + "," + std::string(300, '[') + "]", kT0 + 4);
  put_file(logs_ / "f.json", array + " []", kT0 + 5);
  // A large top object is one row; a NUL ends the library's read, and what follows it (here not
  // UTF-8) still decides the decoding of what came before.
  std::string object = R"({"tipo":"Versamento","importo":"7,00","x":[)";
  for (int i = 0; i < 200; ++i) object += fmt::format("{}{}", i ? "," : "", i);
  put_file(logs_ / "g.json", object + "]}", kT0 + 6);
  put_file(logs_ / "h.json", array + std::string("\0\xFF", 2), kT0 + 7);

  struct Case {
    std::size_t part_records;
    std::size_t piece_bytes;
  };
  for (const auto& encoding : {"auto", "UTF-8", "latin1"}) {
    for (const bool watch : {true, false}) {
      config_.encoding = encoding;
      config_.watch = watch;
      const LogsReadResult whole = read_whole();
      ASSERT_GT(whole.events.size(), 600u);
      ASSERT_GE(whole.warnings.size(), 3u);
      for (const auto& c :
           std::initializer_list<Case>{{1, 1}, {7, 64}, {50, 1000}, {kLogsPartRecords, 4096}}) {
        SCOPED_TRACE(
            fmt::format("{} watch={} part={} piece={}", encoding, watch, c.part_records, c.piece_bytes));
        const Handed h = read_each(c.part_records, c.piece_bytes);
        expect_same_as_whole(h, whole, c.part_records);
        // read_logs reading in small pieces gives the same result as well.
        auto pieced = read_logs(config_, env(), LogsReadSizes{c.part_records, c.piece_bytes});
        ASSERT_TRUE(pieced.has_value()) << pieced.error();
        EXPECT_EQ(first_difference(pieced->events, whole.events), "");
        EXPECT_EQ(first_difference(pieced->snapshots, whole.snapshots), "");
        EXPECT_EQ(pieced->warnings, whole.warnings);
        EXPECT_EQ(pieced->rows, whole.rows);
      }
    }
  }
  // The long array goes out in parts before its end, and the decoded text is ISO-8859-1's.
  config_.encoding = "auto";
  const Handed h = read_each(50, 1000);
  ASSERT_TRUE(h.counts.has_value()) << h.counts.error();
  std::size_t before_end = 0;
  for (const auto& part : h.parts) {
    if (part.file_end) break;
    ++before_end;
  }
  EXPECT_GE(before_end, 5u);
  bool latin_seen = false;
  for (const auto& part : h.parts) {
    for (const auto& event : part.events)
      latin_seen =
          latin_seen || (event.raw.text() != nullptr &&
                         *event.raw.text() == "{\"importo\":1,\"tipo\":\"Versamento caff\xC3\xA8\"}");
  }
  EXPECT_TRUE(latin_seen);
}

TEST_F(ReadLogsEach, LargeFileGoesOutInBoundedPartsAtTheDefaultSizes) {
  std::string text;
  const std::size_t lines = kLogsPartRecords * 2 + 100;
  for (std::size_t i = 0; i < lines; ++i) {
    text += fmt::format("2024-05-0{} {:02}:{:02}:{:02};Versamento;{},00\n", 1 + i % 9, i / 3600 % 24,
                        i / 60 % 60, i % 60, i % 1000);
  }
  put_file(logs_ / "big.log", text, kT0);
  put_file(logs_ / "small.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0 + 1);
  const LogsReadResult whole = read_whole();
  ASSERT_EQ(whole.events.size(), lines + 1);
  const Handed h = read_each(kLogsPartRecords, kLogsPieceBytes);
  expect_same_as_whole(h, whole, kLogsPartRecords);
  ASSERT_EQ(h.parts.size(), 4u);
  EXPECT_EQ(h.parts[2].events.size(), 100u);
  EXPECT_TRUE(h.parts[2].file_end);
  ASSERT_TRUE(h.parts[3].commit.has_value());
  EXPECT_EQ(h.parts[3].commit->name, "small.log");
}

TEST_F(ReadLogsEach, FailureOnThirdFileLeavesTheFirstTwoHandedOverWithTheirEntries) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  put_file(logs_ / "b.log", "2024-05-01 10:16:00;DEPOSIT;1,00\n", kT0 + 1);
  fs::create_symlink("/proc/self/mem", logs_ / "c.log");  // stat works, read() gives EIO
  const Handed h = read_each(kLogsPartRecords, kLogsPieceBytes);
  ASSERT_FALSE(h.counts.has_value());
  EXPECT_EQ(h.counts.error(),
            "lettura \"" + (logs_ / "c.log").string() + "\": Input/output error (os error 5)");
  ASSERT_EQ(h.parts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(h.parts[i].events.size(), 1u);
    EXPECT_TRUE(h.parts[i].file_end);
    ASSERT_TRUE(h.parts[i].commit.has_value());
    EXPECT_EQ(h.parts[i].commit->name, i == 0 ? "a.log" : "b.log");
  }
  EXPECT_FALSE(fs::exists(state_path())) << "nothing is written by the reader itself";
}

TEST_F(ReadLogs, StateFileExactTextKeepsOtherMembersAndEntries) {
  mirvek::testing::write_file(state_path(),
                              R"({"note": "kept", "files": {"gone.log": {"size": 3, "mtime": 9, "x": 1}}})");
  put_file(logs_ / "b.log", "12345678", kT0);
  put_file(logs_ / "caffè.log", "", -100);
  read_and_commit();
  EXPECT_EQ(read_file(state_path()),
            "{\n"
            "  \"files\": {\n"
            "    \"b.log\": {\n"
            "      \"mtime\": 1700000000,\n"
            "      \"size\": 8\n"
            "    },\n"
            "    \"caffè.log\": {\n"
            "      \"mtime\": 0,\n"
            "      \"size\": 0\n"
            "    },\n"
            "    \"gone.log\": {\n"
            "      \"mtime\": 9,\n"
            "      \"size\": 3,\n"
            "      \"x\": 1\n"
            "    }\n"
            "  },\n"
            "  \"note\": \"kept\"\n"
            "}");
  EXPECT_FALSE(fs::exists(data_ / "logs-state.tmp"));
}

TEST_F(ReadLogs, OddStateFilesAreReadAsEmptyAndReplacedOnCommit) {
  put_file(logs_ / "a.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  const std::string entry =
      "{\n    \"a.log\": {\n      \"mtime\": 1700000000,\n      \"size\": 35\n    }\n  }";
  struct Case {
    std::string stored;
    std::string written;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"[1, 2]", "{\n  \"files\": " + entry + "\n}"},
           {"null", "{\n  \"files\": " + entry + "\n}"},
           {"\"text\"", "{\n  \"files\": " + entry + "\n}"},
           {R"({"files": 5, "keep": true})", "{\n  \"files\": " + entry + ",\n  \"keep\": true\n}"},
           {R"({"files": null})", "{\n  \"files\": " + entry + "\n}"},
           {R"({"files": {"a.log": {"size": 35.0, "mtime": 1700000000}}})",
            "{\n  \"files\": " + entry + "\n}"},
           {R"({"files": {"a.log": {"size": -35, "mtime": 1700000000}}})",
            "{\n  \"files\": " + entry + "\n}"},
           {"{not json", "{\n  \"files\": " + entry + "\n}"},
           {"{\"files\": {\"\xE8\": 1}}", "{\n  \"files\": " + entry + "\n}"},  // not UTF-8
           {"{\"files\": {}, \"deep\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
            "{\n  \"files\": " + entry + "\n}"},
       }) {
    mirvek::testing::write_file(state_path(), c.stored);
    auto r = read_and_commit();
    // None of these holds a usable entry, so the file is read every time.
    EXPECT_EQ(r.events.size(), 1u) << c.stored;
    EXPECT_EQ(read_file(state_path()), c.written) << c.stored;
  }
}

// Two names that differ only in bytes that are not UTF-8 read as the same text; each keeps an
// entry of its own, so the second is not taken for the first. Valid names keep their entries as
// they were.
TEST_F(ReadLogs, NamesDifferingOnlyInInvalidUtf8KeepTheirOwnEntries) {
  put_file(logs_ / "caff\xC3\xA8.log", "2024-05-01 10:14:00;DEPOSIT;110,00\n", kT0);
  put_file(logs_ / "cassa_\xE8.log", "2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0);
  EXPECT_EQ(read_and_commit().events.size(), 2u);
  // Same size, same second, a name that differs only in its odd byte.
  put_file(logs_ / "cassa_\xE0.log", "2024-05-01 10:16:00;DEPOSIT;130,00\n", kT0);
  const auto r = read_and_commit();
  ASSERT_EQ(r.events.size(), 1u) << "the new file is read";
  EXPECT_EQ(r.events[0].amountCents, 13000);
  const Json state = Json::parse(read_file(state_path()));
  const Json& files = state.at("files");
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(files.contains("caff\xC3\xA8.log"));
  EXPECT_TRUE(files.contains("cassa_\xEF\xBF\xBD.log/63617373615fe02e6c6f67"));
  EXPECT_TRUE(files.contains("cassa_\xEF\xBF\xBD.log/63617373615fe82e6c6f67"));
  EXPECT_EQ(read_and_commit().events.size(), 0u) << "all three unchanged";
}

TEST_F(ReadLogs, ConcurrentCommitsKeepEveryEntry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        LogsStateUpdate update{{{fmt::format("f{}_{}.log", t, i), 1, 2}}};
        EXPECT_TRUE(commit_logs_state(update, data_.path()).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json state = Json::parse(read_file(state_path()));
  EXPECT_EQ(state["files"].size(), 80u);
}

TEST_F(ReadLogs, CommitNeverCreatesTheDataFolder) {
  const fs::path absent = data_ / "absent";
  auto r = commit_logs_state(LogsStateUpdate{{{"a.log", 1, 2}}}, absent);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_FALSE(fs::exists(absent));
}

}  // namespace
}  // namespace mirvek::logs
