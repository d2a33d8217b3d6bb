#pragma once
// Which files of the machine's log folder are looked at, in which order, in which format, and the
// date their undated rows get. The log-folder reader and the preview share these rules, so the
// preview shows exactly what the reader would read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/local_zone.h"
#include "common/time.h"
#include "parse/dates.h"

namespace mirvek::config {
struct LogsConfig;
}

namespace mirvek::logs {

// The file-name pattern setting cut at every ';' (empty pieces kept; they never match).
std::vector<std::string> split_pattern(std::string_view pattern);

// The matching files of `folder` (trimmed), oldest first by whole-second modification time;
// files of the same second keep the folder listing's order. A folder that cannot be opened
// gives an empty list.
std::vector<std::filesystem::path> list_log_files(std::string_view folder, std::string_view pattern);
std::vector<std::filesystem::path> list_log_files(const config::LogsConfig& config);

// How a log file is read. The setting's texts ("auto", "csv", "json", anything else) are turned
// into one of these where a file is first looked at; only the preview shows a text again.
enum class LogFormat { csv, json, text };

// The same listing with each file's metadata as the listing read it, so a caller that needs the
// size and time of every file does not ask for them a second time. Files are named as the folder
// lists them, without their folder: a full path is made only for a file that needs one. What the
// reader decides once for a file, the listing decides: its format and its name as its records'
// identifiers take it.
struct ListedFile {
  std::string name;  // the name's bytes as listed
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970, 0 before it
  Instant modified;        // as the metadata says
  std::string id_name{};   // parse::file_name_for_ids(name), also the file's name in logs-state.json
  LogFormat format = LogFormat::text;  // by the format setting (log_format_of_name)
};
struct LogListing {
  std::filesystem::path folder;  // the folder setting, trimmed
  // The folder as it was listed, open, so its files are opened by name inside it: -1 when it could
  // not be opened (then `files` is empty).
  UniqueFd dir;
  std::vector<ListedFile> files;

  std::filesystem::path path_of(const ListedFile& file) const { return folder / file.name; }
};
LogListing list_log_entries(const config::LogsConfig& config);
// From this many matching names on, the listing reads the metadata of the second half on a thread
// of its own: one call per file, and in a large folder those calls are most of its time.
inline constexpr std::size_t kListingSplitFiles = 2048;

// A pattern's piece as the listing matches it: trimmed and lower-cased once; `extension` when it
// names one.
struct NamePiece {
  std::string text;  // the extension with its dot, or the text to find
  bool extension = false;
};
std::vector<NamePiece> name_pieces(const std::vector<std::string>& pieces);

// True when any piece matches `lowered`, a file name as text, lower-cased: "*.ext" and ".ext" test
// the extension, anything else is a substring of the name. No other wildcard exists.
bool name_matches(std::string_view lowered, const std::vector<NamePiece>& pieces);

// default_row_date (below) for a listed file, from the time the listing read.
parse::CivilDate default_row_date(const std::optional<std::string>& import_from, const ListedFile& file,
                                  const LocalZone& zone);

// The format of a file whose name (as text, see parse::file_name_text) is `name_text`: by the
// extension (".csv", ".json", ASCII case ignored) when `setting` is exactly "auto"; otherwise
// csv for exactly "csv", json for exactly "json", and text for anything else.
LogFormat log_format_of_name(std::string_view name_text, std::string_view setting);
// The same for the file at `path`.
LogFormat log_format_of(const std::filesystem::path& path, std::string_view setting);

// "csv", "json" or "text".
std::string_view log_format_text(LogFormat format);

// The format the preview shows: by extension ("csv", "json" or "text") when `setting` is exactly
// "auto"; otherwise `setting` as given.
std::string resolve_format(const std::filesystem::path& path, std::string_view setting);

// The date given to rows that carry none: `import_from` when it reads as "%Y-%m-%d", else the
// file's modification date in the local zone, else today's local date.
parse::CivilDate default_row_date(const std::optional<std::string>& import_from,
                                  const std::filesystem::path& path, const Clock& clock,
                                  const LocalZone& zone);

}  // namespace mirvek::logs
