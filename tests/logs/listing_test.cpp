#include "logs/listing.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/text.h"
#include "config/config.h"
#include "logs/file_meta.h"
#include "logs/fixture.h"
#include "parse/rows.h"
#include "support/manual_clock.h"
#include "support/test_support.h"

namespace mirvek::logs {
namespace {

// True when any piece of the pattern matches the file's name, as the listing matches it.
bool file_name_matches(const fs::path& path, const std::vector<std::string>& pieces) {
  return name_matches(to_lower(parse::file_name_text(path)), name_pieces(pieces));
}

// The listing's sort key read from a path: last-modification time in whole seconds since 1970, 0
// when the metadata cannot be read or the time lies before 1970.
std::int64_t modified_key(const fs::path& path) {
  const FileMeta meta = file_meta(path);
  if (!meta.readable || meta.modified.secs < 0) return 0;
  return meta.modified.secs;
}

// Two paths in the order of their modification keys.
bool compare_modified_time(const fs::path& a, const fs::path& b) { return modified_key(a) < modified_key(b); }

std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(FileNameMatches, ExtensionSubstringAndTrimRules) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"*.CSV", "a.csv", true},
           {"*.CSV", "B.Csv", true},
           {"*.csv", "a.csv.bak", false},
           {".log", "x.log", true},
           {".log", "xlog", false},
           {"cassa", "Cassa_2024.txt", true},
           {"  *.txt\t", "report.TXT", true},
           {"*", "anything.log", false},
           {"*.*", "a.log", false},
           {"log*", "log1.txt", false},
           {"*", "odd*name", true},
           {"", "a.log", false},
           {";", "a.log", false},
           {";;*.log", "a.log", true},
           {"*.txt;*.json", "data.json", true},
           {"*.", "name.", true},
           {"ÉTAT", "état_2024.log", true},  // full Unicode lower-casing on both sides
       }) {
    EXPECT_EQ(file_name_matches(fs::path("/logs") / c.name, split_pattern(c.pattern)), c.matches)
        << "pattern '" << c.pattern << "' name '" << c.name << "'";
  }
}

TEST(SplitPattern, KeepsEmptyPiecesAndDoesNotTrim) {
  EXPECT_EQ(split_pattern(""), std::vector<std::string>{""});
  EXPECT_EQ(split_pattern(";"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split_pattern(" *.log ;x"), (std::vector<std::string>{" *.log ", "x"}));
}

TEST(ListLogFiles, KeepsMatchingFilesOldestFirstAndLeavesOutFoldersAndBrokenLinks) {
  TempDir dir;
  put_file(dir / "c.log", "c", 1'700'000'300);
  put_file(dir / "a.csv", "a", 1'700'000'100);
  put_file(dir / "b.txt", "b", 1'700'000'200);
  put_file(dir / "skip.dat", "x", 1'700'000'000);
  fs::create_directory(dir / "folder.log");
  fs::create_symlink(dir / "b.txt", dir / "link.log");  // counts as the file it leads to (mtime ...200)
  fs::create_symlink(dir / "missing.txt", dir / "dangling.log");
  put_file(dir / "old.json", "{}", -5000);  // before 1970: key 0, so it comes first

  auto files = list_log_files("  " + dir.path().string() + " ", "*.log;*.csv;*.txt;*.json");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].filename(), "old.json");
  EXPECT_EQ(files[1].filename(), "a.csv");
  // b.txt and link.log share one second: the folder listing's order decides.
  auto middle = names_of({files[2], files[3]});
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"b.txt", "link.log"}));
  EXPECT_EQ(files[4].filename(), "c.log");
  // Paths are the trimmed folder joined with the entry name.
  EXPECT_EQ(files[4], dir.path() / "c.log");
}

