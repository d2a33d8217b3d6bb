#include "config/data_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/data_root.h"

namespace mirvek::config {

std::filesystem::path data_dir() { return platform::data_root() / "Mirvek" / "Trevalcor"; }

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error_text());
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status ensure_data_dir() {
  const auto dir = data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Impossibile creare {}: {}", path_text(dir), os_error_text(ec.value())));
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomic(path, temp_path_for(path), bytes, mode);
}

}  // namespace mirvek::config
