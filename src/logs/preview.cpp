#include "logs/preview.h"

#include <fcntl.h>

#include "common/instant_text.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/file_meta.h"
#include "logs/listing.h"
#include "logs/log_file_read.h"
#include "logs/reader.h"
#include "logs/text_decode.h"
#include "parse/csv.h"
#include "parse/rows.h"
#include "parse/text_lines.h"

namespace mirvek::logs {

namespace {

// At most this many of the newest files are read for rows.
constexpr std::size_t kPreviewFiles = 3;
// Only the start of each file is read: the rows come from its first lines, and a file of any size
// (a single line of gigabytes, a sparse file) costs at most this much memory.
constexpr std::size_t kPreviewReadBytes = 2 * 1024 * 1024;
// A row shows at most this many characters of its line, then the mark.
constexpr std::size_t kRowChars = 2000;
constexpr std::string_view kCutMark = "\u2026";

// The row's text: the line up to kRowChars characters, with the mark when anything is left out.
std::string row_text(std::string_view line, bool cut) {
  std::string shown = utf8_prefix(line, kRowChars);
  if (cut || shown.size() < line.size()) shown += kCutMark;
  return shown;
}

// Whether the file past a byte-order mark is all UTF-8: what decides, under the automatic choice,
// how the read decodes a JSON document, which is one value and so decoded by one rule throughout.
// A file read only in part is scanned to its end in pieces, never held whole; one that cannot be
// read counts as not UTF-8 (the read reports it).
bool document_is_utf8(const std::filesystem::path& path, const LogFilePrefix& prefix, std::uint64_t size) {
  if (prefix.complete) return is_valid_utf8(without_bom(prefix.bytes));
  const std::filesystem::path folder = path.parent_path();
  auto pieces =
      LogFilePieces::open_at(AT_FDCWD, folder, path.string(), size, kPreviewReadBytes, PieceCut::ascii);
  if (!pieces) return false;
  for (bool first = true;; first = false) {
    auto piece = pieces->next();
    if (!piece) return false;
    if (piece->empty()) return true;
    if (!is_valid_utf8(first ? without_bom(*piece) : *piece)) return false;
  }
}

}  // namespace

Result<LogsPreview> build_logs_preview(const config::LogsConfig& config, std::size_t limit,
                                       const Clock& clock, const LocalZone& zone) {
  if (trim_view(config.folder).empty()) return fail(std::string(kLogsFolderMissing));
  const auto paths = list_log_files(config);

  LogsPreview preview;
  preview.files.reserve(paths.size());
  for (const auto& path : paths) {
    const FileMeta meta = file_meta(path);
    LogFileInfo info;
    info.name = parse::file_name_text(path);
    info.path = path_text(path);
    if (meta.readable) {
      info.size = meta.size;
      info.modified = local_rfc3339(meta.modified, zone);
    }
    info.format = resolve_format(path, config.format);
    preview.files.push_back(std::move(info));
  }

  bool full = false;
  for (std::size_t taken = 0; taken < kPreviewFiles && taken < paths.size() && !full; ++taken) {
    const auto& path = paths[paths.size() - 1 - taken];
    auto read = read_log_file_prefix(path, kPreviewReadBytes);
    if (!read) return fail(std::move(read.error()));
    // A character cut off by the read bound is dropped, so the cut alone never changes how the
    // rest of the bytes decode.
    const TextUnits units = text_units_of(read->bytes);
    if (!read->complete) read->bytes.resize(read->bytes.size() - cut_tail_length(read->bytes, units));
    std::string decoded;  // used only when the bytes need decoding
    // The text the read takes: a line file line by line, a JSON document by one rule.
    const bool json = log_format_of(path, config.format) == LogFormat::json;
    const std::string_view text =
        json ? decode_piece_view(read->bytes, config.encoding, true,
                                 units == TextUnits::bytes && !forces_utf8(config.encoding) &&
                                     document_is_utf8(path, *read, file_meta(path).size),
                                 decoded, units)
             : decode_text_view(read->bytes, config.encoding, decoded, units, true);
    // A file read only in part ends in a line cut short: the text after the last line feed.
    const std::size_t cut_from = read->complete ? text.size() : text.rfind('\n') + 1;
    const char delimiter = parse::detect_delimiter(text, config.delimiter);
    const parse::CivilDate date = default_row_date(config.importFrom, path, clock, zone);
    const std::string name = parse::file_name_text(path);
    for_each_line(text, [&](std::string_view line, std::uint64_t number) {
      if (is_blank_line(line)) return true;
      PreviewRow row;
      row.file = name;
      row.line = number;
      const bool cut = line.data() + line.size() > text.data() + cut_from;
      row.raw = row_text(line, cut);
      // A line cut by the read bound is shown but not read: its end, and so its amount, is unknown.
      auto event = cut ? std::nullopt
                       : parse::parse_text_line(line, static_cast<unsigned char>(delimiter), date,
                                                parse::kSourceLogs, clock, zone);
      if (event) {
        row.kind = event->kind;
        row.occurredAt = event->occurredAt;
        row.amountCents = event->amountCents;
        row.depositCents = event->depositCents;
        row.dispenseCents = event->dispenseCents;
      }
      preview.rows.push_back(std::move(row));
      full = preview.rows.size() >= limit;
      return !full;
    });
  }
  return preview;
}

std::string logs_preview_to_json(const LogsPreview& preview) { return record_compact(preview); }

Json serialize_logs_preview_value(const LogsPreview& preview) { return record_value(preview); }

}  // namespace mirvek::logs
