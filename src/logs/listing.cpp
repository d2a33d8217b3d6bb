#include "logs/listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "config/data_dir.h"
#include "logs/file_bytes.h"
#include "parse/rows.h"

namespace mirvek::logs {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

parse::CivilDate local_date(Instant t, const LocalZone& zone) {
  LocalDateTime local = zone.to_local(t);
  return parse::CivilDate{local.year, local.month, local.day};
}

}  // namespace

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

namespace {

// A pattern piece as it is matched: trimmed and lower-cased once; `extension` when it names one.
struct NamePiece {
  std::string text;  // the extension with its dot, or the text to find
  bool extension = false;
};

std::vector<NamePiece> name_pieces(const std::vector<std::string>& pieces) {
  std::vector<NamePiece> out;
  for (const auto& piece : pieces) {
    const std::string p = to_lower(trim_view(piece));
    if (p.empty()) continue;
    if (p.size() >= 2 && p.starts_with("*.")) {
      out.push_back({fmt::format(".{}", std::string_view(p).substr(2)), true});
    } else if (p.starts_with(".")) {
      out.push_back({p, true});
    } else {
      out.push_back({p, false});
    }
  }
  return out;
}

// `lowered`: the file name as text, lower-cased.
bool name_matches(std::string_view lowered, const std::vector<NamePiece>& pieces) {
  for (const auto& piece : pieces) {
    if (piece.extension ? ends_with(lowered, piece.text) : lowered.find(piece.text) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

bool file_name_matches(const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  return name_matches(to_lower(parse::file_name_text(path)), name_pieces(pieces));
}

std::int64_t modified_key(const std::filesystem::path& path) {
  const FileMeta meta = file_meta(path);
  if (!meta.readable || meta.modified.secs < 0) return 0;
  return meta.modified.secs;
}

bool compare_modified_time(const std::filesystem::path& a, const std::filesystem::path& b) {
  return modified_key(a) < modified_key(b);
}

namespace {

std::vector<ListedFile> list_entries(std::string_view folder, std::string_view pattern) {
  const std::string dir = trim(folder);
  if (dir.empty()) return {};
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return {};
  const auto pieces = name_pieces(split_pattern(pattern));
  std::vector<ListedFile> kept;
  const std::filesystem::path base(dir);
  const int dir_fd = ::dirfd(handle);
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name first: a file that does not match costs no metadata. Then the metadata, looked up
    // inside the open folder, following a link to what it leads to.
    if (!name_matches(to_lower(utf8_lossy(name)), pieces)) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    kept.push_back({base / std::string(name), static_cast<std::uint64_t>(st.st_size),
                    st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                            static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}});
  }
  ::closedir(handle);
  // Keys are taken once, so a file touched during the sort cannot upset the order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.mtime < b.mtime; });
  return kept;
}

}  // namespace

std::vector<std::filesystem::path> list_log_files(std::string_view folder, std::string_view pattern) {
  auto entries = list_entries(folder, pattern);
  std::vector<std::filesystem::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.path));
  return out;
}

std::vector<std::filesystem::path> list_log_files(const config::LogsConfig& config) {
  return list_log_files(config.folder, config.pattern);
}

std::vector<ListedFile> list_log_entries(const config::LogsConfig& config) {
  return list_entries(config.folder, config.pattern);
}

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

parse::CivilDate default_row_date(const std::optional<std::string>& import_from, const ListedFile& file,
                                  const LocalZone& zone) {
  if (import_from) {
    if (auto d = parse::read_ymd_date(*import_from)) return *d;
  }
  return local_date(file.modified, zone);
}

}  // namespace mirvek::logs
