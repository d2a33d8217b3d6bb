#include "logs/preview.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/instant_text.h"
#include "config/config.h"
#include "logs/fixture.h"
#include "logs/log_file_read.h"
#include "logs/reader.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

class Preview : public ::testing::Test {
 protected:
  Preview() : clock_(Instant{1'718'000'000, 0}), zone_(LocalZone::fixed(2 * 3600)) {
    config_.folder = logs_.path().string();
  }

  Result<LogsPreview> preview(std::size_t limit = 40) {
    return build_logs_preview(config_, limit, clock_, *zone_);
  }

  // "file:line" of every row, in order.
  static std::vector<std::string> where(const LogsPreview& p) {
    std::vector<std::string> out;
    for (const auto& r : p.rows) out.push_back(r.file + ":" + std::to_string(r.line));
    return out;
  }

  TempDir logs_;
  ManualClock clock_;
  std::shared_ptr<const LocalZone> zone_;
  config::LogsConfig config_;
};

TEST_F(Preview, ReadsOnlyTheThreeNewestFilesNewestFirst) {
  put_file(logs_ / "d.log", "riga vecchia\n", kT0 + 40);
  put_file(logs_ / "a.log", "prima riga a\nseconda riga a\n", kT0 + 10);
  put_file(logs_ / "c.log", "riga c\n", kT0 + 30);
  put_file(logs_ / "b.txt", "riga b\n", kT0 + 20);
  put_file(logs_ / "x.dat", "non selezionato\n", kT0 + 50);
  config_.enabled = false;  // a disabled source can still be previewed
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  std::vector<std::string> names;
  for (const auto& f : p->files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.txt", "c.log", "d.log"}));
  EXPECT_EQ(where(*p), (std::vector<std::string>{"d.log:1", "c.log:1", "b.txt:1"}));
  EXPECT_TRUE(p->warnings.empty());
}

TEST_F(Preview, FourthFileIsNeverReadEvenWhenUnreadable) {
  // Unreadable content, but oldest: only its metadata is looked at.
  fs::create_symlink("/proc/self/mem", logs_ / "broken.log");
  auto p = preview();
  ASSERT_FALSE(p.has_value());  // newest here, so it is read and fails

  for (int i = 0; i < 3; ++i)
    put_file(logs_ / ("n" + std::to_string(i) + ".log"), "una riga qui\n", 4'000'000'000 + i);
  p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->files.size(), 4u);
  EXPECT_EQ(where(*p), (std::vector<std::string>{"n2.log:1", "n1.log:1", "n0.log:1"}));
}

TEST_F(Preview, ReadFailureOfSecondNewestDropsWholePreview) {
  put_file(logs_ / "newest.log", "una riga\n", 4'000'000'000);
  fs::create_symlink("/proc/self/mem", logs_ / "middle.log");
  auto p = preview();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(),
            "lettura \"" + (logs_ / "middle.log").string() + "\": Input/output error (os error 5)");
  // With enough rows from the newest file the second one is never opened.
  EXPECT_TRUE(preview(1).has_value());
}

// Makes `p` `size` bytes long with `head` at its start; the rest is a hole of NUL bytes, so a
// file of gigabytes costs nothing to make.
void put_sparse(const fs::path& p, std::string_view head, off_t size, std::int64_t mtime) {
  put_file(p, head, mtime);
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
  set_mtime(p, mtime);
}

// Only the start of a file is read, and a row shows at most 2,000 characters of its line: a line
// of 100 MB or a sparse file of 2 GB gives replies of a few kilobytes.
TEST_F(Preview, HugeLinesAndFilesGiveBoundedRows) {
  const std::string long_line = "2024-05-01 10:15:00;Versamento;120,00;" + std::string(2962, 'x');  // 3,000
  put_sparse(logs_ / "riga.log", "breve\n" + long_line + "\n2024-05-01 10:16:00;Versamento;5,00;",
             100'000'000, kT0);
  put_sparse(logs_ / "vuoto.log", "", 2'000'000'000, kT0 - 1);
  const std::string cut = "\u2026";
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(where(*p), (std::vector<std::string>{"riga.log:1", "riga.log:2", "riga.log:3", "vuoto.log:1"}));
  EXPECT_EQ(p->rows[0].raw, "breve");
  // A whole line longer than a row is still read; only what is shown is cut.
  EXPECT_EQ(p->rows[1].raw, long_line.substr(0, 2000) + cut);
  EXPECT_EQ(p->rows[1].kind, "DEPOSIT");
  // The line that runs past the read bound is shown cut and not read: its amount is unknown.
  const std::string third = "2024-05-01 10:16:00;Versamento;5,00;" + std::string(2000 - 36, '\0');
  EXPECT_EQ(p->rows[2].raw, third + cut);
  EXPECT_FALSE(p->rows[2].kind);
  EXPECT_EQ(p->rows[3].raw, std::string(2000, '\0') + cut);
  EXPECT_FALSE(p->rows[3].kind);
  EXPECT_LT(logs_preview_to_json(*p).size(), 64u * 1024);
}

// The read bound never splits a character: text cut inside a UTF-8 sequence is not taken for
// another encoding.
TEST_F(Preview, ABoundInsideACharacterKeepsTheTextUtf8) {
  config_.encoding = "windows-1252";
  std::string text = "a";
  for (int i = 0; i < 1'500'000; ++i) text += "\xC3\xA8";  // "è", two bytes: the cut falls inside one
  put_file(logs_ / "accenti.log", text, kT0);
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->rows.size(), 1u);
  std::string expected = "a";
  for (int i = 0; i < 1999; ++i) expected += "\xC3\xA8";
  EXPECT_EQ(p->rows[0].raw, expected + "\u2026");
}

// A log file opened for reading must be a regular file once open: a FIFO (listed as a file a
// moment before, or reached through a link) fails at once instead of holding the read.
TEST_F(Preview, FifoInPlaceOfALogFileFailsWithoutBlocking) {
  ASSERT_EQ(::mkfifo((logs_ / "pipe.log").c_str(), 0600), 0);
  fs::create_symlink(logs_ / "pipe.log", logs_ / "link.log");
  for (const auto& name : {"pipe.log", "link.log"}) {
    const fs::path path = logs_ / name;
    const std::string error = "lettura \"" + path.string() + "\": Invalid argument (os error 22)";
    auto whole = read_log_file(path);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), error);
    auto prefix = read_log_file_prefix(path, 1024);
    ASSERT_FALSE(prefix.has_value());
    EXPECT_EQ(prefix.error(), error);
    EXPECT_EQ(count_lines_at_least(path, 1), 0u);
  }
  // The listing itself leaves FIFOs out, and a link to a regular file counts as that file.
  put_file(logs_ / "vero.log", "riga\n", kT0);
  fs::create_symlink(logs_ / "vero.log", logs_ / "alias.log");
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  std::vector<std::string> names;
  for (const auto& f : p->files) names.push_back(f.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.log", "vero.log"}));
}

TEST_F(Preview, LineNumbersCountBlankLinesAndRestartPerFile) {
  put_file(logs_ / "a.log", "uno\r\ndue\r\n\r\n  \t \r\n quattro \r\nsei\rsette", kT0);
  put_file(logs_ / "b.log", "\n\nterza", kT0 + 1);
  put_file(logs_ / "c.log", "solo\rritorni\r", kT0 - 1);
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(where(*p),
            (std::vector<std::string>{"b.log:3", "a.log:1", "a.log:2", "a.log:5", "a.log:6", "c.log:1"}));
  EXPECT_EQ(p->rows[3].raw, " quattro ");
  EXPECT_EQ(p->rows[4].raw, "sei\rsette");
  EXPECT_EQ(p->rows[5].raw, "solo\rritorni\r");
}

TEST_F(Preview, RowLimitIsCheckedAfterEachRow) {
  put_file(logs_ / "old.log", "vecchia uno\nvecchia due\n", kT0);
  put_file(logs_ / "new.log", "nuova uno\n\nnuova due\nnuova tre\n", kT0 + 1);
  struct Case {
    std::size_t limit;
    std::vector<std::string> rows;
  };
  for (const auto& c : std::initializer_list<Case>{
           {0, {"new.log:1"}},
           {1, {"new.log:1"}},
           {2, {"new.log:1", "new.log:3"}},
           {4, {"new.log:1", "new.log:3", "new.log:4", "old.log:1"}},
           {40, {"new.log:1", "new.log:3", "new.log:4", "old.log:1", "old.log:2"}},
       }) {
    auto p = preview(c.limit);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(where(*p), c.rows) << c.limit;
  }
}

TEST_F(Preview, EventFieldsAllPresentOrAllNull) {
  put_file(logs_ / "cassa.csv", "Data;Tipo;Importo\n2024-05-01 10:15:00;Versamento;120,00\nStacker 0,00\n",
           kT0);
  auto p = preview();
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->rows.size(), 3u);
  // The CSV header is an ordinary line 1 here, and gives no event.
  EXPECT_EQ(p->rows[0].raw, "Data;Tipo;Importo");
  EXPECT_FALSE(p->rows[0].kind);
  EXPECT_EQ(p->rows[1].kind, "DEPOSIT");
  EXPECT_EQ(p->rows[1].occurredAt, "2024-05-01T08:15:00+00:00");
  EXPECT_EQ(p->rows[1].amountCents, 12000);
  EXPECT_EQ(p->rows[1].depositCents, 12000);
  EXPECT_EQ(p->rows[1].dispenseCents, 0);
  EXPECT_EQ(p->rows[2].kind, "STACKER");
  EXPECT_EQ(p->rows[2].amountCents, 0);

