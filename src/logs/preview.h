#pragma once
// The log-folder preview: what the log settings select and how the newest files' lines read,
// shown before anything is imported. It writes nothing and never touches logs-state.json.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/local_zone.h"
#include "common/result.h"
#include "common/time.h"

namespace mirvek::config {
struct LogsConfig;
}

namespace mirvek::logs {

struct LogFileInfo {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> modified;  // local time, RFC 3339 with the local offset
  std::string format;
  bool operator==(const LogFileInfo&) const = default;
};

struct PreviewRow {
  std::string file;
  std::uint64_t line = 0;  // physical line number, blank lines counted
  std::string raw;
  // All present when the line gave an event, all absent otherwise.
  std::optional<std::string> kind;
  std::optional<std::string> occurredAt;
  std::optional<std::int64_t> amountCents;
  std::optional<std::int64_t> depositCents;
  std::optional<std::int64_t> dispenseCents;
  bool operator==(const PreviewRow&) const = default;
};

struct LogsPreview {
  std::vector<LogFileInfo> files;  // every listed file, oldest first
  std::vector<PreviewRow> rows;    // newest file first, each file's lines in order
  std::vector<std::string> warnings;
};

// Lists the selected files and reads up to `limit` rows from at most the three newest, as text
// lines. Does not look at `enabled`. Fails only on a blank folder or a file that cannot be read.
Result<LogsPreview> build_logs_preview(const config::LogsConfig& config, std::size_t limit,
                                       const Clock& clock, const LocalZone& zone);

// Compact JSON text, keys in declaration order (the preview_logs reply).
std::string logs_preview_to_json(const LogsPreview& preview);
// A JSON value with keys in ascending byte order (the diagnostics document).
Json serialize_logs_preview_value(const LogsPreview& preview);

}  // namespace mirvek::logs
