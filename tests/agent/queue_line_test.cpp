// The queue line written straight from a typed record, and the ingest body made from stored lines,
// against the document route they replace: the same bytes for every record the readers can give.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "agent/api.h"
#include "agent/read_cycle.h"
#include "common/env.h"
#include "common/product.h"
#include "config/config.h"
#include "logs/reader.h"
#include "parse/csv.h"
#include "parse/rows.h"
#include "parse/text_lines.h"
#include "queue/queue.h"
#include "support/ingest_body_reference.h"
#include "support/manual_clock.h"
#include "support/queue_records.h"
#include "support/sample_records.h"
#include "support/test_support.h"

namespace mirvek::agent {
namespace {

namespace fs = std::filesystem;

// Every record: its line from the typed record equals the line from its document, and a batch of
// all of them gives the body the document route gives.
class Differential {
 public:
  // Checks one record three ways. It compares the direct line with the line written from the
  // record's document, and the id the direct route gives with the document's id. It then checks
  // the last entry of the shared batch buffer against both.
  template <class Payload>
  void check(const Payload& p) {
    const QueueLine line = queue_line_of(p);
    const QueueRecord record = queue_record_of(p);
    EXPECT_EQ(line.id, record.id);
    EXPECT_EQ(line.line, queue_record_line(record));
    // The batch writer gives the same line and id, one record after another in one buffer.
    lines_.add(p);
    EXPECT_EQ(lines_.id(lines_.size() - 1), record.id);
    EXPECT_EQ(lines_.line(lines_.size() - 1), line.line);
    // Clearing once the buffer passes 1 MiB (1 << 20 bytes) keeps memory bounded over a large
    // corpus. Only the newest entry is ever compared, so clearing loses nothing that is checked.
    if (lines_.bytes() > (std::size_t{1} << 20)) lines_.clear();
    // batch_ keeps every line for check_body, whatever happens to lines_.
    batch_.push_back(line);
    ++records_;
  }
  // Takes a line that no typed record could give, such as one written by hand. It goes only into
  // the body comparison and does not count in records().
  void add_line(QueueLine l) { batch_.push_back(std::move(l)); }
  void check_body() {
    // In batches of 500, as the push takes them.
    for (std::size_t start = 0; start < batch_.size(); start += 500) {
      // The last part may be shorter. With 1203 lines, parts start at 0, 500 and 1000, and the
      // last holds 203. An empty batch_ runs no part at all.
      const std::vector<QueueLine> part(
          batch_.begin() + static_cast<std::ptrdiff_t>(start),
          batch_.begin() + static_cast<std::ptrdiff_t>(std::min(start + 500, batch_.size())));
      // Each route is given its own vector, and the two are compared afterwards. So both routes
      // must choose the same lines to send, not only produce equal body bytes.
      std::vector<std::string> sent_lines, sent_documents;
      const std::string from_lines = ingest_body_from_lines("logs", kProductVersion, part, sent_lines);
      EXPECT_EQ(from_lines, body_through_documents("logs", kProductVersion, part, sent_documents));
      EXPECT_EQ(sent_lines, sent_documents);
    }
  }
  // Counts only records passed through check. It is used to keep ids distinct and to show that
  // parsing produced records.
  std::size_t records() const { return records_; }