  const std::string text = logs_preview_to_json(*p);
  EXPECT_NE(
      text.find(R"({"file":"cassa.csv","line":1,"raw":"Data;Tipo;Importo","kind":null,"occurredAt":null,)"
                R"("amountCents":null,"depositCents":null,"dispenseCents":null})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("amountCents":0,"depositCents":0,"dispenseCents":0})"), std::string::npos) << text;
}

TEST_F(Preview, FileInfoCarriesLocalModifiedTimeSizeAndFormat) {
  struct Case {
    std::int64_t secs;
    long nanos;
    std::string modified;
  };
  for (const auto& c : std::initializer_list<Case>{
           {kT0, 0, "2023-11-15T00:13:20+02:00"},
           {kT0, 500'000'000, "2023-11-15T00:13:20.500+02:00"},
           {kT0, 1'500, "2023-11-15T00:13:20.000001500+02:00"},
           {kT0, 250'000, "2023-11-15T00:13:20.000250+02:00"},
       }) {
    TempDir dir;
    put_file(dir / "DATI.CSV", "12345", 0);
    set_mtime(dir / "DATI.CSV", c.secs, c.nanos);
    config_.folder = dir.path().string();
    auto p = preview();
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->files.size(), 1u);
    EXPECT_EQ(p->files[0], (LogFileInfo{"DATI.CSV", (dir / "DATI.CSV").string(), 5, c.modified, "csv"}));
  }
  EXPECT_EQ(local_rfc3339(Instant{kT0, 0}, *LocalZone::fixed(-(3 * 3600 + 30 * 60))),
            "2023-11-14T18:43:20-03:30");
  EXPECT_EQ(local_rfc3339(Instant{kT0, 0}, *LocalZone::fixed(0)), "2023-11-14T22:13:20+00:00");
}

TEST_F(Preview, FolderErrorsAndEmptyResults) {
  config_.folder = "  ";
  auto blank = preview();
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error(), "Indica la cartella dei log di Cashlogy");

  config_.folder = (logs_ / "missing").string();
  auto missing = preview();
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(logs_preview_to_json(*missing), R"({"files":[],"rows":[],"warnings":[]})");

  config_.folder = logs_.path().string();
  put_file(logs_ / "a.log", "\n  \n", kT0);
  auto blank_lines = preview();
  ASSERT_TRUE(blank_lines.has_value());
  EXPECT_EQ(blank_lines->files.size(), 1u);
  EXPECT_TRUE(blank_lines->rows.empty());
}

