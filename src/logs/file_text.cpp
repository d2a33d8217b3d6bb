#include "logs/file_text.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "config/data_dir.h"
#include "logs/log_files.h"

namespace mirvek::logs {

Result<std::string> read_log_file(const std::filesystem::path& path) {
  // The machine's files are only ever opened read-only.
  auto bytes = config::read_file_bytes(path);
  if (!bytes) return fail(fmt::format(fmt::runtime(kReadError), quoted_path(path), bytes.error()));
  return bytes;
}

FileMeta file_meta(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

bool is_blank_line(std::string_view line) { return trim_view(line).empty(); }

}  // namespace mirvek::logs
