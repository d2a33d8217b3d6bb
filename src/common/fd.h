#pragma once
// Plain file descriptors for the code that reads and writes files itself: an owner that closes
// on every path, and read and write loops that survive short transfers and signals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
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

// Writes all of `bytes`, going on after short writes and interrupted calls: at the file's
// position, or at `offset` when given (leaving the position where it was).
// Returns 0, or the errno of the write that failed.
inline int write_all(int fd, std::string_view bytes, std::optional<std::uint64_t> offset = std::nullopt) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const char* from = bytes.data() + done;
    const std::size_t left = bytes.size() - done;
    const ssize_t n =
        offset ? ::pwrite(fd, from, left, static_cast<off_t>(*offset + done)) : ::write(fd, from, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// What opening a file does with a symbolic link as the path's last component: the agent's own
// files refuse one (a planted link must not lead a read or a copy elsewhere); the machine's log
// files follow it, as a link in the log folder counts by what it leads to.
enum class FinalLink { refuse, follow };

// Opens `path` as a regular file and nothing else: read-only, or with the access `flags` given
// (such as O_WRONLY | O_APPEND | O_CREAT, creating with `mode`). The open never blocks (a FIFO or
// a device would hold the caller until its other end came), and once the descriptor is known to be
// a regular file it is put back to blocking transfers. Returns 0 with the descriptor in `out`, or
// the errno: the open's own (ELOOP for a refused final link), EISDIR for a folder, EINVAL for any
// other kind of file.
int open_regular_file(const std::filesystem::path& path, FinalLink links, UniqueFd& out, int flags = O_RDONLY,
                      mode_t mode = 0644);

// Takes an exclusive advisory lock (flock) on `fd` without waiting. Returns 0 when taken,
// EWOULDBLOCK when another descriptor holds it, or the errno.
int try_lock_exclusive(int fd);

// Reads the whole file at `path` into `out`, opened by open_regular_file. Returns 0, or the errno
// of the open or read that failed (`out` then holds nothing of use). A file is read into room of
// its size, so a large file is not copied while it grows. `info`, when given, receives the opened
// file's metadata (its mode, for a copy that must be no more readable).
int read_file_all(const std::filesystem::path& path, std::string& out, FinalLink links = FinalLink::refuse,
                  struct stat* info = nullptr);

// The first `max_bytes` bytes of the file at most, opened by open_regular_file; `complete` tells
// whether the end of the file was reached. Memory stays bounded whatever the file's size.
int read_file_prefix(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                     bool& complete, FinalLink links = FinalLink::refuse);

}  // namespace mirvek