 private:
  std::vector<QueueLine> batch_;
  QueueLineBatch lines_;
  std::size_t records_ = 0;
};

// A complete deposit event with fixed fields. Each case overwrites fields on its own copy, so it
// varies only what it targets.
parse::EventPayload base_event() {
  return mirvek::testing::sample_deposit(parse::external_id({"diff", "1"}), "2024-05-03T09:00:00+00:00", 1250,
                                         "2024-05-03 09:00:00;DEPOSIT;12,50");
}

// Texts that stress the string writer: every control character, quotes, backslashes, DEL, text
// outside ASCII, and byte sequences that are not UTF-8 (replaced by the writer).
std::vector<std::string> awkward_texts() {
  std::vector<std::string> out = {"",
                                  "caffè \"doppio\" \\ /",
                                  "\x7f",
                                  "\xe2\x82\xac 10",
                                  "\xf0\x9f\x98\x80",
                                  "bad \xff end",
                                  "cut \xe2\x82",
                                  "\xc0\x80 overlong",
                                  "\xed\xa0\x80 surrogate",
                                  "\xf4\x90\x80\x80 too high",
                                  "\xe2\x28\xa1 mixed",
                                  "\x80\x80\x80"};
  // The control characters are appended one by one. A string literal with a NUL in it would be cut
  // at that byte when turned into a std::string.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  out.push_back(controls);
  return out;
}

// Each awkward text goes into every text field of an event and of a snapshot. Each integer bound
// goes into every cents field, and each kind of document goes into the raw value.
TEST(QueueLineDifferential, HandMadeRecordsCoverEveryValueForm) {
  Differential d;
  for (const std::string& text : awkward_texts()) {
    parse::EventPayload e = base_event();
    e.description = text;
    e.operator_ = text;
    e.status = text;
    e.kind = text;
    e.raw = text;
    e.businessDate = text;
    d.check(e);
    parse::SnapshotPayload s;
    // The text also goes into the parts of the external id, so the id writer sees the same bytes.
    s.externalId = parse::external_id({"diff-s", text});
    s.takenAt = "2024-05-03T09:00:00+00:00";
    s.businessDate = text;
    s.raw = text;
    d.check(s);
  }
  // The bounds of int64 and the step across zero test the number writer at both ends. min has no
  // positive counterpart of the same width.
  for (const std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
                               std::numeric_limits<std::int64_t>::max()}) {
    parse::EventPayload e = base_event();
    e.depositCents = e.dispenseCents = e.amountCents = v;
    d.check(e);
    parse::SnapshotPayload s;
    // The id is made from the value, so each snapshot carries a different id.
    s.externalId = parse::external_id({"v", std::to_string(v)});
    s.recyclerCents = s.stackerCents = s.totalCents = v;
    d.check(s);
  }
  // A raw value that is a document: keys given out of order, numbers of every kind (with a
  // fraction, the line is read back by the full parser), nesting, and an id that needs escapes.
  for (const Json& raw :
       {Json(nullptr), Json(true), Json(12), Json(-7), Json(18446744073709551615ULL), Json(0.1),
        Json(-2.5e-300),
        Json::parse(R"({"z":1,"a":[1,2,{"y":null,"b":"\u0001"}],"m":{"k":"v"},"":"empty key"})"),
        Json::parse(R"([[[[[[]]]]],{},[],"x"])"), Json::parse(R"({"k\"ey":1,"k\u0001":2,"é":3})")}) {
    parse::EventPayload e = base_event();
    e.raw = raw;
    // The id comes from the compact dump, so each raw value gives its own id.
    e.externalId = parse::external_id({"raw", dump_compact(raw)});
    d.check(e);
  }
  parse::EventPayload odd_id = base_event();
  // The id is set directly rather than through external_id, so quotes, a control byte and bytes
  // that need replacing reach the id writer as they are.
  odd_id.externalId = "an \"odd\" id \x01 \xff";
  d.check(odd_id);
  // Runs once after every record, so the whole set goes through the body comparison in batches.
  d.check_body();
}

TEST(QueueLineDifferential, BodyLeavesOutWhatDoesNotDecodeAsToday) {
  // Lines as a file written by hand may hold them: other kinds, null payloads, wrong types, array
  // payloads, unknown and missing keys.
  Differential d;
  // ev is the shared key and value text of an event, with its keys already in sorted order. The
  // payloads below append further keys to it or change single values.
  const std::string ev =
      R"("amountCents":1,"businessDate":"d","depositCents":1,"dispenseCents":0,"externalId":"e","kind":"K","occurredAt":"t")";
  for (
      const std::string& payload : std::vector<std::string>{
          "null",
          "7",
          "\"text\"",
          "[]",
          "{}",
          "{" + ev + "}",
          "{" + ev + R"(,"raw":"r"})",
          "{" + ev + R"(,"raw":"r","status":null,"zzz":[1,{"a":2}]})",
          "{" + ev + R"(,"raw":"r","status":5})",
          "{" + ev + R"(,"raw":"r","description":"d","operator":"o"})",
          R"({"amountCents":1.5,"businessDate":"d","depositCents":1,"dispenseCents":0,"externalId":"e","kind":"K","occurredAt":"t","raw":1})",
          R"({"amountCents":9223372036854775808,"businessDate":"d","depositCents":1,"dispenseCents":0,"externalId":"e","kind":"K","occurredAt":"t","raw":1})",
          R"({"amountCents":-9223372036854775808,"businessDate":"d","depositCents":1,"dispenseCents":0,"externalId":"e","kind":"K","occurredAt":"t","raw":1})",
          R"(["e","t","d","K",1,0,1,null,null,null,{"x":1}])",
          R"(["e","t","d","K",1,0,1,null,null,null])",
          R"(["e","t","d","K",1,0,1,null,null,3,"r"])",
          R"(["e","t","d",1,2,3,"r"])",
          R"({"businessDate":"d","externalId":"e","raw":"r","recyclerCents":1,"stackerCents":2,"takenAt":"t","totalCents":3})",
      }) {
    // Each payload is tried under four kind strings: the two named ones, a variant in another
    // letter case, and an unknown kind.
    for (const std::string kind : {"event", "snapshot", "Event", "other"}) {
      // records() stays 0 here, because add_line does not count. The kind and the payload text
      // keep each id distinct.
      QueueRecord r{"id-" + std::to_string(d.records()) + kind + payload, kind, Json::parse(payload)};
      d.add_line(QueueLine{r.id, queue_record_line(r)});
    }
  }
  d.check_body();
}

// Real reader output: two event files in different field layouts and one totals file. Their fields
// hold quotes, tabs, backslashes, control bytes and bytes outside ASCII.
TEST(QueueLineDifferential, RecordsOfALogFolder) {
  mirvek::testing::TempDir dir;
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  mirvek::testing::write_file(logs / "movimenti.csv",
                              "Data;Tipo;Importo;Operatore;Stato\n"
                              "2024-05-03 09:00:00;DEPOSITO;12,50;Mario \"Rossi\";OK\n"
                              "2024-05-03 09:05:00;RESTO;-3,20;Anna\tBianchi;\n"
                              "2024-05-03 09:06:00;PRELIEVO;100,00;Lucà;fatto\\x\n"
                              "03/05/2024 10:00;VERSAMENTO;7,00;\xe8\xe9 latin;OK\n");
  mirvek::testing::write_file(logs / "cassa.log",
                              "2024-05-03 11:00:00;DEPOSIT;20,00;caffè\n"
                              "2024-05-03 11:01:00;DISPENSE;5,00;\x01 control\n"
                              "2024-05-03 11:02:00 RESTO 1,10 \"quoted\"\n");
  mirvek::testing::write_file(logs / "totali.csv",
                              "Data;Totale;Riciclatore;Cassetto\n2024-05-03 12:00:00;150,00;100,00;50,00\n");
  // Watching is off, and the data folder goes under the temporary folder, so the read leaves
  // nothing outside it.
  config::LogsConfig config;
  config.enabled = true;
  config.folder = logs.string();
  config.watch = false;
  const auto read = logs::read_logs(config, system_env(dir / "data"));
  ASSERT_TRUE(read) << read.error();
  Differential d;
  for (const auto& s : read->snapshots) d.check(s);
  for (const auto& e : read->events) d.check(e);
  // These lower bounds make sure the differential covered what the reader gave, rather than
  // passing on an empty read.
  EXPECT_GE(read->events.size(), 5u);
  EXPECT_GE(read->snapshots.size(), 1u);
  d.check_body();
}

TEST(QueueLineDifferential, RecordsMadeFromTheFuzzCorpora) {
  // The fixed clock and the fixed offset of 3600 seconds make parsing depend only on the input
  // bytes.
  static const ManualClock clock(Instant{1714550400, 5});
  const auto zone = LocalZone::fixed(3600);
  Differential d;
  std::size_t inputs = 0;
  // MIRVEK_FUZZ_CORPUS holds one folder per corpus, and each file in them is one input.
  for (const auto& folder : fs::directory_iterator(MIRVEK_FUZZ_CORPUS)) {
    for (const auto& file : fs::directory_iterator(folder.path())) {
      const std::string bytes = mirvek::testing::read_file(file.path());
      ++inputs;
      // Each input is parsed as a text line and as a CSV row under each delimiter. Only parses
      // that succeed give a record to check.
      for (const char32_t delimiter : {U';', U',', U'\t', U' '}) {
        if (auto e = parse::parse_text_line(bytes, delimiter, parse::CivilDate{2024, 3, 31},
                                            parse::kSourceLogs, clock, *zone)) {
          d.check(*e);
        }
        const std::vector<std::string> fields = parse::split_csv_line(bytes, delimiter);
        const std::vector<std::string> headers = {"Data",      "Tipo",  "Importo",
                                                  "Operatore", "Stato", "Descrizione"};
        // The row parse gets a fixed header set, file name and row number, so only the fields
        // vary.
        if (auto e = parse::parse_event_row(headers, fields, "corpus.csv", 2, bytes,
                                            parse::CivilDate{2024, 3, 31}, clock, *zone)) {
          d.check(*e);
        }
      }
      // The input's bytes in every text field, whatever they are.
      parse::EventPayload e = base_event();
      e.externalId = parse::external_id({"corpus", bytes});
      e.description = e.operator_ = bytes;
      e.raw = bytes;
      d.check(e);
    }
  }
  // More than 10 inputs shows that the corpus was found. Each input adds exactly one base-event
  // record, so records() exceeding inputs means at least one parse succeeded.
  EXPECT_GT(inputs, 10u);
  EXPECT_GT(d.records(), inputs);
  d.check_body();
}

}  // namespace
}  // namespace mirvek::agent
