#include "agent/queue_too_large.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "agent/queue_line.h"
#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/lines.h"
#include "common/os_error.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

Status set_aside_failure(std::string_view why) { return fail(fmt::format("queue set aside: {}", why)); }

// No more readable than the queue file, nor than the owner left the file it replaces.
mode_t set_aside_mode(const fs::path& queue_path, const struct stat* existing) {
  mode_t mode = 0600;
  struct stat info {};
  if (::lstat(queue_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) mode = info.st_mode & 0644;
  if (existing != nullptr) mode &= existing->st_mode;
  return mode | 0600;
}

}  // namespace

Status set_aside_too_large(const fs::path& queue_path, std::string_view id, std::string_view line) {
  // Pushes run side by side: two rewrites at once through one temporary file would lose a line.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  const fs::path folder = queue_path.parent_path();
  const fs::path target = folder / kQueueTooLargeFileName;
  std::string kept;
  struct stat info {};
  const int err = read_file_all(target, kept, FinalLink::refuse, &info);
  if (err != 0 && err != ENOENT)
    return set_aside_failure(fmt::format("{}: {}", kQueueTooLargeFileName, os_error_text(err)));
  const bool exists = err == 0;
  if (!exists) kept.clear();
  bool already = false;
  for_each_line(kept, [&](std::string_view held, std::uint64_t) {
    already = line_holds_id(held, id);
    return !already;
  });
  if (already) return {};
  if (kept.size() + line.size() + 1 > kQueueTooLargeCap) {
    return set_aside_failure(
        fmt::format("{} would pass {} bytes", kQueueTooLargeFileName, kQueueTooLargeCap));
  }
  if (!kept.empty() && kept.back() != '\n') kept += '\n';  // a line written by hand without its end
  return write_file_atomic_with(
      target, folder / kQueueTooLargeTempFileName,
      [&](int fd) {
        int e = write_all(fd, kept);
        if (e == 0) e = write_all(fd, line);
        return e != 0 ? e : write_all(fd, "\n");
      },
      set_aside_mode(queue_path, exists ? &info : nullptr), "queue set aside: ");
}

}  // namespace mirvek::agent
