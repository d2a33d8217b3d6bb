#include "logs/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/text.h"
#include "logs/log_files.h"

namespace mirvek::logs {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_error(const std::filesystem::path& path, int err) {
  return fmt::format(fmt::runtime(kReadError), quoted_path(path), os_error_text(err));
}

}  // namespace

Result<std::string> read_log_file(const std::filesystem::path& path) {
  Fd file;
  // The machine's files are only ever read.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(read_error(path, errno));
  std::string bytes;
  struct stat st{};
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(read_error(path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

FileMeta file_meta(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<std::uint64_t>(st.st_size),
          Instant{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)}};
}

bool is_blank_line(std::string_view line) { return trim_view(line).empty(); }

}  // namespace mirvek::logs
