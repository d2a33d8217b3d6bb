#include "logs/log_file_read.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "common/utf8.h"

namespace mirvek::logs {

namespace {

// Bytes of the longest byte-order mark that tells a file's layout.
constexpr std::size_t kMarkBytes = 4;

std::string read_error(const std::filesystem::path& path, int err) {
  return fmt::format(fmt::runtime(kReadError), quoted_path(path), os_error_text(err));
}

// Where a piece of `bytes` (beginning at a unit's first byte) may end: just after the last cut
// that begins at `from` or later, or 0 when there is none.
std::size_t last_cut(std::string_view bytes, std::size_t from, PieceCut cut, TextUnits units) {
  if (cut == PieceCut::line_feed) {
    // The unit that holds the byte at `from` may be a line feed too.
    from -= from % unit_bytes(units);
    const std::size_t end = through_last_line_feed(bytes.substr(from), units);
    return end == 0 ? 0 : from + end;
  }
  if (units == TextUnits::bytes) {
    for (std::size_t end = bytes.size(); end > from; --end) {
      if (static_cast<unsigned char>(bytes[end - 1]) < 0x80) return end;
    }
    return 0;
  }
  // An ASCII character: one unit whose value is below 0x80, never half of a surrogate pair.
  const std::size_t width = unit_bytes(units);
  const std::size_t low = units == TextUnits::utf16be ? 1 : 0;  // the byte that holds the value
  const std::size_t first = from - from % width;
  for (std::size_t end = bytes.size() - bytes.size() % width; end >= first + width; end -= width) {
    const std::string_view unit = bytes.substr(end - width, width);
    bool ascii = static_cast<unsigned char>(unit[low]) < 0x80;
    for (std::size_t i = 0; ascii && i < width; ++i) ascii = i == low || unit[i] == '\0';
    if (ascii) return end;
  }
  return 0;
}

// Opens a log file read-only, as open_regular_file does. O_NONBLOCK stays set: it changes nothing
// for a regular file, it keeps a FIFO from holding the open or a read, and clearing it would cost
// two more calls per file. With `dir_fd`, `path` is a name inside that folder.
int open_log_file(int dir_fd, const char* path, UniqueFd& out) {
  UniqueFd file(::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return errno;
  out = std::move(file);
  return 0;
}

// 0 for a regular file, else the error number that refuses it, with its size in `size`.
int regular_kind(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  size = static_cast<std::uint64_t>(st.st_size);
  return 0;
}

}  // namespace

// The machine's files are only ever opened read-only, and only as regular files: one swapped for
// a FIFO or a device after the listing is refused at once instead of holding the read. A link
// counts by what it leads to.
Result<std::string> read_log_file(const std::filesystem::path& path) {
  std::string bytes;
  if (const int err = read_file_all(path, bytes, FinalLink::follow); err != 0)
    return fail(read_error(path, err));
  return bytes;
}

Result<LogFilePrefix> read_log_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  LogFilePrefix prefix;
  if (const int err = read_file_prefix(path, prefix.bytes, max_bytes, prefix.complete, FinalLink::follow);
      err != 0) {
    return fail(read_error(path, err));
  }
  return prefix;
}

Result<LogFilePieces> LogFilePieces::open_at(int dir_fd, const std::filesystem::path& folder,
                                             std::string_view name, std::uint64_t listed_size,
                                             std::size_t piece_bytes, PieceCut cut) {
  UniqueFd file;
  std::string name_text(name);
  if (const int err = open_log_file(dir_fd, name_text.c_str(), file); err != 0)
    return fail(read_error(folder / name_text, err));
  // The listing has just found a regular file of this size here: asking again would cost one more
  // call per file, and a folder of many small files is made mostly of such calls.
  LogFilePieces pieces(std::move(file), listed_size, piece_bytes, cut);
  pieces.folder_ = &folder;
  pieces.name_ = std::move(name_text);
  return pieces;
}

LogFilePieces::LogFilePieces(UniqueFd file, std::uint64_t size, std::size_t piece_bytes, PieceCut cut)
    : file_(std::move(file)),
      piece_bytes_(piece_bytes == 0 ? 1 : piece_bytes),
      cut_(cut),
      left_(std::numeric_limits<std::uint64_t>::max()),
      size_at_open_(size) {
  // A regular file shorter than a piece gets room for all of it and one more byte, so one read
  // takes it whole and the next sees its end, as the whole-file read does.
  std::size_t room = piece_bytes_;
  if (size_at_open_ < piece_bytes_) room = static_cast<std::size_t>(size_at_open_) + 1;
  // The room is read into before it is looked at: it need not be zeroed first.
  buf_.resize_and_overwrite(room, [](char*, std::size_t n) { return n; });
}

std::string LogFilePieces::error_text(int err) const { return read_error(*folder_ / name_, err); }

int LogFilePieces::check_kind() {
  if (checked_) return 0;
  std::uint64_t size = 0;
  if (const int err = regular_kind(file_.get(), size); err != 0) return err;
  checked_ = true;
  size_at_open_ = size;
  return 0;
}

Result<std::string_view> LogFilePieces::next() {
  // What the last piece left behind (the start of a line) moves to the front.
  if (taken_ > 0) {
    std::memmove(buf_.data(), buf_.data() + taken_, filled_ - taken_);
    filled_ -= taken_;
    taken_ = 0;
  }
  std::size_t goal = piece_bytes_;  // bytes to have before looking for the last line feed
  std::size_t searched = 0;         // bytes already known to hold no line feed
  for (;;) {
    while (!eof_ && filled_ < goal) {
      if (filled_ == buf_.size()) {
        buf_.resize_and_overwrite(std::max(buf_.size() * 2, goal), [](char*, std::size_t n) { return n; });
      }
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - filled_, left_));
      if (!checked_) {
        // Past the listed size and its one byte more, the file is no longer taken on the
        // listing's word.
        if (read_ > size_at_open_) {
          if (const int err = check_kind(); err != 0) return fail(error_text(err));
        } else {
          want = static_cast<std::size_t>(std::min<std::uint64_t>(want, size_at_open_ + 1 - read_));
        }
      }
      const ssize_t n = want == 0 ? 0 : ::read(file_.get(), buf_.data() + filled_, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        if (const int kind = check_kind(); kind != 0) return fail(error_text(kind));
        return fail(error_text(err));
      }
      if (n == 0) {
        // Shorter than listed: a file cut meanwhile, or no file at all.
        if (want != 0 && read_ != size_at_open_) {
          if (const int err = check_kind(); err != 0) return fail(error_text(err));
        }
        eof_ = true;
        break;
      }
      filled_ += static_cast<std::size_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      read_ += static_cast<std::uint64_t>(n);
      if (static_cast<std::size_t>(n) < want && read_ == size_at_open_) eof_ = true;
    }
    if (!units_known_) {
      // The first piece: its first bytes (four, unless the file is shorter) tell the layout.
      if (!eof_ && filled_ < kMarkBytes) {
        goal = kMarkBytes;
        continue;
      }
      units_ = text_units_of(std::string_view(buf_.data(), filled_));
      units_known_ = true;
    }
    std::size_t end = filled_;  // at the file's end the rest goes out whole
    if (!eof_) {
      end = last_cut(std::string_view(buf_.data(), filled_), searched, cut_, units_);
      if (end == 0) {
        // One line longer than a piece: read on until it ends.
        searched = filled_;
        goal = filled_ * 2;
        continue;
      }
    }
    taken_ = end;
    offset_ += end;
    return std::string_view(buf_.data(), end);
  }
}

Result<bool> LogFilePieces::read_first_piece() {
  auto first = next();
  if (!first) return fail(std::move(first.error()));
  // Not handed out yet: the next call finds it read and gives it again.
  taken_ = 0;
  offset_ = 0;
  if (!eof_) return false;
  whole_ = true;
  whole_size_ = filled_;
  file_.reset();
  return true;
}

Status LogFilePieces::rewind(std::uint64_t limit) {
  if (whole_) {
    // Handing out only ever moves nothing once the whole file is in: its bytes are all still here.
    taken_ = 0;
    offset_ = 0;
    filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(whole_size_, limit));
    return {};
  }
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return fail(error_text(errno));
  taken_ = filled_ = 0;
  eof_ = false;
  offset_ = 0;
  read_ = 0;
  left_ = limit;
  return {};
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

std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = path_text(path);
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(text, pos);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      append_control_escape(out, cp);
    } else {
      out.append(text, start, pos - start);
    }
  }
  out += '"';
  return out;
}

}  // namespace mirvek::logs
