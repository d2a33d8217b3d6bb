// The queue's file held: reading lines back, appending, blanking removed lines, rewriting the file
// whole, and following a path that no longer names it. Called by the queue's owner, under its lock.
#include "queue/queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "applog/applog.h"
#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "queue/queue_text.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRewriteWindow = std::size_t{4} << 20;
constexpr std::size_t kBatchWindow = std::size_t{256} << 10;
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
// Why nothing is written while the file held could not be read.
constexpr std::string_view kFileLeftAlone = "queue write: the file could not be read and is left as it is";

Status ensure_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("queue dir: {}", os_error_text(ec.value())));
  return {};
}

Status write_failure(int err) { return fail(fmt::format("queue write: {}", os_error_text(err))); }

// Reads ranges of a file, mostly in ascending order, through one window of its bytes.
class FileWindow {
 public:
  FileWindow(int fd, std::size_t window) : fd_(fd), window_(window) {}
  // Appends the bytes [offset, offset + length) to `out`; 0 or an errno.
  int append(std::uint64_t offset, std::size_t length, std::string& out) {
    if (offset < start_ || offset + length > start_ + buf_.size()) {
      const std::size_t want = std::max(length, window_);
      buf_.resize(want);
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          buf_.clear();
          return errno;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      buf_.resize(got);
      start_ = offset;
      if (got < length) return EIO;  // the file is shorter than the index says
    }
    out.append(buf_.data() + (offset - start_), length);
    return 0;
  }

 private:
  int fd_;
  std::size_t window_;
  std::string buf_;
  std::uint64_t start_ = 0;
};

}  // namespace

// ---- construction ----

OutboundQueue::OutboundQueue(fs::path path) : path_(std::move(path)) {}
OutboundQueue::~OutboundQueue() = default;

// ---- loading ----

Status OutboundQueue::scan_file(const fs::path& path, FileState& into, QueueScan& scan) {
  scan = QueueScan{};
  UniqueFd file;
  if (Status opened = open_queue_file(path, file); !opened) return opened;
  if (!file.valid()) return {};
  return scan_open_file(path, std::move(file), into, scan);
}

Status OutboundQueue::scan_open_file(const fs::path& path, UniqueFd file, FileState& into, QueueScan& scan) {
  if (Status read = scan_queue_file(file.get(), path, into.index, scan); !read) return read;
  into.bytes = scan.file_bytes;
  into.live_bytes = scan.live_bytes;
  into.hold(std::move(file));
  return {};
}

void OutboundQueue::finish_load(const QueueScan& scan) {
  publish();
  report_queue_scan(path_, file_.fd.get(), scan);
  if (!scan.clean) {
    file_.needs_rewrite = true;
    if (Status st = rewrite(); !st)
      applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
  }
}

OutboundQueue OutboundQueue::load(const fs::path& path) {
  OutboundQueue q(path);
  QueueScan scan;
  if (Status st = scan_file(path, q.file_, scan); !st) {
    // Present but unreadable: its bytes are left alone (never renamed, rewritten or appended to)
    // and it is read again at every read cycle; records queued meanwhile wait in memory.
    applog::write_log_line(applog::kError, fmt::format("queue load: {}: {}", path_text(path), st.error()));
    q.file_ = FileState{};
    q.file_.unreadable = true;
    return q;
  }
  q.finish_load(scan);
  return q;
}

void OutboundQueue::retry_unreadable_file() {
  if (!file_.unreadable) return;
  FileState fresh;
  QueueScan scan;
  if (!scan_file(path_, fresh, scan)) return;
  // The records queued while the file could not be read follow the file's own (an id the file
  // holds keeps its copy). Built aside: running out of memory leaves the queue as it was.
  const std::size_t theirs = fresh.index.size();
  std::size_t meanwhile = 0;
  for (QueueLine& line : peek_lines(length())) {
    if (fresh.index.add_held(line.id, std::move(line.line)) != kNone) ++meanwhile;
  }
  file_ = std::move(fresh);
  finish_load(scan);
  applog::write_log_line(
      applog::kInfo, fmt::format("queue load: {} reads again; {} record(s) queued meanwhile follow its {}",
                                 path_text(path_), meanwhile, theirs));
  // Those held records reach the file now, with a rewrite unless the load made one already.
  (void)write_held();
}

