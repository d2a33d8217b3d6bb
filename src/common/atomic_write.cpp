#include "common/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/path_text.h"

namespace mirvek {

namespace fs = std::filesystem;

namespace {

// Writers that share a temporary file take turns: one would truncate the file the other is about
// to rename over the target. Keyed by the temporary path, which also covers two targets with one
// temporary name (config.json and config.dat). A slot lives while someone uses it.
class TempFileTurn {
 public:
  explicit TempFileTurn(const fs::path& tmp) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(tmp, ec);
    key_ = (ec ? tmp : absolute).lexically_normal().native();
    {
      const std::lock_guard guard(registry_mutex());
      slot_ = &registry()[key_];
      ++slot_->users;
    }
    slot_->turn.lock();
  }
  ~TempFileTurn() {
    slot_->turn.unlock();
    const std::lock_guard guard(registry_mutex());
    if (--slot_->users == 0) registry().erase(key_);
  }
  TempFileTurn(const TempFileTurn&) = delete;
  TempFileTurn& operator=(const TempFileTurn&) = delete;

 private:
  struct Slot {
    std::mutex turn;
    int users = 0;
  };
  static std::mutex& registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::map<std::string, Slot>& registry() {
    static auto* slots =
        new std::map<std::string, Slot>;  // never destroyed: detached threads may write at exit
    return *slots;
  }
  std::string key_;
  Slot* slot_ = nullptr;
};

}  // namespace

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

std::string invalid_target_message(const fs::path& target) {
  return fmt::format("Percorso del file non valido: \"{}\"", path_text(target));
}

Status write_file_atomic(const fs::path& target, const fs::path& tmp, std::string_view bytes, mode_t mode,
                         std::string_view error_prefix, std::string_view invalid_target_text) {
  return write_file_atomic_with(
      target, tmp, [&](int fd) { return write_all(fd, bytes); }, mode, error_prefix, invalid_target_text);
}

Status write_file_atomic_with(const fs::path& target, const fs::path& tmp,
                              const std::function<int(int fd)>& write, mode_t mode,
                              std::string_view error_prefix, std::string_view invalid_target_text) {
  const fs::path parent = target.parent_path();
  if (target.empty() || parent.empty() || !target.has_filename()) {
    return fail(invalid_target_text.empty() ? invalid_target_message(target)
                                            : std::string(invalid_target_text));
  }
  const TempFileTurn turn(tmp);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("{}create dir: {}", error_prefix, os_error_text(ec.value())));

  if (const int err = write_synced_temp(tmp, write, mode); err != 0) {
    return fail(fmt::format("{}write: {}", error_prefix, os_error_text(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("{}replace: {}", error_prefix, os_error_text(err)));
  }
  // Make the rename itself durable; a failure here leaves the new content in place, so it is not an error.
  sync_folder(parent);
  return {};
}

int write_synced_temp(const fs::path& tmp, const std::function<int(int fd)>& write, mode_t mode) {
  // Opened as a regular file only: a link there is refused, and a FIFO neither blocks the open
  // nor takes the content.
  UniqueFd file;
  if (const int err = open_regular_file(tmp, FinalLink::refuse, file, O_WRONLY | O_CREAT | O_TRUNC, mode);
      err != 0) {
    return err;
  }
  // From here the temporary file is ours: a failed write removes it, so none is left behind.
  auto failed = [&](int err) {
    file.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // An existing temporary file keeps its old mode through O_TRUNC; enforce the requested one.
  if (::fchmod(file.get(), mode) != 0) return failed(errno);
  if (const int err = write(file.get()); err != 0) return failed(err);
  if (::fsync(file.get()) != 0) return failed(errno);
  if (const int err = file.close(); err != 0) return failed(err);
  return 0;
}

int sync_folder(const fs::path& folder) {
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return ::fsync(dir.get()) == 0 ? 0 : errno;
}

}  // namespace mirvek
