#pragma once
// Shared by the log-folder reader and the preview: reading one log file and walking its lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"

namespace mirvek::logs {

inline constexpr std::string_view kReadError = "lettura {}: {}";

// The whole file as bytes, opened read-only; "lettura <quoted path>: <os error>" on failure.
Result<std::string> read_log_file(const std::filesystem::path& path);

// How many lines of the file (cut at each line feed, carriage returns counted as bytes) hold at
// least `length` bytes; 0 for a file that cannot be opened, the lines seen so far when a read
// fails. Reads in small blocks, holding no copy of the file.
std::size_t count_lines_at_least(const std::filesystem::path& path, std::size_t length);

// Size and modification time of a file (following links); `readable` false when stat fails.
struct FileMeta {
  bool readable = false;
  bool regular = false;
  std::uint64_t size = 0;
  Instant modified;
};
FileMeta file_meta(const std::filesystem::path& path);

// Calls fn(line, number) for every line of `text`: cut at each line feed, a carriage return right
// before it dropped, the line feed at the very end making no empty last line. Numbers count every
// physical line from 1. fn returns false to stop early.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  std::uint64_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    if (!fn(line, ++number)) return;
  }
}

// A line that holds nothing but white space.
bool is_blank_line(std::string_view line);

}  // namespace mirvek::logs
