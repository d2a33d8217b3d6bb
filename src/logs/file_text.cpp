#include "logs/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/text.h"
#include "logs/log_files.h"

namespace mirvek::logs {

namespace {

std::string read_error(const std::filesystem::path& path, int err) {
  return fmt::format(fmt::runtime(kReadError), quoted_path(path), os_error_text(err));
}

}  // namespace

// The machine's files are only ever opened read-only, and only as regular files: one swapped for
// a FIFO or a device after the listing is refused at once instead of holding the read. A link
// counts by what it leads to.
Result<std::string> read_log_file(const std::filesystem::path& path) {
  std::string bytes;
  if (const int err = read_file_all(path, bytes, FinalLink::follow); err != 0) return fail(read_error(path, err));
  return bytes;
}

Result<LogFilePrefix> read_log_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  LogFilePrefix prefix;
  if (const int err = read_file_prefix(path, prefix.bytes, max_bytes, prefix.complete, FinalLink::follow); err != 0) {
    return fail(read_error(path, err));
  }
  return prefix;
}

std::size_t count_lines_at_least(const std::filesystem::path& path, std::size_t length) {
  UniqueFd file;
  if (open_regular_file(path, FinalLink::follow, file) != 0) return 0;
  std::size_t count = 0;
  std::size_t run = 0;  // bytes of the current line so far
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;  // where the current line begins in this block
    for_each_line_feed(std::string_view(buf, static_cast<std::size_t>(n)), [&](std::size_t feed) {
      run += feed - start;
      if (run >= length) ++count;
      run = 0;
      start = feed + 1;
      return true;
    });
    run += static_cast<std::size_t>(n) - start;
  }
  if (run >= length) ++count;
  return count;
}

FileMeta file_meta(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

bool is_blank_line(std::string_view line) {
  // A line opening on a visible ASCII character is not blank; only the rest need the full check.
  if (!line.empty() && line.front() > ' ' && line.front() < '\x7f') return false;
  return trim_view(line).empty();
}

}  // namespace mirvek::logs