// Each line decodes on its own, as the reader reads it: a UTF-8 line keeps its text beside an
// ISO-8859-1 line, whether the preview reads the whole file or only its first 2 MiB. A UTF-16 LE
// file reads as the text it holds, its last line feed (0A 00) leaving no line after it.
TEST_F(Preview, EachLineDecodesOnItsOwnAsTheReaderReadsIt) {
  const std::string utf8_line = "2024-05-01 10:15:00;Versamento;1,00;caff\xC3\xA8";
  const std::string latin1_line = "2024-05-01 10:17:00;Versamento;3,00;citt\xE8";
  std::string filler;
  while (filler.size() < 2'600'000) filler += "2024-05-01 10:16:00;Versamento;2,00;riga di riempimento\n";
  struct Case {
    const char* what;
    std::string encoding;
    std::string text;
    std::vector<std::string> raws;  // of the first rows
  };
  for (const auto& c : std::initializer_list<Case>{
           {"small, auto",
            "auto",
            utf8_line + "\n" + latin1_line + "\n",
            {utf8_line, "2024-05-01 10:17:00;Versamento;3,00;citt\xC3\xA8"}},
           {"small, UTF-8",
            "UTF-8",
            utf8_line + "\n" + latin1_line + "\n",
            {utf8_line, "2024-05-01 10:17:00;Versamento;3,00;citt\xEF\xBF\xBD"}},
           {"read in part, auto", "auto", utf8_line + "\n" + filler + latin1_line + "\n", {utf8_line}},
           {"UTF-16 LE",
            "auto",
            std::string("\xFF\xFE"
                        "a\0b\0\r\0\n\0c\0d\0\r\0\n\0",
                        18),
            {"ab", "cd"}},
       }) {
    SCOPED_TRACE(c.what);
    put_file(logs_ / "cassa.log", c.text, kT0);
    config_.encoding = c.encoding;
    auto p = preview(c.raws.size() + 1);
    ASSERT_TRUE(p.has_value()) << p.error();
    std::vector<std::string> raws;
    for (const auto& row : p->rows) raws.push_back(row.raw);
    raws.resize(c.raws.size());
    EXPECT_EQ(raws, c.raws);
  }
}

