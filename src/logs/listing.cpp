#include "logs/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/utf8.h"
#include "config/config.h"
#include "logs/file_meta.h"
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

bool name_matches(std::string_view lowered, const std::vector<NamePiece>& pieces) {
  for (const auto& piece : pieces) {
    if (piece.extension ? ends_with(lowered, piece.text) : lowered.find(piece.text) != std::string_view::npos)
      return true;
  }
  return false;
}

namespace {

constexpr std::size_t kListingRoomMax = std::size_t{1} << 17;

// The name as text, lower-cased, in `out`: a name of ASCII bytes, nearly every one, without a
// copy of its own.
void lowered_name(std::string_view name, std::string& out) {
  out.assign(name);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out = to_lower(utf8_lossy(name));
      return;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Each file's metadata, looked up by name inside the open folder `dir_fd`, following a link to
// what it leads to; what is gone or is not a regular file meanwhile is dropped, the order kept.
void read_metadata(int dir_fd, std::vector<ListedFile>& files) {
  std::vector<char> regular(files.size(), 0);
  auto read_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      ListedFile& file = files[i];
      struct stat st {};
      if (::fstatat(dir_fd, file.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      file.size = static_cast<std::uint64_t>(st.st_size);
      file.mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
      file.modified = Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                              static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
      regular[i] = 1;
    }
  };
  const std::size_t half = files.size() >= kListingSplitFiles ? files.size() / 2 : files.size();
  std::optional<std::thread> second;
  if (half < files.size()) {
    try {
      second.emplace(read_range, half, files.size());
    } catch (const std::system_error&) {
      // No thread to be had: this one reads them all.
    }
  }
  read_range(0, half);
  if (second) {
    second->join();
  } else {
    read_range(half, files.size());
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (regular[i] == 0) continue;
    if (out != i) files[out] = std::move(files[i]);
    ++out;
  }
  files.resize(out);
}

LogListing list_entries(std::string_view folder, std::string_view pattern) {
  LogListing listing;
  const std::string dir = trim(folder);
  if (dir.empty()) return listing;
  listing.folder = dir;
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return listing;
  // The listing walks its own handle on the same folder, so the open one stays at hand.
  const int walk_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* handle = walk_fd < 0 ? nullptr : ::fdopendir(walk_fd);
  if (handle == nullptr) {
    if (walk_fd >= 0) ::close(walk_fd);
    return listing;
  }
  const auto pieces = name_pieces(split_pattern(pattern));
  std::vector<ListedFile>& kept = listing.files;
  // Room up front for about as many files as the folder's size can name (an entry takes some 24
  // bytes of it for a short name), so a folder of many files does not move its list as it grows.
  // Only a hint: room never touched costs no memory.
  struct stat dir_st {};
  if (::fstat(dir_fd.get(), &dir_st) == 0 && dir_st.st_size > 0) {
    kept.reserve(std::min<std::size_t>(static_cast<std::size_t>(dir_st.st_size) / 24 + 16, kListingRoomMax));
  }
  // The names first: a file that does not match costs no metadata.
  std::string lowered;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    lowered_name(name, lowered);
    if (!name_matches(lowered, pieces)) continue;
    kept.push_back({std::string(name), 0, 0, Instant{}});
  }
  ::closedir(handle);
  read_metadata(dir_fd.get(), kept);
  listing.dir = std::move(dir_fd);
  // Keys are taken once, so a file touched during the sort cannot upset the order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ListedFile& a, const ListedFile& b) { return a.mtime < b.mtime; });
  return listing;
}

}  // namespace

std::vector<std::filesystem::path> list_log_files(std::string_view folder, std::string_view pattern) {
  const LogListing listing = list_entries(folder, pattern);
  std::vector<std::filesystem::path> out;
  out.reserve(listing.files.size());
  for (const auto& file : listing.files) out.push_back(listing.path_of(file));
  return out;
}

std::vector<std::filesystem::path> list_log_files(const config::LogsConfig& config) {
  return list_log_files(config.folder, config.pattern);
}

LogListing list_log_entries(const config::LogsConfig& config) {
  LogListing listing = list_entries(config.folder, config.pattern);
  for (ListedFile& file : listing.files) {
    file.id_name = parse::file_name_for_ids(file.name);
    // By the name as text (parse::file_name_text); a name in UTF-8, nearly every one, is its own.
    file.format = is_valid_utf8(file.name) ? log_format_of_name(file.name, config.format)
                                           : log_format_of_name(utf8_lossy(file.name), config.format);
  }
  return listing;
}

LogFormat log_format_of_name(std::string_view name, std::string_view setting) {
  if (setting != "auto") {
    if (setting == "csv") return LogFormat::csv;
    if (setting == "json") return LogFormat::json;
    return LogFormat::text;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return LogFormat::text;
  const std::string ext = to_lower(std::string_view(name).substr(dot + 1));
  if (ext == "csv") return LogFormat::csv;
  if (ext == "json") return LogFormat::json;
  return LogFormat::text;
}

LogFormat log_format_of(const std::filesystem::path& path, std::string_view setting) {
  return log_format_of_name(parse::file_name_text(path), setting);
}

std::string_view log_format_text(LogFormat format) {
  switch (format) {
    case LogFormat::csv:
      return "csv";
    case LogFormat::json:
      return "json";
    case LogFormat::text:
      break;
  }
  return "text";
}

std::string resolve_format(const std::filesystem::path& path, std::string_view setting) {
  if (setting != "auto") return std::string(setting);
  return std::string(log_format_text(log_format_of(path, setting)));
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
