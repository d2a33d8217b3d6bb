#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/os_error.h"

namespace mirvek {

namespace fs = std::filesystem;

fs::path temp_path_for(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  std::string tmp_name;
  if (dot == std::string::npos || dot == 0) {
    tmp_name = name + ".tmp";
  } else {
    tmp_name = name.substr(0, dot) + ".tmp";
  }
  return target.parent_path() / tmp_name;
}

Status write_file_atomic(const fs::path& target, const fs::path& tmp, std::string_view bytes, mode_t mode,
                         std::string_view error_prefix) {
  return write_file_atomic_with(target, tmp, [&](int fd) { return write_all(fd, bytes); }, mode, error_prefix);
}

Status write_file_atomic_with(const fs::path& target, const fs::path& tmp, const std::function<int(int fd)>& write,
                              mode_t mode, std::string_view error_prefix) {
  const fs::path parent = target.parent_path();
  if (target.empty() || parent.empty() || !target.has_filename()) {
    return fail("Percorso di configurazione non valido");
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("{}create dir: {}", error_prefix, os_error_text(ec.value())));

  // A FIFO planted at the temporary name would hold the open until a reader came.
  UniqueFd file;
  if (const int err = open_regular_file(tmp, FinalLink::refuse, file, O_WRONLY | O_CREAT | O_TRUNC, mode); err != 0) {
    return fail(fmt::format("{}write: {}", error_prefix, os_error_text(err)));
  }
  // From here the temporary file is ours: a failed write removes it, so none is left behind.
  auto failed = [&](std::string_view step, int err) {
    file.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}{}: {}", error_prefix, step, os_error_text(err)));
  };
  // An existing temporary file keeps its old mode through O_TRUNC; enforce the requested one.
  if (::fchmod(file.get(), mode) != 0) return failed("write", errno);
  if (const int err = write(file.get()); err != 0) return failed("write", err);
  if (::fsync(file.get()) != 0) return failed("write", errno);
  if (const int err = file.close(); err != 0) return failed("write", err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed("replace", errno);
  // Make the rename itself durable; a failure here leaves the new content in place, so it is not an error.
  const UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

}  // namespace mirvek
