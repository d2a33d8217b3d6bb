/*
 * Tests the diagnostics package, which build_diagnostics returns as JSON and
 * write_diagnostics_file saves into the data folder, returning the path or an error text. The
 * fixture holds the clock still and uses the Rome zone, so the package's time and file name are
 * fixed. Each test sets a config, may push queue records, then builds or writes the package. The
 * tests check its key order and contents, the absent token, the bound on log rows, replacement
 * within one second, and the error texts.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "agent/state.h"
#include "common/env.h"
#include "common/local_zone.h"
#include "common/os_error.h"
#include "config/data_dir.h"
#include "config/token_store.h"
#include "support/data_folder.h"
#include "support/manual_clock.h"
#include "support/queue_records.h"
#include "support/test_support.h"

namespace mirvek::diagnostics {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::read_file;
using mirvek::testing::ScopedEnv;

constexpr std::string_view kToken = "segreto-del-dispositivo-42";

// Every object in the text, at every depth, lists its keys in ascending byte order.
void expect_sorted_keys(const OrderedJson& v, const std::string& where) {
  // Walks objects and arrays depth-first; `where` grows into a path such as "/config/destination"
  // so a failure names the object whose keys are out of order or repeated.
  if (v.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      // The first key of an object has nothing before it to compare with.
      if (!first) {
        EXPECT_LT(previous, key) << "at " << where;
      }
      previous = key;
      first = false;
      expect_sorted_keys(value, where + "/" + key);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) expect_sorted_keys(v[i], where + "/" + std::to_string(i));
  }
}

class DiagnosticsTest : public mirvek::testing::DataFolderTest {
 protected:
  std::shared_ptr<const LocalZone> zone = LocalZone::named("Europe/Rome");
  ManualClock clock{Instant{1714730400, 0}};  // 2024-05-03T10:00:00Z, 12:00 in Rome

  // The state takes its token from the data folder and its queue from queue.jsonl there. The
  // millisecond callback does nothing.
  std::shared_ptr<agent::AgentState> make_state(const config::Config& c) {
    auto env = std::make_shared<agent::AgentEnv>(
        Env{clock, steady_clock(), *zone, config::data_dir(), [](std::chrono::milliseconds) {}});
    return std::make_shared<agent::AgentState>(c, config::load_token(env->data_folder),
                                               agent::OutboundQueue::load(config::data_dir() / "queue.jsonl"),
                                               env);
  }
};

TEST_F(DiagnosticsTest, PackageWithNothingToSearchIsWrittenWithSortedKeysAndNoToken) {
  // The token is saved first, so the status and config report it present while the exported text
  // must still lack it.
  ASSERT_TRUE(config::save_token(kToken, config::data_dir()));
  config::Config c;
  c.source.connector.enabled = false;
  auto state = make_state(c);
  state->queue.with([](agent::OutboundQueue& q) {
    agent::push_record(q, agent::QueueRecord{"a", "event", nullptr});
  });

  const auto path = write_diagnostics_file(*state);
  ASSERT_TRUE(path) << path.error();
  // The name uses the zone's local time, two hours ahead of the clock's UTC: 10:00:00 gives
  // 120000, while generatedAt below stays in UTC.
  const fs::path expected = config::data_dir() / "diagnostics-20240503-120000.json";
  EXPECT_EQ(*path, expected.string());
  const std::string text = read_file(*path);
  EXPECT_EQ(text.find(kToken), std::string::npos) << "the token must never be exported";
  EXPECT_NE(text.back(), '\n');
  const OrderedJson doc = OrderedJson::parse(text);
  // Comparing the text with the pretty dump of its own parse shows the file is exactly that form,
  // ending without a newline.
  EXPECT_EQ(text, dump_pretty(doc));
  expect_sorted_keys(doc, "");
  std::vector<std::string> top;
  for (const auto& [key, value] : doc.items()) top.push_back(key);
  // The ordered document keeps the file's key order, so this checks both which top-level keys
  // exist and their order.
  EXPECT_EQ(top, (std::vector<std::string>{"app", "config", "connector", "logs", "queue", "status"}));
  // A disabled connector gives null, and so does an unset logs folder.
  EXPECT_TRUE(doc["connector"].is_null());
  EXPECT_TRUE(doc["logs"].is_null());
  EXPECT_EQ(doc["queue"], 1);
  EXPECT_EQ(doc["status"]["queueLen"], 1);
  EXPECT_EQ(doc["status"]["tokenReady"], true);
  EXPECT_EQ(doc["config"]["destination"]["hasToken"], true);
  EXPECT_EQ(doc["app"]["os"], "linux");
  EXPECT_EQ(doc["app"]["name"], "Mirvek 4 Cashlogy");
  EXPECT_EQ(doc["app"]["version"], "0.1.16");
  EXPECT_EQ(doc["app"]["generatedAt"], "2024-05-03T10:00:00+00:00");
  EXPECT_EQ(doc["app"]["dataDir"], config::data_dir().string());
}

TEST_F(DiagnosticsTest, LogPreviewIsTakenWheneverAFolderIsSetAndReadable) {
  fs::create_directories(dir / "logs");
  mirvek::testing::write_file(dir / "logs" / "cassa.txt", "2024-05-03 09:00:00 VERSAMENTO 120,00\n");
  struct Case {
    std::string folder;
    bool enabled;
    bool preview;
    std::size_t files = 0;
  };
  // A folder set with logs disabled is still previewed, while a blank or whitespace-only folder
  // gives no preview. The one-line log gives one file and one row.
  for (const auto& c : std::vector<Case>{
           {(dir / "logs").string(), false, true, 1},
           {(dir / "logs").string(), true, true, 1},
           // The preview reads a missing folder as an empty one, without an error.
           {(dir / "missing").string(), true, true, 0},
           {"   ", true, false},
           {"", true, false},
       }) {
    config::Config cfg;
    cfg.source.connector.enabled = false;
    cfg.source.logs.enabled = c.enabled;
    cfg.source.logs.folder = c.folder;
    auto state = make_state(cfg);
    const Json doc = build_diagnostics(*state);
    EXPECT_EQ(doc["logs"].is_object(), c.preview) << "'" << c.folder << "'";
    if (c.preview) {
      EXPECT_EQ(doc["logs"]["files"].size(), c.files);
      EXPECT_EQ(doc["logs"]["rows"].size(), c.files);
    }
  }
}

// A log line of 100 MB becomes one row of 2,000 characters in the package, not a copy of the line.
TEST_F(DiagnosticsTest, HugeLogLineGivesABoundedPackage) {
  const fs::path log = dir / "logs" / "cassa.txt";
  mirvek::testing::write_file(log, "2024-05-03 09:00:00 VERSAMENTO 120,00 " + std::string(4000, 'x') + "\n");
  // Extending the file past its newline leaves two lines: the long text one and the run of NULs.
  // Each line must come back cut.
  ASSERT_EQ(::truncate(log.c_str(), 100'000'000), 0);  // then a hole: one line of NULs to the end
  config::Config cfg;
  cfg.source.connector.enabled = false;
  cfg.source.logs.folder = (dir / "logs").string();
  auto state = make_state(cfg);
  const auto path = write_diagnostics_file(*state);
  ASSERT_TRUE(path) << path.error();
  // The package stays under 128 KiB although the log holds 100 MB.
  EXPECT_LT(fs::file_size(*path), 128u * 1024);
  const Json doc = Json::parse(read_file(*path));
  ASSERT_EQ(doc["logs"]["rows"].size(), 2u);
  for (const auto& row : doc["logs"]["rows"]) {
    const std::string raw = row["raw"].get<std::string>();
    EXPECT_TRUE(raw.ends_with("\u2026")) << raw.substr(0, 40);
    // The ending mark U+2026 takes three bytes in UTF-8, hence 2,000 plus 3.
    EXPECT_LE(raw.size(), 2000u + 3u);
  }
}

// With the connector left at its default, the package carries a search object whose response is
// null here.
TEST_F(DiagnosticsTest, EnabledConnectorGetsASearchResult) {
  config::Config c;
  auto state = make_state(c);
  const Json doc = build_diagnostics(*state);
  ASSERT_TRUE(doc["connector"].is_object());
  EXPECT_TRUE(doc["connector"].contains("chosenPort"));
  EXPECT_TRUE(doc["connector"]["response"].is_null());
}

TEST_F(DiagnosticsTest, SameSecondReplacesTheEarlierPackage) {
  config::Config c;
  c.source.connector.enabled = false;
  auto state = make_state(c);
  // The clock never moves, so both writes fall in the same second and share a name.
  const auto first = write_diagnostics_file(*state);
  state->queue.with([](agent::OutboundQueue& q) {
    agent::push_record(q, agent::QueueRecord{"b", "event", nullptr});
  });
  const auto second = write_diagnostics_file(*state);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // The file holds the second write's queue of one record, not the first write's empty queue.
  EXPECT_EQ(Json::parse(read_file(*second))["queue"], 1);
}

TEST_F(DiagnosticsTest, UncreatableDataFolderIsReported) {
  mirvek::testing::write_file(dir / "file", "x");
  // PROGRAMDATA points at a plain file, so the data folder cannot be created beneath it.
  ScopedEnv blocked{"PROGRAMDATA", (dir / "file").string()};
  config::Config c;
  c.source.connector.enabled = false;
  auto state = make_state(c);
  const auto result = write_diagnostics_file(*state);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cartella dati: ")) << result.error();
}

TEST_F(DiagnosticsTest, UnwritablePackageGivesTheSystemsErrorAndLeavesNoTemporaryFile) {
  config::Config c;
  c.source.connector.enabled = false;
  auto state = make_state(c);
  // A folder already holds the package's name, so the finished file cannot take its place.
  fs::create_directories(config::data_dir() / "diagnostics-20240503-120000.json" / "x");
  // A non-empty folder sits where the finished package should go, so the write fails with EISDIR.
  // The error text carries the system's message, and the temporary .tmp file must be gone
  // afterwards.
  const auto result = write_diagnostics_file(*state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "scrittura diagnostica: " + os_error_text(EISDIR));
  EXPECT_FALSE(fs::exists(config::data_dir() / "diagnostics-20240503-120000.tmp"));
}

}  // namespace
}  // namespace mirvek::diagnostics