// A JSON document is one value, decoded by one rule: under the automatic choice, a document not
// all UTF-8 is read as ISO-8859-1 throughout, its UTF-8 "€" among it. The preview shows each
// element's line as the read sends it, whether it reads the whole file or only its first 2 MiB
// (the bytes that decide lying past them).
TEST_F(Preview, AJsonDocumentShowsTheTextTheReadSends) {
  const std::string euro_element =
      "{\"tipo\": \"Prelievo\", \"importo\": 5, \"note\": \"Prelievo \xE2\x82\xAC\"}";
  const std::string latin1_element = "{\"tipo\": \"Versamento\", \"importo\": 3, \"note\": \"citt\xE8\"}";
  std::string filler;
  while (filler.size() < 2'600'000)
    filler += ",\n{\"tipo\": \"Versamento\", \"importo\": 2, \"note\": \"riempimento\"}";
  // "€" (E2 82 AC) as ISO-8859-1: "â", U+0082, "¬".
  const std::string euro_as_read = "Prelievo \xC3\xA2\xC2\x82\xC2\xAC";
  struct Case {
    const char* what;
    std::string text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"whole", "[\n" + euro_element + ",\n" + latin1_element + "\n]\n"},
           {"read in part", "[\n" + euro_element + filler + ",\n" + latin1_element + "\n]\n"},
       }) {
    SCOPED_TRACE(c.what);
    put_file(logs_ / "cassa.json", c.text, kT0);
    auto p = preview(2);
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_EQ(p->rows.size(), 2u);
    EXPECT_EQ(p->rows[1].line, 2u);
    EXPECT_NE(p->rows[1].raw.find(euro_as_read), std::string::npos) << p->rows[1].raw;

    // What the read sends of that element.
    TempDir data;
    config::LogsConfig read_config = config_;
    read_config.enabled = true;
    read_config.watch = false;
    auto read =
        read_logs(read_config, Env{clock_, clock_, *zone_, data.path(), [](std::chrono::milliseconds) {}});
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_FALSE(read->events.empty());
    std::string sent;
    read->events[0].raw.append_compact(sent);
    EXPECT_NE(sent.find(euro_as_read), std::string::npos) << sent;
  }
}

TEST(PreviewJson, TextFormInDeclarationOrderValueFormSorted) {
  LogsPreview p;
  p.files.push_back({"a.log", "/l/a.log", 12, "2024-05-01T10:00:00+02:00", "text"});
  p.files.push_back({"b.csv", "/l/b.csv", 0, std::nullopt, "csv"});
  p.rows.push_back({"a.log", 3, "caffè 1,00", "OTHER", "2024-05-01T08:00:00+00:00", 100, 0, 0});
  EXPECT_EQ(
      logs_preview_to_json(p),
      R"({"files":[{"name":"a.log","path":"/l/a.log","size":12,"modified":"2024-05-01T10:00:00+02:00",)"
      R"("format":"text"},{"name":"b.csv","path":"/l/b.csv","size":0,"modified":null,"format":"csv"}],)"
      R"("rows":[{"file":"a.log","line":3,"raw":"caffè 1,00","kind":"OTHER",)"
      R"("occurredAt":"2024-05-01T08:00:00+00:00","amountCents":100,"depositCents":0,"dispenseCents":0}],)"
      R"("warnings":[]})");
  EXPECT_EQ(
      serialize_logs_preview_value(p).dump(),
      R"({"files":[{"format":"text","modified":"2024-05-01T10:00:00+02:00","name":"a.log","path":"/l/a.log",)"
      R"("size":12},{"format":"csv","modified":null,"name":"b.csv","path":"/l/b.csv","size":0}],)"
      R"("rows":[{"amountCents":100,"depositCents":0,"dispenseCents":0,"file":"a.log","kind":"OTHER",)"
      R"("line":3,"occurredAt":"2024-05-01T08:00:00+00:00","raw":"caffè 1,00"}],"warnings":[]})");
}

}  // namespace
}  // namespace mirvek::logs
