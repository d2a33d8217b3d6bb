#include "config/data_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/os_error.h"
#include "common/path_text.h"

namespace mirvek::config {

namespace {

constexpr std::size_t kNoteMax = 1024;

std::string read_note(int fd) {
  char buf[kNoteMax];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return {};
  std::string note(buf, static_cast<std::size_t>(n));
  const auto end = note.find('\n');
  // A note without its line end is still being written: none yet.
  return end == std::string::npos ? std::string() : note.substr(0, end);
}

}  // namespace

Status DataFolderLock::set_note(std::string_view note) {
  if (!held()) return fail("data folder lock not held");
  const std::string line = std::string(note) + "\n";
  if (::ftruncate(fd_.get(), 0) != 0) return fail(last_os_error_text());
  if (::pwrite(fd_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return fail(last_os_error_text());
  }
  return {};
}

Result<DataFolderClaim> claim_data_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Impossibile creare {}: {}", path_text(folder), os_error_text(ec.value())));

  const auto path = folder / kDataLockName;
  const auto failed = [&](int err) {
    return fail(fmt::format("{}: {}", path_text(path), os_error_text(err)));
  };
  // Readable by all: in a folder shared by several users, any of them can test whether the agent
  // of another one runs (a read-only descriptor takes the lock too) instead of being shut out by a
  // file left behind. The note it may read names a folder only its holder can enter.
  UniqueFd fd;
  int err = open_regular_file(path, FinalLink::refuse, fd, O_RDWR | O_CREAT, 0644);
  if (err == EACCES || err == EPERM) {
    const int read_only = open_regular_file(path, FinalLink::refuse, fd);
    if (read_only == 0 || read_only == EINVAL) err = read_only;  // else the first refusal is told
  }
  if (err == EINVAL) return fail(fmt::format("{}: not a regular file", path_text(path)));
  if (err != 0) return failed(err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);

  err = try_lock_exclusive(fd.get());
  if (err == 0) return DataFolderClaim{DataFolderLock(std::move(fd)), {}};
  if (err != EWOULDBLOCK) return failed(err);
  // Only a note of this user's own is followed: another user's could lead anywhere.
  return DataFolderClaim{DataFolderLock(), st.st_uid == ::getuid() ? read_note(fd.get()) : std::string()};
}

}  // namespace mirvek::config