// ---- the file held ----

void OutboundQueue::FileState::hold(UniqueFd file) {
  struct stat info {};
  if (file.valid() && ::fstat(file.get(), &info) == 0) {
    dev = info.st_dev;
    ino = info.st_ino;
    mtime = info.st_mtim;
    differs = false;
    const int flags = ::fcntl(file.get(), F_GETFL);
    writable = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
    fd = std::move(file);
  } else {
    fd.reset();
    writable = false;
  }
}

bool OutboundQueue::path_names_held_file() const {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return !file_.fd.valid() && (errno == ENOENT || errno == ENOTDIR);
  return file_.fd.valid() && S_ISREG(info.st_mode) && info.st_dev == file_.dev && info.st_ino == file_.ino;
}

bool OutboundQueue::held_file_as_written() const {
  if (file_.differs) return false;
  struct stat info {};
  // When it cannot be told, reads from the file say what is wrong.
  if (!file_.fd.valid() || ::fstat(file_.fd.get(), &info) != 0) return true;
  return static_cast<std::uint64_t>(info.st_size) == file_.bytes &&
         info.st_mtim.tv_sec == file_.mtime.tv_sec && info.st_mtim.tv_nsec == file_.mtime.tv_nsec;
}

void OutboundQueue::note_held_file() {
  struct stat info {};
  if (file_.fd.valid() && ::fstat(file_.fd.get(), &info) == 0) file_.mtime = info.st_mtim;
}

