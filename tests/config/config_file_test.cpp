/*
 * Tests config loading and saving against the per-test data folder that DataFolderTest provides.
 * load_config always returns a Config: the defaults when the file is missing, unreadable or
 * invalid, with each failure logged on one ERROR line. When a file can be read but not decoded, it
 * is left in place and a copy goes to config.broken.json with the file's permission bits.
 * Connector numbers are clamped and command strings sanitized only in the loaded value, never in
 * the stored text. write_config_file writes serialize_pretty output through a temporary sibling.
 * config_summary exposes a fixed subset of fields plus whether a token can be read.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "config/config.h"
#include "config/token_store.h"
#include "support/data_folder.h"
#include "support/log_capture.h"

namespace mirvek::config {
namespace {

namespace fs = std::filesystem;
using mirvek::testing::DataFolderTest;
using mirvek::testing::read_file;
using mirvek::testing::write_file;

// Fixture that adds a writer for config.json and a filter over the log lines the base fixture
// captures in log_.
class ConfigFileTest : public DataFolderTest {
 protected:
  void put_config(std::string_view text) { write_file(file("config.json"), text); }
  // Keeps only lines that carry the "] ERROR " marker, so tests can count errors without counting
  // lines of other levels.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (auto& l : log_.lines()) {
      if (l.find("] ERROR ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
};

TEST_F(ConfigFileTest, MissingFileGivesTheDefaultsAndTouchesNothing) {
  // Loading must not create the data root, so reading a missing file leaves the disk exactly as it
  // was.
  EXPECT_EQ(load_config(data_folder()), Config{});
  EXPECT_FALSE(fs::exists(data_root()));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ConfigFileTest, EmptyObjectIsValidAndNeedsNoCopy) {
  // An empty object is a valid config whose fields all keep their defaults, so nothing is logged
  // and no copy is set aside.
  put_config("{}");
  EXPECT_EQ(load_config(data_folder()), Config{});
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_FALSE(fs::exists(file("config.broken.json")));
}

// The bad inputs are a byte-order mark before the object, trailing text, a wrong field type,
// non-JSON and an invalid UTF-8 byte. Each one gives the defaults and one positioned ERROR line,
// leaves an exact copy, keeps the original unchanged and leaves no temporary file.
TEST_F(ConfigFileTest, InvalidFileIsLoggedCopiedAsideOncePerLoadAndLeftInPlace) {
  for (const std::string bad :
       {"\xEF\xBB\xBF{}", "{} trailing", "{\"configured\":1}", "not json", "{\"a\":\xff}"}) {
    // A fresh capture for each input, so the single-line assertion counts only this load.
    applog::LogCapture capture;
    put_config(bad);
    EXPECT_EQ(load_config(data_folder()), Config{}) << bad;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_NE(lines[0].find("] ERROR config non valida: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" at line 1 column "), std::string::npos) << lines[0];
    // The copy is rewritten on every load of a bad file, so it always matches the latest bad text.
    EXPECT_EQ(read_file(file("config.broken.json")), bad);
    EXPECT_EQ(read_file(file("config.json")), bad);
    EXPECT_FALSE(fs::exists(file("config.broken.tmp")));
  }
  // Once a save replaces the bad file, the copy stays as the last bad content.
  ASSERT_TRUE(write_config_file(Config{}, data_folder()));
  // config.json is valid now, so this load logs nothing and leaves the copy from the last loop
  // round untouched.
  applog::LogCapture capture;
  EXPECT_EQ(load_config(data_folder()), Config{});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(read_file(file("config.broken.json")), "{\"a\":\xff}");
}

TEST_F(ConfigFileTest, UnreadableFileIsLoggedAndGivesTheDefaults) {
  fs::create_directories(file("config.json"));  // a folder of that name cannot be read as a file
  EXPECT_EQ(load_config(data_folder()), Config{});
  const auto lines = error_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR lettura config: "), std::string::npos) << lines[0];
  // The OS error number is kept in the message, in parentheses after the system text.
  EXPECT_NE(lines[0].find("(os error 21)"), std::string::npos) << lines[0];
  // Only a file that was read but failed to decode is copied aside; a read failure leaves no copy.
  EXPECT_FALSE(fs::exists(file("config.broken.json")));
}

// Only a regular config.json is read: a FIFO does not hold the load, and a link (even one to a
// valid file) is not followed. Each is logged as unreadable and leaves no copy.
TEST_F(ConfigFileTest, FifoLinkOrFolderInPlaceOfTheFileIsUnreadable) {
  // A valid file outside the data folder: if the link were followed, the load would give
  // configured = true instead of the defaults.
  const fs::path elsewhere = dir / "private.json";
  write_file(elsewhere, "{\"configured\":true}");
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string os_error;
  };
  for (const auto& c : std::vector<Case>{
           {"fifo", [&] { ASSERT_EQ(::mkfifo(file("config.json").c_str(), 0600), 0); }, "(os error 22)"},
           {"link", [&] { fs::create_symlink(elsewhere, file("config.json")); }, "(os error 40)"},
           {"dangling link", [&] { fs::create_symlink(dir / "none", file("config.json")); }, "(os error 40)"},
           {"folder", [&] { fs::create_directories(file("config.json")); }, "(os error 21)"},
       }) {
    // Ensures the data folder exists in every round, since the previous round's plant is removed
    // only by the next line.
    fs::create_directories(data_folder());
    // Clears whatever the previous case planted at config.json, including a folder.
    fs::remove_all(file("config.json"));
    c.plant();
    applog::LogCapture capture;
    // The defaults are expected even for the link to a valid file, which shows the link target is
    // not read.
    EXPECT_EQ(load_config(data_folder()), Config{}) << c.what;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_NE(lines[0].find("ERROR lettura config: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.os_error), std::string::npos) << lines[0];
    EXPECT_FALSE(fs::exists(file("config.broken.json"))) << c.what;
  }
}

// The decoder's error quotes the file; what it quotes reaches agent.log escaped, on one line.
TEST_F(ConfigFileTest, QuotedConfigTextCannotBreakTheLogLine) {
  // JSON escapes in the file; the error writes the text back with U+2028 and NEL as they are.
  put_config(R"({"configured":"a\u2028[2026-01-01 00:00:00] INFO falso\u0085fine"})");
  // The file decodes as JSON, but configured holds a string, so the type error quotes that string
  // back in the message.
  applog::LogCapture capture;
  EXPECT_EQ(load_config(data_folder()), Config{});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // U+2028 and NEL come out as escapes, so the fake bracketed log entry in the quoted text stays
  // inside the one real line.
  EXPECT_NE(lines[0].find("a\\u{2028}[2026-01-01 00:00:00] INFO falso\\u{85}fine"), std::string::npos)
      << lines[0];
  const std::string log = read_file(file("agent.log"));
  // agent.log holds exactly the captured line and its newline, so the file sink writes the same
  // escaped text and nothing more.
  EXPECT_EQ(log, lines[0] + "\n");
}

// The copy set aside is never more readable than the file it copies.
TEST_F(ConfigFileTest, BrokenCopyTakesTheModeOfTheFile) {
  // Each round overwrites both config.json and its copy, so every mode is checked on a fresh copy.
  for (const mode_t mode : {0600, 0640, 0644}) {
    put_config("not json");
    // chmod runs after the write, so the mode under test does not depend on how write_file creates
    // the file.
    ASSERT_EQ(::chmod(file("config.json").c_str(), mode), 0);
    EXPECT_EQ(load_config(data_folder()), Config{});
    struct stat st {};
    ASSERT_EQ(::stat(file("config.broken.json").c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(read_file(file("config.broken.json")), "not json");
  }
}

// As the cases show, the clamp ranges are: pollIntervalSecs 2 to 3600, both timeouts 200 to 60000,
// maxAttempts 1 to 10, and backoffMs 50 to 60000. For example, a stored 0 polls every 2 s, and a
// stored 18446744073709551615 polls every 3600 s.
TEST_F(ConfigFileTest, ConnectorNumbersAreClampedOnLoadOnly) {
  struct Case {
    std::string field;
    std::uint64_t stored;
    std::uint64_t loaded;
  };
  // Picks the field a case names; any name not listed falls through to backoffMs.
  const auto get = [](const ConnectorConfig& k, const std::string& f) -> std::uint64_t {
    if (f == "pollIntervalSecs") return k.pollIntervalSecs;
    if (f == "connectTimeoutMs") return k.connectTimeoutMs;
    if (f == "responseTimeoutMs") return k.responseTimeoutMs;
    if (f == "maxAttempts") return k.maxAttempts;
    return k.backoffMs;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"pollIntervalSecs", 0, 2},
           {"pollIntervalSecs", 1, 2},
           {"pollIntervalSecs", 2, 2},
           {"pollIntervalSecs", 3600, 3600},
           {"pollIntervalSecs", 3601, 3600},
           {"pollIntervalSecs", 18446744073709551615ull, 3600},
           {"connectTimeoutMs", 0, 200},
           {"connectTimeoutMs", 199, 200},
           {"connectTimeoutMs", 200, 200},
           {"connectTimeoutMs", 60000, 60000},
           {"connectTimeoutMs", 60001, 60000},
           {"responseTimeoutMs", 0, 200},
           {"responseTimeoutMs", 199, 200},
           {"responseTimeoutMs", 60000, 60000},
           {"responseTimeoutMs", 60001, 60000},
           {"maxAttempts", 0, 1},
           {"maxAttempts", 1, 1},
           {"maxAttempts", 10, 10},
           {"maxAttempts", 11, 10},
           {"maxAttempts", 4294967295u, 10},
           {"backoffMs", 0, 50},
           {"backoffMs", 49, 50},
           {"backoffMs", 50, 50},
           {"backoffMs", 60000, 60000},
           {"backoffMs", 60001, 60000},
       }) {
    // Doubled braces are literal braces in fmt. For maxAttempts with 11 the text is
    // {"source":{"connector":{"maxAttempts":11}}}.
    const std::string text = fmt::format(R"({{"source":{{"connector":{{"{}":{}}}}}}})", c.field, c.stored);
    put_config(text);
    const Config loaded = load_config(data_folder());
    EXPECT_EQ(get(loaded.source.connector, c.field), c.loaded) << text;
    // Clamping changes only the loaded value; config.json still holds the out-of-range number.
    EXPECT_EQ(read_file(file("config.json")), text);
  }
  // A value out of range is clamped silently, never reported as an error.
  EXPECT_TRUE(error_lines().empty());
}

// Fields without a clamp keep whatever decoded, even an unknown schema version, an upper-case
// priority, port 0 or batch size 0.
TEST_F(ConfigFileTest, OtherFieldsAreUsedAsDecoded) {
  put_config(
      R"({"schemaVersion":9,"source":{"priority":"LOGS_ONLY","connector":{"port":0,"totalsTotalIndex":99}},)"
      R"("destination":{"pushIntervalSecs":0,"batchSize":0}})");
  const Config c = load_config(data_folder());
  EXPECT_EQ(c.schemaVersion, 9u);
  EXPECT_EQ(c.source.priority, "LOGS_ONLY");
  EXPECT_EQ(c.source.connector.port, 0);
  EXPECT_EQ(c.source.connector.totalsTotalIndex, 99u);
  EXPECT_EQ(c.destination.pushIntervalSecs, 0u);
  EXPECT_EQ(c.destination.batchSize, 0u);
}

TEST(SanitizeCommand, TheCommandRule) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // 3 + 28 + 1 = 32 bytes, the longest accepted. The next case swaps its last byte for "1#",
  // making 33 bytes, which is rejected.
  const std::string max32 = "#T#" + std::string(28, '1') + "#";
  for (const auto& c : std::initializer_list<Case>{
           {"#T#1#", "#T#1#"},
           {" #T#1# ", "#T#1#"},
           {"\t\n#S#2#\r\n", "#S#2#"},
           {"\xC2\xA0#E#1#\xE3\x80\x80", "#E#1#"},  // no-break space and ideographic space trimmed
           {"#T#", "#T#"},
           {"#G#2#", "#G#2#"},
           {"#I#x#", "#I#x#"},
           {"#F#", "#F#"},
           {max32, max32},
           {max32.substr(0, 31) + "1#", "DEF"},  // 33 bytes
           {"#T# 1#", "DEF"},
           {"#T#\xC2\xA0"
            "1#",
            "DEF"},  // no-break space inside
           {"#X#1#", "DEF"},
           {"#T#1", "DEF"},
           {"#t#1#", "DEF"},
           {"", "DEF"},
           {"   ", "DEF"},
           {"#T", "DEF"},
           {"T#1#", "DEF"},
       }) {
    EXPECT_EQ(sanitize_command(c.value, "DEF"), c.expected) << "'" << c.value << "'";
  }
  // The fallback is returned as given and is not itself checked against the rule.
  EXPECT_EQ(sanitize_command("bad", "not validated"), "not validated");
}

// Each rejected slot takes its own default, not a shared one. commandTotals only loses its spaces,
// and the valid "#G#2#" is kept in commandClosure even though it differs from that slot's default.
TEST_F(ConfigFileTest, EachCommandSlotFallsBackToItsOwnDefault) {
  put_config(R"({"source":{"connector":{"commandTotals":" #T#1# ","commandStatus":"#T# 1#",)"
             R"("commandEvents":"#X#1#","commandClosure":"#G#2#"}}})");
  const auto k = load_config(data_folder()).source.connector;
  EXPECT_EQ(k.commandTotals, "#T#1#");
  EXPECT_EQ(k.commandStatus, "#S#1#");
  EXPECT_EQ(k.commandEvents, "#E#1#");
  EXPECT_EQ(k.commandClosure, "#G#2#");
}

// The save writes the values unchanged: poll interval 1, an invalid command, and quotes, a newline
// and non-ASCII text in deviceName. Only the reload clamps 1 up to 2 and replaces "#bad" with
// "#T#1#".
TEST_F(ConfigFileTest, SaveWritesTheConfigUnchangedInPrettyForm) {
  Config c;
  c.configured = true;
  c.source.connector.pollIntervalSecs = 1;
  c.source.connector.commandTotals = "#bad";
  c.destination.deviceName = "Cassa \"1\"\n\xC3\xA8";
  ASSERT_TRUE(write_config_file(c, data_folder()));
  const std::string text = read_file(file("config.json"));
  EXPECT_EQ(text, serialize_pretty(c));
  // The pretty form ends at the closing brace, with no trailing newline.
  EXPECT_TRUE(text.ends_with("}"));
  EXPECT_NE(text.find("\"pollIntervalSecs\": 1,"), std::string::npos);
  // After a successful save the temporary sibling config.tmp is gone.
  EXPECT_FALSE(fs::exists(file("config.tmp")));

  const Config loaded = load_config(data_folder());
  EXPECT_EQ(loaded.source.connector.pollIntervalSecs, 2u);
  EXPECT_EQ(loaded.source.connector.commandTotals, "#T#1#");
  EXPECT_EQ(loaded.destination.deviceName, c.destination.deviceName);
  EXPECT_TRUE(loaded.configured);
}

TEST_F(ConfigFileTest, FailedSavesLeaveTheOldFile) {
  ASSERT_TRUE(write_config_file(Config{}, data_folder()));
  const std::string old = read_file(file("config.json"));
  // A folder named config.tmp blocks the temporary file, so the write fails before config.json can
  // be replaced.
  fs::create_directory(file("config.tmp"));
  Config c;
  c.configured = true;
  auto r = write_config_file(c, data_folder());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write: ")) << r.error();
  EXPECT_EQ(read_file(file("config.json")), old);

  write_file(dir / "plainfile", "x");
  // The data path runs through a regular file, so creating its folders fails before any write.
  auto m = write_config_file(c, dir / "plainfile" / "Mirvek" / "Trevalcor");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Impossibile creare ")) << m.error();
}

// The summary lists fixed fields and groups the four commands under "commands". It never includes
// companyName, batchSize or the token text; instead, hasToken reports whether save_token left a
// token that can be read back.
TEST_F(ConfigFileTest, SummaryHoldsTheListedMembersOnly) {
  Config c;
  c.destination.companyName = "Bar Centrale";
  c.destination.batchSize = 77;
  c.source.connector.commandEvents = "#E#9#";
  Json s = config_summary(c, data_folder());
  EXPECT_EQ(
      dump_compact(s),
      R"({"configured":false,"destination":{"apiUrl":"https://api.mirvek.it/api/v1","companyId":"",)"
      R"("deviceName":"CASSA-BAR","hasToken":false,"pushIntervalSecs":60,"storeId":""},"schemaVersion":1,)"
      R"("source":{"connector":{"autoDiscover":true,"commands":{"closure":"#F#1#","events":"#E#9#",)"
      R"("status":"#S#1#","totals":"#T#1#"},"enabled":true,"host":"127.0.0.1","pollIntervalSecs":5,)"
      R"("port":8092,"profile":"auto"},"logs":{"enabled":false,"folder":"","format":"auto",)"
      R"("mode":"fallback","pattern":"*.log;*.csv;*.txt;*.json"},"priority":"connector_first"},)"
      R"("system":{"autostart":true,"language":"it-IT","logLevel":"info","notifyOnError":true,)"
      R"("startMinimized":false,"theme":"system"}})");

  ASSERT_TRUE(save_token("tok-SECRET-123", data_folder()));
  s = config_summary(c, data_folder());
  EXPECT_TRUE(s["destination"]["hasToken"].get<bool>());
  const std::string text = dump_compact(s);
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_EQ(text.find("Bar Centrale"), std::string::npos);
  EXPECT_EQ(text.find("batchSize"), std::string::npos);

  write_file(file("token.dat"), "zz");  // unreadable token file: no token
  // hasToken is false once token.dat holds content that cannot be read as a token.
  EXPECT_FALSE(config_summary(c, data_folder())["destination"]["hasToken"].get<bool>());
}

}  // namespace
}  // namespace mirvek::config
