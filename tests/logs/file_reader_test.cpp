// What every format's reading shares: the format chosen, the text decoded, the default date of a
// row, and an unfinished last line held back.
#include "logs/file_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/json_read.h"
#include "logs/listing.h"
#include "logs/log_state.h"
#include "logs/read_logs_fixture.h"
#include "logs/reader.h"

namespace mirvek::logs {
namespace {

TEST_F(ReadLogs, ImportFromIsTheDefaultDateOfRowsWithoutOne) {
  put_file(logs_ / "cassa.log", "Stacker 0,00\n", kT0);
  config_.importFrom = "2024-03-05";
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 1u);
  EXPECT_EQ(r->events[0].occurredAt, "2024-03-04T22:00:00+00:00");
}

TEST_F(ReadLogs, EncodingSettingDecidesHowLatin1BytesRead) {
  put_file(logs_ / "cassa.log", "2024-05-01 10:00;Versamento caff\xE8;10,00\n", kT0);
  struct Case {
    std::string encoding;
    std::string line;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"auto", "2024-05-01 10:00;Versamento caff\xC3\xA8;10,00"},
           {"latin1", "2024-05-01 10:00;Versamento caff\xC3\xA8;10,00"},
           {"UTF-8", "2024-05-01 10:00;Versamento caff\xEF\xBF\xBD;10,00"},
       }) {
    config_.encoding = c.encoding;
    config_.watch = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->events.size(), 1u) << c.encoding;
    EXPECT_EQ(r->events[0].raw, Json(c.line)) << c.encoding;
    EXPECT_EQ(r->events[0].amountCents, 1000) << c.encoding;
  }
}

TEST_F(ReadLogs, FormatSettingOverridesExtension) {
  put_file(logs_ / "DATI.CSV", "Tipo;Importo\nVersamento;10,00\n", kT0);
  struct Case {
    std::string format;
    std::uint64_t rows;
    std::size_t events;
    std::size_t warnings;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"auto", 1, 1, 0},
           {"csv", 1, 1, 0},
           {"CSV", 2, 1, 0},  // text lines: the header line is a row too
           {"json", 0, 0, 1},
       }) {
    config_.format = c.format;
    config_.watch = false;
    auto r = read();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->rows, c.rows) << c.format;
    EXPECT_EQ(r->events.size(), c.events) << c.format;
    EXPECT_EQ(r->warnings.size(), c.warnings) << c.format;
  }
}

TEST_F(ReadLogs, ByteOrderMarkDoesNotStickToFirstField) {
  const std::string line = "2024-05-01 10:15:00;DEPOSIT;120,00";
  put_file(logs_ / "bom.log", "\xEF\xBB\xBF" + line + "\n", kT0);
  put_file(logs_ / "bom.csv", "\xEF\xBB\xBFTS;Tipo;Importo\n2024-05-01 10:15:00;DEPOSIT;120,00\n", kT0 + 1);
  auto r = read();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0].raw, Json(line));
  // "TS" is the date column only when it is the whole header.
  EXPECT_EQ(r->events[1].occurredAt, "2024-05-01T08:15:00+00:00");
}

// A last line without a line feed, read at the file's listed size: held back while the plan says
// its writer may still be at it, read once the plan says it counts; a finished or blank last line
// is never held. The reader tells the held line and the unfinished one by their physical numbers.
TEST_F(ReadLogs, UnfinishedLastLineHeldOnlyWhileThePlanSaysSo) {
  const std::string done = "2024-05-01 10:15:00;DEPOSIT;1,00\n2024-05-01 10:16:00;DEPOSIT;2,00";
  struct Case {
    std::string text;
    bool hold;
    bool counts;
    std::size_t events;
    std::uint64_t held;
    std::uint64_t tail;
  };
  for (const auto& c : std::initializer_list<Case>{
           {done, false, false, 2, 0, 0},  // no holding asked: the line counts as it is
           {done, true, false, 1, 2, 2},
           {done, true, true, 2, 0, 2},
           {done + "\n", true, false, 2, 0, 0},
           {done + "\n  ", true, false, 2, 0, 0},  // a blank last line gives nothing to hold
       }) {
    TempDir dir;
    put_file(dir / "cassa.log", c.text, kT0);
    config_.folder = dir.path().string();
    const LogListing listing = list_log_entries(config_);
    ASSERT_EQ(listing.files.size(), 1u);
    LogsReadCounts counts;
    LogsPart part;
    const HandOver keep = [](LogsPart&) {};
    FileReader reader(config_, env(), LogsReadSizes{}, counts, part, kLogsPartRecords, keep);
    FilePlan plan;
    plan.hold_last_line = c.hold;
    plan.last_line_counts = c.counts;
    const auto status = reader.read(listing, listing.files[0], plan);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(part.events.size(), c.events) << c.text;
    EXPECT_EQ(reader.held_line(), c.held) << c.text;
    EXPECT_EQ(reader.tail_line(), c.tail) << c.text;
  }
}

}  // namespace
}  // namespace mirvek::logs