void OutboundQueue::follow_in_place_change() {
  if (file_.unreadable || !file_.fd.valid() || held_file_as_written()) return;
  // Cut short or written over in place (same file): the lines this queue wrote may be gone or hold
  // other records. Its offsets are then worthless, and the file is read again as it now is. The
  // new index is built aside, so running out of memory leaves the queue as it was.
  UniqueFd again(::fcntl(file_.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!again.valid()) return;  // tried again at the next call
  FileState now;
  QueueScan scan;
  if (const Status read = scan_open_file(path_, std::move(again), now, scan); !read) {
    applog::write_log_line(applog::kError, fmt::format("queue read: {}", read.error()));
    return;
  }
  const std::size_t found = now.index.size();
  std::size_t gone = 0;
  for (std::uint32_t i = file_.index.head(); i != kNone; i = file_.index[i].next) {
    const std::string id = file_.index.id_of(i);
    if (file_.index[i].offset != kUnwritten) {
      if (!now.index.contains(id)) ++gone;
    } else {
      // Not yet in the file: it follows the file's records.
      (void)now.index.add_held(id, file_.index.held_line(i));
    }
  }
  now.needs_rewrite = !scan.clean;
  // Only the file state is replaced: the ids the server accepted and the counts stay.
  file_ = std::move(now);
  publish();
  if (gone > 0) {
    applog::write_log_line(
        applog::kError,
        fmt::format("queue: {} was changed in place from outside; {} pending record(s) are gone from it and "
                    "lost; the {} record(s) it holds now are kept",
                    path_text(path_), gone, found));
  } else {
    applog::write_log_line(
        applog::kInfo, fmt::format("queue: {} was changed in place from outside; no pending record is gone; "
                                   "the {} record(s) it holds now are kept",
                                   path_text(path_), found));
  }
  report_queue_scan(path_, file_.fd.get(), scan);
}

void OutboundQueue::follow_outside_change() {
  follow_in_place_change();
  if (file_.unreadable || path_names_held_file()) return;
  // What the path names now; a change already followed (and not yet written over) is not taken twice.
  struct stat info {};
  const bool present = ::lstat(path_.c_str(), &info) == 0;
  const PathSeen seen = present ? PathSeen{true, info.st_dev, info.st_ino} : PathSeen{};
  if (file_.needs_rewrite && followed_ == seen) return;
  // Memory and the held file keep every pending record; a file now at the path gives its own after
  // them (ids already pending keep their copy). The next write is a whole rewrite.
  OutboundQueue found(path_);
  QueueScan scan;
  std::vector<QueueLine> theirs;
  bool read = false;
  if (present) {
    read = scan_file(path_, found.file_, scan).has_value();
    if (read) theirs = found.peek_lines(found.length());
  }
  const bool had_file = file_.fd.valid();
  std::vector<std::uint32_t> added;
  added.reserve(theirs.size());
  try {
    for (QueueLine& line : theirs) {
      const std::uint32_t index = file_.index.add_held(line.id, std::move(line.line));
      if (index != kNone) added.push_back(index);
    }
  } catch (...) {
    // Taken back, so the change is followed whole at the next call.
    for (auto it = added.rbegin(); it != added.rend(); ++it) file_.index.drop(*it);
    publish();
    throw;
  }
  appended_ += added.size();
  followed_ = seen;
  file_.needs_rewrite = true;
  publish();
  if (had_file) {
    applog::write_log_line(
        applog::kError,
        fmt::format(
            "queue: {} no longer names the queue's file; its {} pending record(s) are written again{}",
            path_text(path_), file_.index.size() - added.size(),
            read ? fmt::format(", followed by {} record(s) of the file found there", added.size()) : ""));
  } else if (read && !added.empty()) {
    applog::write_log_line(applog::kInfo,
                           fmt::format("queue: {} record(s) of {}, which appeared meanwhile, are kept",
                                       added.size(), path_text(path_)));
  }
}

// ---- reading back ----

Status OutboundQueue::read_lines(std::vector<std::uint32_t> order, std::vector<std::string>& out) const {
  out.clear();
  out.reserve(order.size());
  UniqueFd opened;
  std::optional<FileWindow> window;
  for (const std::uint32_t index : order) {
    const QueueIndex::Entry& e = file_.index[index];
    if (e.offset == kUnwritten) {
      out.push_back(file_.index.held_line(index));
      continue;
    }
    if (!window) {
      int fd = file_.fd.get();
      if (!file_.fd.valid()) {
        if (const int err = open_regular_file(path_, FinalLink::refuse, opened); err != 0) {
          return fail(fmt::format("queue read: {}", os_error_text(err)));
        }
        fd = opened.get();
      }
      window.emplace(fd, kBatchWindow);
    }
    std::string line;
    if (const int err = window->append(e.offset, e.length, line); err != 0) {
      return fail(fmt::format("queue read: {}", os_error_text(err)));
    }
    out.push_back(std::move(line));
  }
  return {};
}

OutboundQueue::Peeked OutboundQueue::peek(std::size_t limit) const {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = file_.index.head(); i != kNone && order.size() < limit; i = file_.index[i].next)
    order.push_back(i);
  std::vector<std::string> lines;
  // Lines come from the file this queue holds, so those read before a failure are its records; the
  // rest of the batch is not sent now, stays, and the next push tries again.
  if (const Status read = read_lines(order, lines); !read)
    applog::write_log_line(applog::kError, read.error());
  Peeked out;
  out.lines.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const QueueIndex::Entry& e = file_.index[order[k]];
    std::string id = file_.index.id_of(order[k]);
    if (e.offset != kUnwritten) {
      // A line that holds another record means the file was written over in place: it must not be
      // sent (nor removed) under this id. The batch ends here, and the next change of the queue
      // reads the file again as it now is.
      // (Checked for ids of 64 hex digits, every id the agent makes; another id may have been
      // written in a form of its own.)
      if (e.packed() && !line_holds_id(lines[k], id)) {
        out.file_differs = true;
        applog::write_log_line(
            applog::kError,
            fmt::format("queue read: {}: the line of a pending record holds something else; the file was "
                        "changed from outside",
                        path_text(path_)));
        break;
      }
    }
    out.lines.push_back(QueueLine{std::move(id), std::move(lines[k])});
  }
  return out;
}

