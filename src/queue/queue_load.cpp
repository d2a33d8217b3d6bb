// Reading queue.jsonl into a queue's index. Uses the index and the line format only: the queue
// that calls it is not reached from here.
#include "queue/queue_load.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "applog/applog.h"
#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/instant_text.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/text.h"
#include "queue/queue_line.h"
#include "queue/queue_text.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLoadChunk = std::size_t{4} << 20;

// Whether a line that is not a record is what only a crash leaves: the writer never puts a space
// at either end of a line, so spaces there are a blanking cut short (of a record already sent).
bool torn_blank(std::string_view line) { return line.front() == ' ' || line.back() == ' '; }

// The first line of queue.broken.txt.
std::string broken_header(std::size_t unreadable, const fs::path& path, std::string_view time) {
  return fmt::format("{} unreadable line(s) of {} at {}:\n", unreadable, path_text(path), time);
}

// The room for the lines kept aside: they and the header before them stay within the cap
// together, the header counted at its longest (any count, a time with all its digits).
std::size_t broken_room(const fs::path& path) {
  return kQueueBrokenCap -
         std::min(kQueueBrokenCap,
                  broken_header(SIZE_MAX, path, "0000-00-00T00:00:00.000000000+00:00").size());
}

// Counts the unreadable lines of a load and keeps their text, with their line numbers, within the
// room; a line that does not fit whole is cut, with a note of how much more there was.
class UnreadableLines {
 public:
  UnreadableLines(std::size_t& count, std::string& text, std::size_t room)
      : count_(count), text_(text), room_(room) {}

  void add(std::uint64_t line_number, std::string_view line) {
    ++count_;
    if (full_) return;
    std::string entry = fmt::format("line {}: ", line_number);
    const std::size_t used = text_.size() + entry.size() + 1;
    if (used + line.size() <= room_) {
      entry.append(line);
    } else {
      // Cut to what is left, with room for the note of how much more there was.
      const std::string note = fmt::format(" … ({} more bytes)", line.size());
      if (used + note.size() > room_) {
        full_ = true;
        return;
      }
      const std::size_t cut = room_ - used - note.size();
      entry.append(line.substr(0, cut));
      entry += fmt::format(" … ({} more bytes)", line.size() - cut);
    }
    entry += '\n';
    text_ += entry;
  }

 private:
  std::size_t& count_;
  std::string& text_;
  std::size_t room_;
  bool full_ = false;
};

// A line holding NUL bytes. Appended data that never reached the disk reads back as NUL bytes, over
// records and their line feeds alike: a record whole on either side of a run is kept (by
// take_record), and the bytes lost are returned, to be counted in records once the mean line
// length is known. The line feed that ends the line is lost with it only when the bytes before it
// were lost: after a record kept (or a blanked line) it is that line's own, and the last line of
// the file has none.
template <class TakeRecord>
std::uint64_t take_nul_line(std::uint64_t offset, std::string_view line, bool has_lf,
                            TakeRecord& take_record) {
  std::uint64_t lost = 0;
  bool ends_lost = false;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = at;
    while (end < line.size() && line[end] != '\0') ++end;
    const std::string_view piece = line.substr(at, end - at);
    if (!piece.empty()) {
      ends_lost = !trim_view(piece).empty() && !take_record(offset + at, piece);
      if (ends_lost) lost += piece.size();
    }
    at = end;
    while (at < line.size() && line[at] == '\0') {
      ++at;
      ++lost;
      ends_lost = true;
    }
  }
  if (has_lf && ends_lost) ++lost;
  return lost;
}

// The records that `nul_lines` lines holding NUL runs took, `nul_bytes` bytes lost, by the mean
// length of the lines that read (`records` of `record_bytes`).
std::uint64_t nul_run_records(std::uint64_t nul_lines, std::uint64_t nul_bytes, std::uint64_t records,
                              std::uint64_t record_bytes) {
  if (nul_lines == 0) return 0;
  const std::uint64_t mean =
      records > 0 && record_bytes > 0 ? std::max<std::uint64_t>(1, record_bytes / records) : 0;
  return mean == 0 ? nul_lines : std::max<std::uint64_t>(nul_lines, (nul_bytes + mean / 2) / mean);
}

struct ReadLines {
  int error = 0;             // errno of a failed read
  std::uint64_t length = 0;  // the bytes read: the file's length
};

// Reads the file by position (a file held and read again is read from its start) in chunks, and
// calls take_line(offset, line, has_lf) for each line, without its line feed; a line longer than
// the buffer grows it. After each read, before its lines, calls read_so_far(bytes of the lines
// taken so far).
template <class ReadSoFar, class TakeLine>
ReadLines scan_lines(int fd, ReadSoFar& read_so_far, TakeLine& take_line) {
  std::string buf(kLoadChunk, '\0');
  std::size_t have = 0;
  std::uint64_t base = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(base + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, base};
    }
    have += static_cast<std::size_t>(n);
    read_so_far(base);
    std::size_t pos = 0;
    while (pos < have) {
      const void* lf = std::memchr(buf.data() + pos, '\n', have - pos);
      if (lf == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf.data());
      take_line(base + pos, std::string_view(buf.data() + pos, end - pos), true);
      pos = end + 1;
    }
    if (n == 0) {
      if (pos < have) take_line(base + pos, std::string_view(buf.data() + pos, have - pos), false);
      return {0, base + have};
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    base += pos;
    have -= pos;
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
  }
}

}  // namespace