// The listing matches each name as file_name_matches does, whatever the name's case and bytes:
// upper-case ASCII, UTF-8 and bytes that are not UTF-8 alike.
TEST(ListLogFiles, MatchesNamesAsFileNameMatchesDoes) {
  TempDir dir;
  const std::vector<std::string> names{"UPPER.LOG",     "Mixed.Log",      "caff\xC3\xA8.LOG",
                                       "\xE8t\xE9.LOG", "CASSA_2024.DAT", "x.logs",
                                       "\xC3\x88.txt",  "plain.log",      "CAFF\xC3\x88-giorno.dat"};
  for (std::size_t i = 0; i < names.size(); ++i) put_file(dir / names[i], "x", 1'700'000'000 + i);
  struct Case {
    const char* pattern;
    std::vector<std::string> listed;  // in time order
  };
  for (const auto& c : std::initializer_list<Case>{
           {"*.log", {"UPPER.LOG", "Mixed.Log", "caff\xC3\xA8.LOG", "\xE8t\xE9.LOG", "plain.log"}},
           {"cassa;\xC3\xA8",
            {"caff\xC3\xA8.LOG", "CASSA_2024.DAT", "\xC3\x88.txt", "CAFF\xC3\x88-giorno.dat"}},
           {".TXT", {"\xC3\x88.txt"}},
           {"\xEF\xBF\xBD", {"\xE8t\xE9.LOG"}},  // bytes that are not UTF-8 read as replacement characters
       }) {
    EXPECT_EQ(names_of(list_log_files(dir.path().string(), c.pattern)), c.listed) << c.pattern;
    for (const auto& name : names) {
      const bool listed = std::find(c.listed.begin(), c.listed.end(), name) != c.listed.end();
      EXPECT_EQ(file_name_matches(dir / name, split_pattern(c.pattern)), listed) << c.pattern << " " << name;
    }
  }
}

TEST(ListLogFiles, SameSecondKeepsFolderListingOrder) {
  TempDir dir;
  for (const char* name : {"m.log", "k.log", "z.log", "a.log", "q.log"}) {
    put_file(dir / name, name, 1'700'000'000);
  }
  // Sub-second parts differ but do not count.
  set_mtime(dir / "a.log", 1'700'000'000, 900'000'000);
  std::vector<std::string> listing;
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") listing.push_back(n);
  }
  ::closedir(d);
  EXPECT_EQ(names_of(list_log_files(dir.path().string(), "*.log")), listing);
}

// A folder large enough for the listing to read its metadata on two threads lists as one read in
// turn would: every regular file (or link to one) with its size and time, nothing else, oldest
// first, files of one second in the folder's order.
TEST(ListLogFiles, ALargeFolderListsAsAFileByFileReadWould) {
  TempDir dir;
  const std::size_t count = kListingSplitFiles + 600;
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path path = dir / ("cassa_" + std::to_string(i) + ".log");
    // Spread over both halves: folders, broken links, FIFOs and links to files among the files.
    if (i % 97 == 5) {
      fs::create_directory(path);
    } else if (i % 89 == 7) {
      fs::create_symlink(dir / "missing", path);
    } else if (i % 83 == 11) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (i % 79 == 13) {
      fs::create_symlink(dir / "cassa_0.log", path);
    } else {
      put_file(path, std::string(i % 50, 'x'), 1'700'000'000 + static_cast<std::int64_t>(i * 7919 % 300));
    }
  }
  std::vector<ListedFile> expected;
  DIR* d = ::opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::stat((dir.path() / e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    expected.push_back({e->d_name, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, {}});
  }
  ::closedir(d);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.mtime < b.mtime; });

  config::LogsConfig config;
  config.folder = dir.path().string();
  config.pattern = "*.log";
  const LogListing listing = list_log_entries(config);
  ASSERT_EQ(listing.files.size(), expected.size());
  ASSERT_GT(expected.size(), kListingSplitFiles);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(listing.files[i].name, expected[i].name);
    EXPECT_EQ(listing.files[i].size, expected[i].size);
    EXPECT_EQ(listing.files[i].mtime, expected[i].mtime);
    EXPECT_EQ(listing.files[i].modified.secs, expected[i].mtime);
  }
}