std::vector<QueueLine> OutboundQueue::peek_lines(std::size_t limit) const { return peek(limit).lines; }

std::vector<QueueLine> OutboundQueue::peek_lines_noting_changes(std::size_t limit) {
  Peeked found = peek(limit);
  if (found.file_differs) file_.differs = true;
  return std::move(found.lines);
}

// ---- adding ----

OutboundQueue::PushOutcome OutboundQueue::push_lines(std::vector<QueueLine> lines, bool durable) {
  QueueLineBatch batch;
  std::size_t bytes = 0;
  for (const QueueLine& l : lines) bytes += l.line.size() + 1;
  batch.reserve(lines.size(), bytes);
  for (const QueueLine& l : lines) batch.add(l.id, l.line);
  lines.clear();
  return push_lines(batch, durable);
}

OutboundQueue::PushOutcome OutboundQueue::push_lines(QueueLineBatch& batch, bool durable) {
  return push_batch(batch, durable, nullptr);
}

OutboundQueue::PushOutcome OutboundQueue::push_unsent_lines(QueueLineBatch& batch) {
  return push_batch(batch, false, &sent_);
}

OutboundQueue::PushOutcome OutboundQueue::push_batch(QueueLineBatch& batch, bool durable,
                                                     const SentIds* refused) {
  PushOutcome out;
  out.accepted.assign(batch.size(), false);
  std::vector<std::uint32_t> fresh;
  fresh.reserve(batch.size());
  follow_outside_change();
  const std::uint64_t appended_before = appended_;
  Status written = Status{};
  try {
    written = add_batch(batch, durable, refused, out, fresh);
  } catch (...) {
    // Out of memory midway: the records of this call are taken back, so every entry left has its
    // line (in the file or in memory) and the queue is as it was. The batch is emptied.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) file_.index.drop(*it);
    appended_ = appended_before;
    durable_ = std::min(durable_, appended_);
    batch.clear();
    publish();
    throw;
  }
  if (!written) {
    applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), written.error()));
    out.error = std::move(written.error());
  }
  batch.clear();
  publish();
  out.written = file_.index.all_written();
  out.appended = appended_;
  return out;
}

Status OutboundQueue::add_batch(QueueLineBatch& batch, bool durable, const SentIds* refused, PushOutcome& out,
                                std::vector<std::uint32_t>& fresh) {
  index_batch(batch, refused, out.accepted, fresh);
  keep_accepted_lines(batch, out.accepted);
  appended_ += fresh.size();
  return write_fresh(batch.bytes_, durable, fresh, out);
}

void OutboundQueue::index_batch(const QueueLineBatch& batch, const SentIds* refused,
                                std::vector<bool>& accepted, std::vector<std::uint32_t>& fresh) {
  if (refused != nullptr && refused->empty()) refused = nullptr;
  // The home slots of the next ids are fetched while the current one is placed: a large table is
  // mostly out of the cache, and waiting for one slot at a time is most of an insert's cost.
  constexpr std::size_t kAhead = 16;
  std::array<QueueIndex::IdHash, kAhead> ahead;
  const std::size_t n = batch.spans_.size();
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    ahead[i] = QueueIndex::hash_id(batch.id(i));
    file_.index.prefetch_home(ahead[i].hash);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const QueueIndex::IdHash h = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = QueueIndex::hash_id(batch.id(i + kAhead));
      file_.index.prefetch_home(ahead[i % kAhead].hash);
    }
    if (refused != nullptr && refused->contains(batch.id(i))) continue;
    const std::uint32_t index =
        file_.index.add_unique(batch.id(i), h, kUnwritten, batch.spans_[i].line_length);
    if (index == kNone) continue;
    fresh.push_back(index);
    accepted[i] = true;
  }
}

