#include "queue/queue_too_large.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/lines.h"
#include "common/os_error.h"
#include "queue/queue_line.h"
#include "queue/queue_text.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

Status set_aside_failure(std::string_view why) { return fail(fmt::format("queue set aside: {}", why)); }

Status file_failure(int err) {
  return set_aside_failure(fmt::format("{}: {}", kQueueTooLargeFileName, os_error_text(err)));
}

// No more readable than the queue file, nor than the file already is. The owner always keeps
// reading and writing it.
mode_t set_aside_mode(const fs::path& queue_path, std::optional<mode_t> existing) {
  mode_t mode = 0600;
  struct stat info {};
  if (::lstat(queue_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 0644;
  if (existing) mode &= *existing;
  return mode | 0600;
}

// The id of a stored line: quickly when it is in the written form, else as the full reader reads
// it; nothing for a line that is not a record (a cut last line, say).
std::optional<std::string> id_of_line(std::string_view line) {
  if (const auto plain = written_line_plain_id(line)) return std::string(*plain);
  auto record = parse_queue_line(line);
  if (!record) return std::nullopt;
  return std::move(record->id);
}

// Opens the file for appending, creating it when missing; `created` tells which.
int open_for_append(const fs::path& target, UniqueFd& fd, bool& created) {
  created = false;
  int err = open_regular_file(target, FinalLink::refuse, fd, O_RDWR | O_APPEND);
  if (err != ENOENT) return err;
  err = open_regular_file(target, FinalLink::refuse, fd, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
  created = err == 0;
  return err;
}

int flush(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

bool TooLargeFile::known(const fs::path& target, const struct stat& info) const {
  return !target_.empty() && target_ == target && info.st_dev == dev_ && info.st_ino == ino_ &&
         info.st_size == size_ && info.st_mtim.tv_sec == mtime_.tv_sec &&
         info.st_mtim.tv_nsec == mtime_.tv_nsec;
}

void TooLargeFile::note(const fs::path& target, const struct stat& info) {
  target_ = target;
  dev_ = info.st_dev;
  ino_ = info.st_ino;
  size_ = info.st_size;
  mtime_ = info.st_mtim;
  count_.store(ids_.size(), std::memory_order_release);
}

int TooLargeFile::follow(const fs::path& target, const struct stat& info) {
  if (known(target, info)) return 0;
  // Read once, or again after the file was changed from outside: what it holds now decides.
  std::string text;
  struct stat read_info {};
  if (const int err = read_file_all(target, text, FinalLink::refuse, &read_info); err != 0) return err;
  ids_.clear();
  for_each_line(text, [&](std::string_view held, std::uint64_t) {
    if (auto held_id = id_of_line(held)) ids_.insert(std::move(*held_id));
    return true;
  });
  note(target, read_info);
  return 0;
}

void TooLargeFile::load(const fs::path& queue_path) {
  const fs::path target = queue_path.parent_path() / kQueueTooLargeFileName;
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    ids_.clear();
    target_.clear();
    count_.store(0, std::memory_order_release);
    return;
  }
  static_cast<void>(follow(target, info));
}

Status TooLargeFile::add(const fs::path& queue_path, std::string_view id, std::string_view line) {
  const fs::path folder = queue_path.parent_path();
  const fs::path target = folder / kQueueTooLargeFileName;
  UniqueFd fd;
  bool created = false;
  if (const int err = open_for_append(target, fd, created); err != 0) return file_failure(err);
  // A file this call made and could not fill goes again: an empty file would say a record is there.
  const auto failed = [&](Status why) {
    if (created) ::unlink(target.c_str());
    return why;
  };
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(file_failure(errno));

  if (created) {
    ids_.clear();  // a new file holds nothing yet
    note(target, info);
  } else if (const int err = follow(target, info); err != 0) {
    return failed(file_failure(err));
  }
  if (!known(target, info))
    return failed(set_aside_failure(fmt::format("{} changed while read", kQueueTooLargeFileName)));
  if (ids_.contains(std::string(id))) return {};

  const auto size = static_cast<std::size_t>(info.st_size);
  char last = '\n';
  if (size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) != 1) return failed(file_failure(errno));
  const bool end_last_line = last != '\n';  // a cut write or a line written by hand without its end
  if (size + (end_last_line ? 1 : 0) + line.size() + 1 > kQueueTooLargeCap) {
    return failed(
        set_aside_failure(fmt::format("{} would pass {} bytes", kQueueTooLargeFileName, kQueueTooLargeCap)));
  }
  const mode_t mode =
      set_aside_mode(queue_path, created ? std::nullopt : std::optional<mode_t>(info.st_mode));
  if ((info.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return failed(file_failure(errno));

  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (end_last_line) bytes += '\n';
  bytes.append(line);
  bytes += '\n';
  int err = write_all(fd.get(), bytes);
  if (err == 0) err = flush(fd.get());
  // A file this call created is on the device only once its folder is: until then the record
  // stays queued.
  if (err == 0 && created) err = sync_folder(folder);
  if (err != 0) {
    // Nothing of the record may stay: a part of its line would join the next one.
    if (!created && ::ftruncate(fd.get(), info.st_size) == 0) static_cast<void>(flush(fd.get()));
    target_.clear();  // read again next time
    return failed(file_failure(err));
  }
  ids_.insert(std::string(id));
  struct stat after {};
  if (::fstat(fd.get(), &after) == 0) {
    note(target, after);
  } else {
    target_.clear();  // read again next time
    count_.store(ids_.size(), std::memory_order_release);
  }
  return {};
}

namespace {

// The file's text, or nothing when it is missing.
Result<std::optional<std::string>> read_set_aside(const fs::path& target, struct stat& info) {
  std::string text;
  const int err = read_file_all(target, text, FinalLink::refuse, &info);
  if (err == ENOENT) return std::optional<std::string>();
  if (err != 0) return std::unexpected(file_failure(err).error());
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::vector<QueueLine>> TooLargeFile::records(const fs::path& queue_path) {
  const fs::path target = queue_path.parent_path() / kQueueTooLargeFileName;
  struct stat info {};
  auto text = read_set_aside(target, info);
  if (!text) return std::unexpected(text.error());
  std::vector<QueueLine> out;
  ids_.clear();
  if (!*text) {
    target_.clear();
    count_.store(0, std::memory_order_release);
    return out;
  }
  for_each_line(**text, [&](std::string_view held, std::uint64_t) {
    if (auto held_id = id_of_line(held); held_id && ids_.insert(*held_id).second)
      out.push_back(QueueLine{std::move(*held_id), std::string(held)});
    return true;
  });
  note(target, info);
  return out;
}

Status TooLargeFile::remove(const fs::path& queue_path, std::string_view id) {
  const fs::path target = queue_path.parent_path() / kQueueTooLargeFileName;
  struct stat info {};
  auto text = read_set_aside(target, info);
  if (!text) return fail(text.error());
  if (!*text) return {};
  std::string kept;
  kept.reserve((*text)->size());
  bool removed = false;
  std::unordered_set<std::string> left;
  for_each_line(**text, [&](std::string_view held, std::uint64_t) {
    auto held_id = id_of_line(held);
    if (held_id == id) {
      removed = true;
      return true;
    }
    if (held_id) left.insert(std::move(*held_id));
    kept.append(held);
    kept += '\n';
    return true;
  });
  if (!removed) return {};
  fs::path tmp = target;
  tmp += ".tmp";
  if (auto written = write_file_atomic(target, tmp, kept, info.st_mode & 07777, "queue set aside: ");
      !written)
    return written;
  ids_ = std::move(left);
  struct stat after {};
  if (::stat(target.c_str(), &after) == 0) {
    note(target, after);
  } else {
    target_.clear();  // read again next time
    count_.store(ids_.size(), std::memory_order_release);
  }
  return {};
}

}  // namespace mirvek::agent
