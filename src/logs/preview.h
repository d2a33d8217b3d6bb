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
#include "common/record.h"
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

}  // namespace mirvek::logs

namespace mirvek {

template <>
struct RecordDescription<logs::LogFileInfo> {
  using T = logs::LogFileInfo;
  static constexpr std::string_view name = "LogFileInfo";
  static constexpr std::tuple fields{field("name", &T::name), field("path", &T::path),
                                     field("size", &T::size), field("modified", &T::modified),
                                     field("format", &T::format)};
};

template <>
struct RecordDescription<logs::PreviewRow> {
  using T = logs::PreviewRow;
  static constexpr std::string_view name = "PreviewRow";
  static constexpr std::tuple fields{
      field("file", &T::file),
      field("line", &T::line),
      field("raw", &T::raw),
      field("kind", &T::kind),
      field("occurredAt", &T::occurredAt),
      field("amountCents", &T::amountCents),
      field("depositCents", &T::depositCents),
      field("dispenseCents", &T::dispenseCents),
  };
};

template <>
struct RecordDescription<logs::LogsPreview> {
  using T = logs::LogsPreview;
  static constexpr std::string_view name = "LogsPreview";
  static constexpr std::tuple fields{field("files", &T::files), field("rows", &T::rows),
                                     field("warnings", &T::warnings)};
};

}  // namespace mirvek

namespace mirvek::logs {

// Lists the selected files and reads up to `limit` rows from at most the three newest, as text
// lines. Does not look at `enabled`. Fails only on a blank folder or a file that cannot be read.
Result<LogsPreview> build_logs_preview(const config::LogsConfig& config, std::size_t limit,
                                       const Clock& clock, const LocalZone& zone);

// Compact JSON text, keys in declaration order (the preview_logs reply).
std::string logs_preview_to_json(const LogsPreview& preview);
// A JSON value with keys in ascending byte order (the diagnostics document).
Json serialize_logs_preview_value(const LogsPreview& preview);

}  // namespace mirvek::logs