void OutboundQueue::keep_accepted_lines(QueueLineBatch& batch, const std::vector<bool>& accepted) {
  std::string& bytes = batch.bytes_;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < batch.spans_.size(); ++i) {
    if (!accepted[i]) continue;
    const QueueLineBatch::Span& span = batch.spans_[i];
    if (kept != span.line_at)
      std::memmove(bytes.data() + kept, bytes.data() + span.line_at, span.line_length + 1);
    kept += span.line_length + 1;
  }
  bytes.resize(kept);
}

Status OutboundQueue::write_fresh(std::string_view bytes, bool durable,
                                  const std::vector<std::uint32_t>& fresh, PushOutcome& out) {
  if (file_.unreadable) {
    // The file is left alone until it reads again (retry_unreadable_file).
    hold_lines(bytes, fresh);
    if (!fresh.empty() || must_rewrite()) out.error = kFileLeftAlone;
    return {};
  }
  if (fresh.empty() && !must_rewrite()) return {};
  bool held = false;
  Status written = Status{};
  if (must_rewrite()) {
    // The file must catch up first; the rewrite carries the new records too.
    hold_lines(bytes, fresh);
    held = true;
    written = rewrite();  // flushed before its rename, so durable too
    if (written) return {};
  }
  if (!fresh.empty() && path_names_held_file()) {
    // Appending still keeps the new records safe when the rewrite cannot be done.
    const Status appended = append_fresh(bytes, durable, fresh, held);
    if (appended) return written;
    written = appended;
  }
  if (!held) hold_lines(bytes, fresh);
  return written;
}

void OutboundQueue::hold_lines(std::string_view bytes, const std::vector<std::uint32_t>& fresh) {
  std::size_t pos = 0;
  for (const std::uint32_t index : fresh) {
    const std::uint32_t length = file_.index[index].length;
    file_.index.hold_line(index, bytes.substr(pos, length));
    pos += length + 1;
  }
}

Status OutboundQueue::append_fresh(std::string_view bytes, bool durable,
                                   const std::vector<std::uint32_t>& fresh, bool held) {
  std::uint64_t at = 0;
  if (Status appended = append_lines(bytes, durable, at); !appended) return appended;
  for (const std::uint32_t index : fresh) {
    if (held) file_.index.release_line(index);
    file_.index.place_line(index, at);
    const std::uint64_t line_bytes = file_.index[index].length + std::uint64_t{1};
    at += line_bytes;
    file_.live_bytes += line_bytes;
  }
  // The flush covers the whole file, the lines appended before these too.
  if (durable && file_.index.all_written()) durable_ = appended_;
  return {};
}

Status OutboundQueue::append_lines(std::string_view bytes, bool durable, std::uint64_t& start) {
  bool created = false;
  if (!file_.fd.valid()) {
    // No file yet: this queue creates its own, never taking over one that appeared meanwhile.
    if (Status st = ensure_parent(path_); !st) return st;
    UniqueFd file;
    if (const int err = open_regular_file(path_, FinalLink::refuse, file, O_RDWR | O_CREAT | O_EXCL, 0644);
        err != 0) {
      return write_failure(err);
    }
    file_.hold(std::move(file));
    file_.bytes = file_.live_bytes = 0;
    created = true;
  }
  if (!file_.writable) {
    // Opened for reading only (the file could not be opened for writing at load): try again, the
    // same file only.
    UniqueFd file;
    if (const int err = open_regular_file(path_, FinalLink::refuse, file, O_RDWR); err != 0)
      return write_failure(err);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return write_failure(errno);
    if (info.st_dev != file_.dev || info.st_ino != file_.ino) return write_failure(ESTALE);
    file_.hold(std::move(file));
  }
  const int fd = file_.fd.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return write_failure(errno);
  const off_t size_before = info.st_size;
  std::string_view prefix;
  if (size_before > 0) {
    // A line torn by a crash or a full disk must not swallow the first new record.
    char last = '\n';
    if (::pread(fd, &last, 1, size_before - 1) == 1 && last != '\n') prefix = "\n";
  }
  int err = prefix.empty() ? 0 : write_all(fd, prefix, static_cast<std::uint64_t>(size_before));
  if (err == 0) err = write_all(fd, bytes, static_cast<std::uint64_t>(size_before) + prefix.size());
  if (err == 0 && durable && ::fdatasync(fd) != 0) err = errno;
  if (err != 0) {
    // Cut back what was written in part, so the file never keeps half a record.
    if (::ftruncate(fd, size_before) != 0) file_.needs_rewrite = true;
    note_held_file();
    return write_failure(err);
  }
  note_held_file();
  if (created && durable) sync_folder(path_.parent_path());
  start = static_cast<std::uint64_t>(size_before) + prefix.size();
  file_.bytes = start + bytes.size();
  return {};
}