TEST(ListLogFiles, EmptyForBlankFolderMissingFolderAndEmptyPattern) {
  TempDir dir;
  put_file(dir / "a.log", "a", 1'700'000'000);
  EXPECT_TRUE(list_log_files("   ", "*.log").empty());
  EXPECT_TRUE(list_log_files((dir / "nope").string(), "*.log").empty());
  EXPECT_TRUE(list_log_files(dir.path().string(), "").empty());
  EXPECT_TRUE(list_log_files(dir.path().string(), ";").empty());
  config::LogsConfig cfg;
  cfg.folder = dir.path().string();
  EXPECT_EQ(names_of(list_log_files(cfg)), std::vector<std::string>{"a.log"});
}

TEST(CompareModifiedTime, OrdersByWholeSecondsAndUnreadableFirst) {
  TempDir dir;
  auto older = put_file(dir / "older.log", "x", 1'000);
  auto newer = put_file(dir / "newer.log", "x", 2'000);
  auto same = put_file(dir / "same.log", "x", 2'000);
  set_mtime(same, 2'000, 999'000'000);
  EXPECT_TRUE(compare_modified_time(older, newer));
  EXPECT_FALSE(compare_modified_time(newer, older));
  EXPECT_FALSE(compare_modified_time(newer, same));
  EXPECT_FALSE(compare_modified_time(same, newer));
  EXPECT_TRUE(compare_modified_time(dir / "gone.log", older));
  EXPECT_EQ(modified_key(dir / "gone.log"), 0);
}

TEST(ResolveFormat, ByExtensionOnlyUnderAuto) {
  struct Case {
    std::string_view path;
    std::string_view setting;
    std::string_view format;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/l/DATI.CSV", "auto", "csv"},
           {"/l/x.Json", "auto", "json"},
           {"/l/a.tar.json", "auto", "json"},
           {"/l/json", "auto", "text"},
           {"/l/.csv", "auto", "text"},
           {"/l/cassa.log", "auto", "text"},
           {"/l/name.", "auto", "text"},
           {"/l/a.csv", "CSV", "CSV"},
           {"/l/a.csv", "Auto", "Auto"},
           {"/l/a.csv", "", ""},
           {"/l/a.log", "json", "json"},
       }) {
    EXPECT_EQ(resolve_format(c.path, c.setting), c.format) << c.path << " / " << c.setting;
  }
}

// How a file is read: a setting that is not exactly "auto" reads every file alike, and only
// "csv" and "json" (exactly) name a format other than text.
TEST(LogFormatOf, ExtensionUnderAutoOtherwiseTheSettingExactly) {
  struct Case {
    std::string_view path;
    std::string_view setting;
    LogFormat format;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/l/DATI.CSV", "auto", LogFormat::csv},
           {"/l/x.Json", "auto", LogFormat::json},
           {"/l/.csv", "auto", LogFormat::text},
           {"/l/cassa.log", "auto", LogFormat::text},
           {"/l/a.log", "csv", LogFormat::csv},
           {"/l/a.csv", "json", LogFormat::json},
           {"/l/a.csv", "text", LogFormat::text},
           {"/l/a.csv", "CSV", LogFormat::text},
           {"/l/a.json", "Auto", LogFormat::text},
           {"/l/a.csv", "", LogFormat::text},
       }) {
    const LogFormat got = log_format_of(c.path, c.setting);
    EXPECT_EQ(got, c.format) << c.path << " / " << c.setting;
    EXPECT_EQ(log_format_of_name(fs::path(c.path).filename().string(), c.setting), got) << c.path;
  }
  EXPECT_EQ(log_format_text(LogFormat::csv), "csv");
  EXPECT_EQ(log_format_text(LogFormat::json), "json");
  EXPECT_EQ(log_format_text(LogFormat::text), "text");
}

// The listing decides once, for each file, how it is read and the name its records' identifiers
// (and logs-state.json) give it; a name that is not UTF-8 keeps its bytes in that name.
TEST(ListLogEntries, EachFileCarriesItsFormatAndItsNameForIds) {
  TempDir dir;
  const std::string odd = std::string("cassa\xff") + ".CSV";
  put_file(dir / "a.log", "x", 1'000);
  put_file(dir / "b.json", "x", 2'000);
  put_file(dir / odd, "x", 3'000);
  struct Case {
    std::string_view setting;
    std::vector<LogFormat> formats;  // a.log, b.json, the odd name
  };
  for (const auto& c : std::initializer_list<Case>{
           {"auto", {LogFormat::text, LogFormat::json, LogFormat::csv}},
           {"csv", {LogFormat::csv, LogFormat::csv, LogFormat::csv}},
           {"Auto", {LogFormat::text, LogFormat::text, LogFormat::text}},
       }) {
    SCOPED_TRACE(c.setting);
    config::LogsConfig config;
    config.folder = dir.path().string();
    config.format = std::string(c.setting);
    const LogListing listing = list_log_entries(config);
    ASSERT_EQ(listing.files.size(), 3u);
    for (std::size_t i = 0; i < listing.files.size(); ++i) {
      const ListedFile& file = listing.files[i];
      EXPECT_EQ(file.format, c.formats[i]) << file.name;
      EXPECT_EQ(file.format, log_format_of(listing.path_of(file), c.setting)) << file.name;
      EXPECT_EQ(file.id_name, parse::file_name_for_ids(file.name));
    }
    EXPECT_EQ(listing.files[0].id_name, "a.log");
    EXPECT_EQ(listing.files[2].id_name, "cassa\xEF\xBF\xBD.CSV/6361737361ff2e435356");
  }
}

TEST(DefaultRowDate, ImportFromThenFileDateInLocalZoneThenToday) {
  TempDir dir;
  // 2024-05-01T23:30:00Z is already 2 May two hours east of UTC.
  auto file = put_file(dir / "a.log", "x", 1'714'606'200);
  auto zone = LocalZone::fixed(2 * 3600);
  ManualClock clock(Instant{1'718'000'000, 0});  // 2024-06-10T06:13:20Z
  using parse::CivilDate;
  struct Case {
    std::optional<std::string> import_from;
    fs::path path;
    CivilDate expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {std::string("2024-03-05"), file, CivilDate{2024, 3, 5}},
           {std::string("2023-02-28"), dir / "missing.log", CivilDate{2023, 2, 28}},
           {std::string("2024-13-01"), file, CivilDate{2024, 5, 2}},
           {std::string("2023-02-29"), file, CivilDate{2024, 5, 2}},
           {std::string("05/03/2024"), file, CivilDate{2024, 5, 2}},
           {std::string(""), file, CivilDate{2024, 5, 2}},
           // Read as the date patterns are read: white space before a number, a signed or short year.
           {std::string(" 2024-03-06"), file, CivilDate{2024, 3, 6}},
           {std::string("2024- 03-07"), file, CivilDate{2024, 3, 7}},
           {std::string("+2024-03-08"), file, CivilDate{2024, 3, 8}},
           {std::string("24-3-5"), file, CivilDate{24, 3, 5}},
           {std::string("2024-03-05 "), file, CivilDate{2024, 5, 2}},  // text left over
           {std::string("2024-03-05 10:00"), file, CivilDate{2024, 5, 2}},
           {std::nullopt, file, CivilDate{2024, 5, 2}},
           {std::nullopt, dir / "missing.log", CivilDate{2024, 6, 10}},
       }) {
    EXPECT_EQ(default_row_date(c.import_from, c.path, clock, *zone), c.expected)
        << c.import_from.value_or("<none>") << " " << c.path;
  }
}

}  // namespace
}  // namespace mirvek::logs
