/*
 * Checks the config writers and readers. It compares the pretty default against a fixture file and
 * the exact compact text of single records. It also covers JSON string escaping, integer limits,
 * optional fields written as null, and key order: compact follows declaration order while the
 * value form sorts keys. Reading back goes through config_from_text or config_from_value on the
 * whole Config, so each round trip wraps the record under test in a default Config first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"
#include "support/test_support.h"

namespace mirvek::config {
namespace {

// The fixture file is the reference for the pretty layout, so any change to indentation, key order
// or a default value breaks this comparison byte by byte.
TEST(ConfigForms, DefaultPrettyFormMatchesTheFixtureByteForByte) {
  const std::string expected = mirvek::testing::read_file(MIRVEK_CONFIG_FIXTURES "/default_config.json");
  EXPECT_EQ(serialize_config_pretty(Config{}), expected);
}

// Keys come out in declaration order (autostart first, startMinimized last) and the compact form
// has no spaces at all.
TEST(ConfigForms, DefaultSystemConfigCompactForm) {
  EXPECT_EQ(serialize_compact(SystemConfig{}),
            R"({"autostart":true,"theme":"system","language":"it-IT","logLevel":"info",)"
            R"("notifyOnError":true,"startMinimized":false})");
}

TEST(ConfigForms, StringsAreEscapedTheJsonWayAndNonAsciiStaysUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a\nb", R"("a\nb")"},
           {"t\tx", R"("t\tx")"},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"back\\slash", R"("back\\slash")"},
           {"caff\xC3\xA8", "\"caff\xC3\xA8\""},
           {std::string("nul\0x", 5), R"("nul\u0000x")"},
           {"\x01\x1f", R"("\u0001\u001f")"},
           {"\b\f\r", R"("\b\f\r")"},
           {"a/b\x7f", "\"a/b\x7f\""},
           {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""},
       }) {
    // The NUL case is built with an explicit length of 5 because a plain literal would end at the
    // NUL.
    SystemConfig s;
    s.theme = c.text;
    const std::string compact = serialize_compact(s);
    // The search includes the key and the trailing comma, so only the whole escaped value matches,
    // not a prefix of it.
    EXPECT_NE(compact.find("\"theme\":" + c.json + ","), std::string::npos) << compact;
    // And the decoder reads back exactly the text written.
    Config whole;
    whole.system = s;
    // config_from_text reads a full Config, so the record is wrapped in a default Config before
    // being written and read back.
    auto back = config_from_text(serialize_compact(whole));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->system.theme, c.text);
  }
}

// Every unsigned field at its top value must keep all its digits through both writers and both
// readers. The size_t expectation of 18446744073709551615 holds only where size_t is 64 bits.
TEST(ConfigForms, IntegerLimitsAreWrittenWithAllTheirDigitsAndReadBack) {
  Config c;
  c.schemaVersion = std::numeric_limits<std::uint32_t>::max();
  c.source.connector.port = 65535;
  c.source.connector.maxAttempts = 4294967295u;
  c.source.connector.backoffMs = std::numeric_limits<std::uint64_t>::max();
  c.source.connector.totalsStackerIndex = std::numeric_limits<std::size_t>::max();
  c.source.connector.pollIntervalSecs = 0;
  const std::string compact = serialize_compact(c);
  // totalsStackerIndex is the last connector key, so its piece ends in '}' instead of ','.
  for (const char* piece : {"\"schemaVersion\":4294967295,", "\"port\":65535,", "\"maxAttempts\":4294967295,",
                            "\"backoffMs\":18446744073709551615,",
                            "\"totalsStackerIndex\":18446744073709551615}", "\"pollIntervalSecs\":0,"}) {
    EXPECT_NE(compact.find(piece), std::string::npos) << piece;
  }
  // The pretty text and the value form are separate read paths, and both must rebuild an equal
  // Config.
  auto back = config_from_text(serialize_pretty(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  auto from_value = config_from_value(serialize_value(c));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, c);
}

// An absent importFrom is written as null, while an empty string stays a quoted "" so the two
// cases can still be told apart after a round trip.
TEST(ConfigForms, ImportFromIsNullWhenAbsentAndAStringWhenPresentEvenEmpty) {
  LogsConfig l;
  EXPECT_NE(serialize_compact(l).find(R"("importFrom":null,)"), std::string::npos);
  l.importFrom = "";
  EXPECT_NE(serialize_compact(l).find(R"("importFrom":"",)"), std::string::npos);
  l.importFrom = "2026-01-31";
  EXPECT_NE(serialize_compact(l).find(R"("importFrom":"2026-01-31",)"), std::string::npos);
  EXPECT_TRUE(serialize_value(l).at("importFrom").is_string());
}

// The scan toggles in_string on each quote not preceded by a backslash, so spaces and newlines are
// rejected only outside string values.
TEST(ConfigForms, CompactFollowsDeclarationOrderAndTheValueFormSortsKeys) {
  const Config c;
  const std::string compact = serialize_config_compact(c);
  EXPECT_TRUE(compact.starts_with(R"({"schemaVersion":1,"configured":false,"source":{"priority":)"))
      << compact;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    if (compact[i] == '"' && (i == 0 || compact[i - 1] != '\\')) in_string = !in_string;
    if (!in_string) {
      ASSERT_TRUE(compact[i] != ' ' && compact[i] != '\n') << "white space at " << i;
    }
  }
  // In the value form keys are sorted, so configured comes before destination at the top and theme
  // is the last key of system.
  const std::string value_text = dump_compact(serialize_config_value(c));
  EXPECT_TRUE(value_text.starts_with(R"({"configured":false,"destination":{"apiUrl":)")) << value_text;
  EXPECT_NE(value_text.find(R"("source":{"connector":{"autoDiscover":true,)"), std::string::npos);
  EXPECT_NE(value_text.find(R"("system":{"autostart":true,"language":"it-IT","logLevel":"info",)"
                            R"("notifyOnError":true,"startMinimized":false,"theme":"system"})"),
            std::string::npos);
}

// The writers do no normalising: a poll interval of 1, a totals command of "#T#1" and maxAttempts
// of 0 are written unchanged. The looser matches accept both ':' and ': ' because the pretty form
// puts a space after the colon.
TEST(ConfigForms, ValuesThatLoadingWouldRepairAreWrittenUnchanged) {
  Config c;
  c.source.connector.pollIntervalSecs = 1;
  c.source.connector.commandTotals = "#T#1";
  c.source.connector.maxAttempts = 0;
  for (const std::string& text :
       {serialize_compact(c), serialize_pretty(c), dump_compact(serialize_value(c))}) {
    EXPECT_NE(text.find("\"#T#1\""), std::string::npos) << text;
    EXPECT_TRUE(text.find("\"pollIntervalSecs\":1,") != std::string::npos ||
                text.find("\"pollIntervalSecs\": 1,") != std::string::npos)
        << text;
    EXPECT_TRUE(text.find("\"maxAttempts\":0") != std::string::npos ||
                text.find("\"maxAttempts\": 0") != std::string::npos)
        << text;
  }
}

TEST(ConfigForms, NestedRecordsHaveTheirOwnWritersInTheSameForm) {
  EXPECT_TRUE(
      serialize_compact(ConnectorConfig{}).starts_with(R"({"enabled":true,"host":"127.0.0.1","port":8092,)"));
  EXPECT_TRUE(serialize_compact(DestinationConfig{})
                  .ends_with(R"("deviceName":"CASSA-BAR","pushIntervalSecs":60,"batchSize":500})"));
  // The first 34 characters are the opening brace, a newline, two spaces of indent and the whole
  // "priority" pair with its comma.
  EXPECT_EQ(serialize_pretty(SourceConfig{}).substr(0, 34), "{\n  \"priority\": \"connector_first\",");
  // These counts pin the number of keys per record, so adding or removing a field means updating
  // them.
  EXPECT_EQ(serialize_value(LogsConfig{}).size(), 12u);
  EXPECT_EQ(serialize_value(ConnectorConfig{}).size(), 22u);
  EXPECT_EQ(serialize_value(DestinationConfig{}).size(), 9u);
}

}  // namespace
}  // namespace mirvek::config