bool OutboundQueue::sync() const {
  // Records in a file the path no longer names are not safe, however well flushed.
  return file_.fd.valid() && path_names_held_file() && ::fdatasync(file_.fd.get()) == 0;
}

OutboundQueue::PushOutcome OutboundQueue::write_held() {
  QueueLineBatch none;
  return push_lines(none);
}

OutboundQueue::Durability OutboundQueue::make_durable() {
  // A whole rewrite is flushed as it goes.
  if (!write_held().written) return Durability::failed;
  // Records in a file the path no longer names (a rewrite that could not be made) are not safe.
  if (!path_names_held_file()) return Durability::failed;
  if (durable_ == appended_) return Durability::already;
  if (!sync()) return Durability::failed;
  // The file may have been made by appends since the last flush: its name is made durable too.
  sync_folder(path_.parent_path());
  durable_ = appended_;
  return Durability::flushed;
}

// ---- removing ----

Status OutboundQueue::blank_lines(std::vector<std::pair<std::uint64_t, std::uint32_t>> spans) {
  std::sort(spans.begin(), spans.end());
  // Only ever the file this queue holds, whatever the path names now.
  if (!file_.fd.valid()) return write_failure(ENOENT);
  if (!file_.writable) return write_failure(EBADF);
  const int fd = file_.fd.get();
  // Adjacent lines are blanked with one write; each keeps its line feed, so the file keeps its lines.
  std::string run;
  std::uint64_t run_start = 0;
  auto flush = [&]() -> int {
    if (run.empty()) return 0;
    const int err = write_all(fd, run, run_start);
    run.clear();
    return err;
  };
  for (const auto& [offset, length] : spans) {
    if (!run.empty() && offset != run_start + run.size()) {
      if (const int err = flush(); err != 0) {
        note_held_file();
        return write_failure(err);
      }
    }
    if (run.empty()) run_start = offset;
    run.append(length, ' ');
    run += '\n';
  }
  // No flush to the device: a blank lost to a power cut only sends its record once more, which the
  // server counts as a duplicate, while a flush per batch writes whole cached folios of the file
  // again and again (several times the bytes blanked on large-folio file systems).
  const int err = flush();
  note_held_file();
  if (err != 0) return write_failure(err);
  return {};
}

