/*
 * Lists the log files of a folder whose names match a semicolon-separated pattern, oldest
 * modification first, and decides how each file is read: its format from its extension, a fallback
 * date for its rows, the CSV delimiter from its first line, and how its bytes become UTF-8, whole
 * or piece by piece. quoted_path gives the escaped path used in read-error texts. The listing keys
 * each file once while walking the folder, so a later sort is not upset by files touched
 * meanwhile.
 */
#include "logs/log_files.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "logs/file_text.h"
#include "parse/rows.h"

namespace mirvek::logs {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Only A to Z are folded, so any other byte, including every byte of a non-ASCII character, must
// match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The commas of `line` that can separate fields: one with an ASCII digit on each side is the
// decimal comma of an amount such as 707,21, and splitting there would cut the amount in two.
std::size_t separating_commas(std::string_view line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t n = 0;
  for (std::size_t at = line.find(','); at != std::string_view::npos; at = line.find(',', at + 1)) {
    const bool decimal = at > 0 && at + 1 < line.size() && digit(line[at - 1]) && digit(line[at + 1]);
    if (!decimal) ++n;
  }
  return n;
}

parse::CivilDate local_date(Instant t, const LocalZone& zone) {
  LocalDateTime local = zone.to_local(t);
  return parse::CivilDate{local.year, local.month, local.day};
}

}  // namespace

// Splits at every semicolon without trimming and keeps empty pieces: "*.log;;app" gives "*.log",
// "" and "app", and an empty pattern gives one empty piece, which file_name_matches skips, so an
// empty pattern matches no file.
std::vector<std::string> split_pattern(std::string_view pattern) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t semi = pattern.find(';', start);
    if (semi == std::string_view::npos) {
      pieces.emplace_back(pattern.substr(start));
      break;
    }
    pieces.emplace_back(pattern.substr(start, semi - start));
    start = semi + 1;
  }
  return pieces;
}

