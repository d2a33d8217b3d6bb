#pragma once
// Plain file descriptors for the code that reads and writes files itself: an owner that closes
// on every path, and read and write loops that survive short transfers and signals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace mirvek {

// Owns one file descriptor (or none: -1) and closes it when dropped. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome (a delayed write error can surface only here):
  // 0, or the errno of the failed close. The descriptor is released either way.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(release());
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, going on after short writes and interrupted calls.
// Returns 0, or the errno of the write that failed.
inline int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Reads the whole file at `path` (opened read-only) into `out`. Returns 0, or the errno of the
// open or read that failed (`out` then holds nothing of use). A regular file is read into room
// of its size, so a large file is not copied while it grows.
inline int read_file_all(const std::filesystem::path& path, std::string& out) {
  out.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errno;
  std::size_t room = 16384;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;  // the extra byte lets one read see the end
  }
  std::size_t used = 0;
  out.resize(room);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(file.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

}  // namespace mirvek