void OutboundQueue::remove_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  follow_outside_change();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> spans;
  spans.reserve(ids.size());
  bool removed = false;
  for (const std::string& id : ids) {
    const std::uint32_t index = file_.index.find(id);
    if (index == kNone) continue;
    const QueueIndex::Entry& e = file_.index[index];
    if (e.offset != kUnwritten) {
      spans.emplace_back(e.offset, e.length);
      file_.live_bytes -= std::min<std::uint64_t>(file_.live_bytes, e.length + 1);
    }
    file_.index.drop(index);
    removed = true;
  }
  publish();
  if (file_.unreadable || (!removed && !must_rewrite())) return;
  const std::uint64_t dead = file_.bytes > file_.live_bytes ? file_.bytes - file_.live_bytes : 0;
  Status st = Status{};
  if (must_rewrite() || (dead > 0 && dead * 2 >= file_.bytes)) {
    st = rewrite();
    // The removal still reaches the held file when it cannot be rewritten (a full disk).
    if (!st && !spans.empty()) (void)blank_lines(std::move(spans));
  } else if (!spans.empty()) {
    st = blank_lines(std::move(spans));
  }
  if (!st) applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
}

void OutboundQueue::remove_accepted(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) sent_.remember(id);
  remove_ids(ids);
}

// ---- rewriting ----

Status OutboundQueue::persist() {
  follow_outside_change();
  return rewrite();
}

mode_t OutboundQueue::rewrite_mode() const {
  std::optional<mode_t> mode;
  struct stat info {};
  if (file_.fd.valid() && ::fstat(file_.fd.get(), &info) == 0) mode = info.st_mode & 0666;
  if (::lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = mode.value_or(0666) & info.st_mode;
  return (mode.value_or(0644) & 0666) | 0600;
}

Status OutboundQueue::rewrite() {
  if (file_.unreadable) return fail(std::string(kFileLeftAlone));
  if (Status st = ensure_parent(path_); !st) {
    file_.needs_rewrite = true;
    return st;
  }
  std::vector<std::uint64_t> offsets;
  offsets.reserve(file_.index.size());
  std::uint64_t total = 0;
  dev_t written_dev = 0;
  ino_t written_ino = 0;
  auto write = [&](int fd) -> int {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    written_dev = info.st_dev;
    written_ino = info.st_ino;
    std::optional<FileWindow> window;
    std::string out;
    out.reserve(kWriteChunk + 4096);
    for (std::uint32_t i = file_.index.head(); i != kNone; i = file_.index[i].next) {
      const QueueIndex::Entry& e = file_.index[i];
      offsets.push_back(total);
      if (e.offset == kUnwritten) {
        out += file_.index.held_line(i);
      } else {
        // Written lines are read from the held file, which keeps them even once the path no
        // longer names it.
        if (!file_.fd.valid()) return EIO;
        if (!window) window.emplace(file_.fd.get(), kRewriteWindow);
        if (const int err = window->append(e.offset, e.length, out); err != 0) return err;
      }
      out += '\n';
      total += e.length + 1;
      if (out.size() >= kWriteChunk) {
        if (const int err = write_all(fd, out); err != 0) return err;
        out.clear();
      }
    }
    return write_all(fd, out);
  };
  if (Status st = write_file_atomic_with(path_, path_.parent_path() / kQueueTempFileName, write,
                                         rewrite_mode(), "queue ");
      !st) {
    file_.needs_rewrite = true;
    return st;
  }
  // From here on the new file is the one held. Opened again by its name, it must be the file just
  // renamed there; if it cannot be held, the old state stands (memory and the old file still keep
  // every line) and the next call finds the path changed and rewrites again.
  UniqueFd file;
  struct stat info {};
  if (open_regular_file(path_, FinalLink::refuse, file, O_RDWR) != 0)
    (void)open_regular_file(path_, FinalLink::refuse, file);
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || info.st_dev != written_dev ||
      info.st_ino != written_ino) {
    file_.needs_rewrite = true;
    return {};
  }
  file_.hold(std::move(file));
  std::size_t k = 0;
  for (std::uint32_t i = file_.index.head(); i != kNone; i = file_.index[i].next)
    file_.index.place_line(i, offsets[k++]);
  file_.index.release_lines();
  durable_ = appended_;  // the new file was flushed before its rename, and its folder after
  file_.bytes = file_.live_bytes = total;
  file_.needs_rewrite = false;
  followed_ = PathSeen{};
  return {};
}

}  // namespace mirvek::agent
