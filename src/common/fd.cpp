/*
 * Opens paths as regular files only and reads them with bounded memory. read_file_all and
 * read_file_prefix both go through read_file, which opens with open_regular_file, takes the size
 * from fstat and passes it to read_up_to as the starting room.
 */
#include "common/fd.h"

#include <sys/file.h>

#include <algorithm>

namespace mirvek {

namespace {

// Reads from `fd` into `out` until the end or `max_bytes`; `complete` is true when the end came
// first. The first room is the file's size when known (one read then sees the end).
int read_up_to(int fd, std::string& out, std::size_t max_bytes, std::size_t size_hint, bool& complete) {
  complete = false;
  // The room is one byte past the known size, so the read after the content returns 0 into room
  // that is still free, without growing the buffer. For example, a 100-byte file starts with 101
  // bytes of room, capped at max_bytes.
  std::size_t room = std::min<std::size_t>(size_hint > 0 ? size_hint + 1 : 16384, max_bytes);
  std::size_t used = 0;
  out.resize(room);
  for (;;) {
    if (used == out.size()) {
      if (used >= max_bytes) {
        // Full: one more byte tells whether anything lies beyond.
        char probe;
        ssize_t more;
        while ((more = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
        }
        // The probe byte is discarded: complete is true only if no byte lies beyond max_bytes, and
        // `out` keeps exactly max_bytes.
        complete = more == 0;
        break;
      }
      // The buffer doubles, is at least 16384 bytes and never exceeds max_bytes.
      out.resize(std::min(max_bytes, std::max<std::size_t>(out.size() * 2, 16384)));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A failed read leaves `out` empty rather than partly filled.
      out.clear();
      return err;
    }
    if (n == 0) {
      complete = true;
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

int read_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes, bool& complete,
              FinalLink links, struct stat* info) {
  out.clear();
  complete = false;
  UniqueFd file;
  if (const int err = open_regular_file(path, links, file); err != 0) return err;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno;
  if (info != nullptr) *info = st;
  // A size of 0 gives no hint, and read_up_to then starts with 16384 bytes.
  const std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return read_up_to(file.get(), out, max_bytes, size, complete);
}

}  // namespace

int open_regular_file(const std::filesystem::path& path, FinalLink links, UniqueFd& out, int flags,
                      mode_t mode) {
  out.reset();
  // O_NONBLOCK keeps the open from waiting on a FIFO or device, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (links == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags, mode));
  if (!file.valid()) return errno;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const int fl = ::fcntl(file.get(), F_GETFL);
  // The blocking mode is restored only after the type check, so the callers' reads and writes
  // block normally.
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  out = std::move(file);
  return 0;
}

int try_lock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int read_file_all(const std::filesystem::path& path, std::string& out, FinalLink links, struct stat* info) {
  bool complete = false;
  // Setting max_size() as the limit makes the read unbounded; whether it completed is not
  // reported.
  return read_file(path, out, out.max_size(), complete, links, info);
}

int read_file_prefix(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                     bool& complete, FinalLink links) {
  return read_file(path, out, max_bytes, complete, links, nullptr);
}

}  // namespace mirvek
