#include "config/data_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace mirvek::config {

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string bytes;
  if (const int err = read_file_all(path, bytes); err != 0) return fail(os_error_text(err));
  return bytes;
}

Status ensure_data_dir(const std::filesystem::path& data_folder) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  if (ec)
    return fail(fmt::format("Impossibile creare {}: {}", path_text(data_folder), os_error_text(ec.value())));
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return write_file_atomic(path, temp_path_for(path), bytes, mode);
}

}  // namespace mirvek::config
