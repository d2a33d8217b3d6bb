#pragma once
// The configuration tree, its three JSON forms, its decoders and config.json itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/product.h"
#include "common/result.h"

namespace mirvek::config {

struct ConnectorConfig {
  bool enabled = true;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8092;
  bool autoDiscover = true;
  std::string profile = "auto";
  std::uint64_t connectTimeoutMs = 3000;
  std::uint64_t responseTimeoutMs = 5000;
  std::uint64_t pollIntervalSecs = 5;
  std::uint32_t maxAttempts = 3;
  std::uint64_t backoffMs = 500;
  bool readTotals = true;
  bool readStatus = true;
  bool readEvents = true;
  bool readClosure = true;
  std::string commandTotals = "#T#1#";
  std::string commandStatus = "#S#1#";
  std::string commandEvents = "#E#1#";
  std::string commandClosure = "#F#1#";
  std::string parseMode = "auto";
  std::size_t totalsTotalIndex = 1;
  std::size_t totalsRecyclerIndex = 2;
  std::size_t totalsStackerIndex = 3;
  bool operator==(const ConnectorConfig&) const = default;
};

struct LogsConfig {
  bool enabled = false;
  std::string folder;
  std::string pattern = "*.log;*.csv;*.txt;*.json";
  std::string format = "auto";
  std::string encoding = "auto";
  std::string delimiter = "auto";
  std::string decimalSeparator = "auto";
  bool hasHeader = true;
  std::string mode = "fallback";
  std::optional<std::string> importFrom;
  bool watch = true;
  bool skipProcessed = true;
  bool operator==(const LogsConfig&) const = default;
};

// The source a read asks first: the priority setting. Its text is kept as it came (any text; one
// the agent does not know reads as connector_first), so config.json and the UI get it back as
// given; what it means is decided once, when the text is set, and the agent asks only kind().
class SourcePriority {
 public:
  enum class Kind {
    connector_first,  // the Connector, then the log folder when the Connector gave nothing
    connector_only,
    logs_only,
  };
  static constexpr std::string_view kConnectorFirst = "connector_first";
  static constexpr std::string_view kConnectorOnly = "connector_only";
  static constexpr std::string_view kLogsOnly = "logs_only";

  SourcePriority() = default;
  explicit SourcePriority(std::string text) : text_(std::move(text)), kind_(kind_of(text_)) {}
  SourcePriority& operator=(std::string text) { return *this = SourcePriority(std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The text, for the writers of the configuration's forms.
  operator std::string_view() const { return text_; }

  bool operator==(const SourcePriority&) const = default;
  friend bool operator==(const SourcePriority& p, std::string_view text) { return p.text_ == text; }

 private:
  static Kind kind_of(std::string_view text) {
    if (text == kConnectorOnly) return Kind::connector_only;
    if (text == kLogsOnly) return Kind::logs_only;
    return Kind::connector_first;
  }

  std::string text_ = std::string(kConnectorFirst);
  Kind kind_ = Kind::connector_first;
};

struct SourceConfig {
  SourcePriority priority;
  ConnectorConfig connector;
  LogsConfig logs;
  bool operator==(const SourceConfig&) const = default;
};

struct DestinationConfig {
  std::string apiUrl = std::string(kDefaultApiUrl);
  std::string companyId;
  std::string companyName;
  std::string storeId;
  std::string storeName;
  std::string registerId;
  std::string deviceName = "CASSA-BAR";
  std::uint64_t pushIntervalSecs = 60;
  std::size_t batchSize = 500;
  bool operator==(const DestinationConfig&) const = default;
};

struct SystemConfig {
  bool autostart = true;
  std::string theme = "system";
  std::string language = "it-IT";
  std::string logLevel = "info";
  bool notifyOnError = true;
  bool startMinimized = false;
  bool operator==(const SystemConfig&) const = default;
};

struct Config {
  std::uint32_t schemaVersion = 1;
  bool configured = false;
  SourceConfig source;
  DestinationConfig destination;
  SystemConfig system;
  bool operator==(const Config&) const = default;
};

// ---- Writers. None fails. ----
// Value form: a generic JSON value whose objects hold their keys in ascending byte order.
Json serialize_value(const Config& c);
Json serialize_value(const SourceConfig& c);
Json serialize_value(const ConnectorConfig& c);
Json serialize_value(const LogsConfig& c);
Json serialize_value(const DestinationConfig& c);
Json serialize_value(const SystemConfig& c);
// Compact form: members in declaration order, no white space.
std::string serialize_compact(const Config& c);
std::string serialize_compact(const SourceConfig& c);
std::string serialize_compact(const ConnectorConfig& c);
std::string serialize_compact(const LogsConfig& c);
std::string serialize_compact(const DestinationConfig& c);
std::string serialize_compact(const SystemConfig& c);
// Pretty form: declaration order, two-space indent, no line feed after the final '}'.
std::string serialize_pretty(const Config& c);
std::string serialize_pretty(const SourceConfig& c);
std::string serialize_pretty(const ConnectorConfig& c);
std::string serialize_pretty(const LogsConfig& c);
std::string serialize_pretty(const DestinationConfig& c);
std::string serialize_pretty(const SystemConfig& c);

inline Json serialize_config_value(const Config& c) { return serialize_value(c); }
inline std::string serialize_config_compact(const Config& c) { return serialize_compact(c); }
inline std::string serialize_config_pretty(const Config& c) { return serialize_pretty(c); }

// ---- Decoders. ----
// A record is given as an object (members by key; missing ones take their defaults; unknown keys are
// skipped) or as an array (fields in declaration order). Wrong types, out-of-range numbers,
// fractions/exponents for integer fields, duplicate keys, a byte-order mark, trailing text and
// nesting deeper than kConfigJsonDepth (common/json.h) fail the whole decoding. Errors from text end with
// "at line L column C".

Result<Config> config_from_text(std::string_view text);
Result<Config> config_from_value(const Json& value);
Result<LogsConfig> logs_config_from_value(const Json& value);

// Record readers from an already parsed object (map) or array (seq); anything else is an error.
Result<Config> config_visit_map(const Json& object);
Result<Config> config_visit_seq(const Json& array);
Result<LogsConfig> logs_config_visit_map(const Json& object);
Result<LogsConfig> logs_config_visit_seq(const Json& array);

// ---- config.json ----
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kBrokenConfigFileName = "config.broken.json";

// The trimmed command when it passes the command rule (3..32 bytes, one of the six prefixes, final
// '#', no white space), else a copy of `fallback`.
std::string sanitize_command(std::string_view value, std::string_view fallback);

// The commands replaced by their slot's default when out of rule, the connector numbers clamped.
void repair_loaded_config(Config& c);

// config.json in `data_folder`. Never fails: a missing, unreadable or invalid file gives the
// defaults (an invalid one is logged and copied to config.broken.json). The result is repaired;
// the file is not rewritten.
Config load_config(const std::filesystem::path& data_folder);

// Writes `c` unchanged, in pretty form, to config.json in `data_folder` through config.tmp.
Status write_config_file(const Config& c, const std::filesystem::path& data_folder);

// The short summary for a diagnostics export (no token, no timeouts); "hasToken" reads token.dat
// in `data_folder`.
Json config_summary(const Config& c, const std::filesystem::path& data_folder);

}  // namespace mirvek::config