Status open_queue_file(const fs::path& path, UniqueFd& file) {
  file.reset();
  int err = open_regular_file(path, FinalLink::refuse, file, O_RDWR);
  if (err == EACCES || err == EROFS || err == EPERM || err == ETXTBSY)
    err = open_regular_file(path, FinalLink::refuse, file);
  if (err != 0 && err != ENOENT && err != ENOTDIR) return fail(os_error_text(err));
  return {};
}

Status scan_queue_file(int fd, const fs::path& path, QueueIndex& index, QueueScan& scan) {
  scan = QueueScan{};
  struct stat info {};
  const std::uint64_t file_size = ::fstat(fd, &info) == 0 ? info.st_size : 0;
  UnreadableLines unreadable(scan.unreadable, scan.unreadable_text, broken_room(path));
  std::uint64_t line_number = 0;

  // Adds the record of a line; false when the line is not one.
  auto take_record = [&](std::uint64_t offset, std::string_view line) {
    if (line.size() >= QueueIndex::kNone) return false;
    const auto length = static_cast<std::uint32_t>(line.size());
    if (const auto id = written_line_plain_id(line)) {
      if (index.add_unique(*id, offset, length) == QueueIndex::kNone) {
        scan.clean = false;  // the first line of an id wins
      } else {
        scan.live_bytes += length + 1;
      }
      return true;
    }
    auto record = parse_queue_line(line);
    if (!record) return false;
    std::string canonical = queue_record_line(*record);
    if (canonical != line) {
      scan.clean = false;
      (void)index.add_held(record->id, std::move(canonical));
    } else if (index.add_unique(record->id, offset, length) == QueueIndex::kNone) {
      scan.clean = false;
    } else {
      scan.live_bytes += length + 1;
    }
    return true;
  };
  auto take_line = [&](std::uint64_t offset, std::string_view line, bool has_lf) {
    ++line_number;
    if (!has_lf) scan.clean = false;
    if (has_lf && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      scan.clean = false;
    }
    if (trim_view(line).empty()) return;  // blank, or blanked by a removal
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
      scan.clean = false;
      scan.nul_bytes += take_nul_line(offset, line, has_lf, take_record);
      ++scan.nul_lines;
      return;
    }
    if (take_record(offset, line)) return;
    scan.clean = false;
    if (!has_lf || torn_blank(line)) {
      // An append cut short (the last line, without its line feed), or a blanking cut short.
      ++scan.torn_records;
      return;
    }
    unreadable.add(line_number, line);
  };
  // Room for as many records as the first part of the file promises, so the index is not copied
  // while it grows.
  bool sized = false;
  auto size_index = [&](std::uint64_t taken) {
    if (sized || index.empty()) return;
    sized = true;
    const std::uint64_t expected = file_size / std::max<std::uint64_t>(1, taken / index.size()) + 16;
    index.reserve(expected);
  };

  const ReadLines read = scan_lines(fd, size_index, take_line);
  if (read.error != 0) return fail(os_error_text(read.error));
  scan.file_bytes = read.length;
  scan.torn_records += nul_run_records(scan.nul_lines, scan.nul_bytes, index.size(), scan.live_bytes);
  return {};
}

namespace {

// The unreadable lines of this load, with their line numbers and the time, in place of those of
// an earlier load: what is kept stays within kQueueBrokenCap whatever the queue's size and however
// often it happens, and is no more readable than the queue file `fd`, nor than the owner left the
// file it replaces.
Status keep_unreadable_lines(const fs::path& path, int fd, const QueueScan& scan) {
  const fs::path folder = path.parent_path();
  const fs::path target = folder / kQueueBrokenFileName;
  mode_t mode = 0600;
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0) mode = info.st_mode & 0644;
  if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode &= info.st_mode;
  mode |= 0600;
  const std::string header = broken_header(scan.unreadable, path, instant_text(SystemClock{}.now()).str());
  // The scan left room for the longest header; this only guards that promise.
  std::string_view text = scan.unreadable_text;
  if (header.size() + text.size() > kQueueBrokenCap) {
    text = text.substr(0, kQueueBrokenCap - std::min(kQueueBrokenCap, header.size()));
    text = text.substr(0, text.rfind('\n') + 1);
  }
  const Status st = write_file_atomic_with(
      target, folder / "queue.broken.tmp",
      [&](int out) {
        const int err = write_all(out, header);
        return err != 0 ? err : write_all(out, text);
      },
      mode, "queue ");
  return st;
}

}  // namespace

void report_queue_scan(const fs::path& path, int fd, const QueueScan& scan) {
  if (scan.torn_records > 0) {
    applog::write_log_line(
        applog::kInfo, fmt::format("queue load: dropped {} record(s) of {} cut short by an interrupted write",
                                   scan.torn_records, path_text(path)));
  }
  if (scan.unreadable > 0) {
    // Kept for diagnosis only: when it cannot be written (a full disk), the queue goes on as well.
    const Status kept = keep_unreadable_lines(path, fd, scan);
    if (kept) {
      applog::write_log_line(
          applog::kError, fmt::format("queue load: skipped {} unreadable line(s) of {}; they are kept in {}",
                                      scan.unreadable, path_text(path), kQueueBrokenFileName));
    } else {
      applog::write_log_line(
          applog::kError,
          fmt::format("queue load: skipped {} unreadable line(s) of {}; they could not be kept ({})",
                      scan.unreadable, path_text(path), kept.error()));
    }
  }
}

}  // namespace mirvek::agent