// Case-insensitive: "*.TXT" or ".txt" matches a name ending ".txt", such as "App.txt", while any
// other piece matches anywhere in the name, so "till" matches "till3.log".
bool file_name_matches(const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  const std::string name = to_lower(parse::file_name_text(path));
  for (const auto& piece : pieces) {
    const std::string p = to_lower(trim_view(piece));
    if (p.empty()) continue;
    std::string_view ext;
    bool by_extension = false;
    if (p.size() >= 2 && p.starts_with("*.")) {
      ext = std::string_view(p).substr(2);
      by_extension = true;
    } else if (p.starts_with(".")) {
      ext = std::string_view(p).substr(1);
      by_extension = true;
    }
    if (by_extension) {
      if (ends_with(name, fmt::format(".{}", ext))) return true;
    } else if (name.find(p) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// An unreadable file or a modification time before the epoch keys as 0 and so sorts before every
// other file.
std::int64_t modified_key(const std::filesystem::path& path) {
  const FileMeta meta = file_meta(path);
  if (!meta.readable || meta.modified.secs < 0) return 0;
  return meta.modified.secs;
}

bool compare_modified_time(const std::filesystem::path& a, const std::filesystem::path& b) {
  return modified_key(a) < modified_key(b);
}

// A blank folder or one that cannot be opened lists nothing. Only regular, readable entries
// directly inside it are kept; subfolders are not entered. Equal keys keep the order readdir gave
// them.
std::vector<std::filesystem::path> list_log_files(std::string_view folder, std::string_view pattern) {
  const std::string dir = trim(folder);
  if (dir.empty()) return {};
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return {};
  const auto pieces = split_pattern(pattern);
  struct Entry {
    std::int64_t key;
    std::filesystem::path path;
  };
  std::vector<Entry> kept;
  const std::filesystem::path base(dir);
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path path = base / std::string(name);
    const FileMeta meta = file_meta(path);
    if (!meta.readable || !meta.regular) continue;
    if (!file_name_matches(path, pieces)) continue;
    kept.push_back({meta.modified.secs < 0 ? 0 : meta.modified.secs, std::move(path)});
  }
  ::closedir(handle);
  // Keys are taken once, so a file touched during the sort cannot upset the order.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::filesystem::path> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.path));
  return out;
}

std::vector<std::filesystem::path> list_log_files(const config::LogsConfig& config) {
  return list_log_files(config.folder, config.pattern);
}

// Only the last extension counts, case-insensitively: "a.tar.CSV" is "csv", while ".csv" (its dot
// first) and "notes" are "text".
std::string resolve_format(const std::filesystem::path& path, std::string_view format) {
  if (format != "auto") return std::string(format);
  const std::string name = parse::file_name_text(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "text";
  const std::string ext = to_lower(std::string_view(name).substr(dot + 1));
  if (ext == "csv") return "csv";
  if (ext == "json") return "json";
  return "text";
}

// The import-from setting wins when it reads as a date; otherwise the file's modification day in
// the local zone, or today's date when the file cannot be read.
parse::CivilDate default_row_date(const std::optional<std::string>& import_from,
                                  const std::filesystem::path& path, const Clock& clock,
                                  const LocalZone& zone) {
  if (import_from) {
    if (auto d = parse::read_ymd_date(*import_from)) return *d;
  }
  const FileMeta meta = file_meta(path);
  if (meta.readable) return local_date(meta.modified, zone);
  return local_date(clock.now(), zone);
}

// With no fixed setting the first line decides, its carriage return dropped. The candidate seen
// most often wins, ';' when none appears. For "a;b;c,1,5", ';' counts 2 and ',' counts 1, since
// "1,5" is a decimal comma, so ';' wins. In "a;b,1" both count 1 and ',' wins the tie.
char detect_delimiter(std::string_view text, std::string_view setting) {
  if (setting == ",") return ',';
  if (setting == ";") return ';';
  if (setting == "|") return '|';
  if (setting == "\\t" || setting == "tab") return '\t';
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\r') && first.size() < text.size()) first.remove_suffix(1);
  static constexpr char kCandidates[] = {';', ',', '\t', '|'};
  char best = ';';
  std::size_t best_count = 0;
  for (char c : kCandidates) {
    const auto n = c == ',' ? separating_commas(first)
                            : static_cast<std::size_t>(std::count(first.begin(), first.end(), c));
    // ">=" lets a tie go to the later candidate.
    if (n > 0 && n >= best_count) {
      best = c;
      best_count = n;
    }
  }
  return best;
}

// The byte-order mark is dropped first. A forced "utf-8" replaces bad sequences; otherwise valid
// UTF-8 is kept as it is, and anything else is read as Latin-1.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  if (equals_ascii_ci(encoding, "utf-8")) return utf8_lossy(bytes);
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return latin1_to_utf8(bytes);
}

// The result views `bytes` when no conversion is needed, else `storage`; it stays valid only as
// long as the one it views is unchanged.
std::string_view decode_text_view(std::string_view bytes, std::string_view encoding, std::string& storage) {
  std::string_view text = bytes;
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  // Valid UTF-8 is its own decoding under every setting (the lossy pass replaces nothing).
  if (is_valid_utf8(text)) return text;
  storage = decode_text(bytes, encoding);
  return storage;
}

bool forces_utf8(std::string_view encoding) { return equals_ascii_ci(encoding, "utf-8"); }

std::string_view without_bom(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  return bytes;
}

// Only the first piece can begin with the byte-order mark. Whether the file is UTF-8 is decided by
// the caller for the whole file: a piece is not tested on its own here, so with no forced setting
// it is converted as Latin-1.
std::string_view decode_piece_view(std::string_view bytes, std::string_view encoding, bool first,
                                   bool file_is_utf8, std::string& storage) {
  if (first) bytes = without_bom(bytes);
  // A line feed is never part of a longer sequence, so a piece cut after one decodes alone
  // exactly as it does within the file.
  if (file_is_utf8) return bytes;
  if (forces_utf8(encoding)) {
    if (is_valid_utf8(bytes)) return bytes;
    storage = utf8_lossy(bytes);
  } else {
    storage = latin1_to_utf8(bytes);
  }
  return storage;
}

std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = config::path_text(path);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(text, pos);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(text, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace mirvek::logs
