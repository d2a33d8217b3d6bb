#include "logs/log_state.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace mirvek::logs {

namespace fs = std::filesystem;

namespace {

Json empty_state() { return Json{{"files", Json::object()}}; }

bool entry_matches(const Json& state, const LogFileMark& mark) {
  if (!state.is_object()) return false;
  const auto files = state.find("files");
  if (files == state.end() || !files->is_object()) return false;
  const auto entry = files->find(mark.name);
  if (entry == files->end() || !entry->is_object()) return false;
  const auto s = entry->find("size");
  const auto m = entry->find("mtime");
  if (s == entry->end() || m == entry->end()) return false;
  bool size_ok = false;
  if (s->is_number_unsigned()) {
    size_ok = s->get<std::uint64_t>() == mark.size;
  } else if (s->is_number_integer()) {
    const auto v = s->get<std::int64_t>();
    size_ok = v >= 0 && static_cast<std::uint64_t>(v) == mark.size;
  }
  bool mtime_ok = false;
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    mtime_ok = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
               static_cast<std::int64_t>(v) == mark.mtime;
  } else if (m->is_number_integer()) {
    mtime_ok = m->get<std::int64_t>() == mark.mtime;
  }
  return size_ok && mtime_ok;
}

// The file's entry in `state`, or null.
const Json* entry_of(const Json& state, const std::string& name) {
  if (!state.is_object()) return nullptr;
  const auto files = state.find("files");
  if (files == state.end() || !files->is_object()) return nullptr;
  const auto entry = files->find(name);
  if (entry == files->end() || !entry->is_object()) return nullptr;
  return &*entry;
}

std::optional<std::uint64_t> count_member(const Json& entry, std::string_view key) {
  const auto v = entry.find(key);
  if (v == entry.end()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// The checkpoint an entry records, when it records a whole and sound one.
std::optional<LogCheckpoint> checkpoint_of(const Json& state, const std::string& name) {
  const Json* entry = entry_of(state, name);
  if (entry == nullptr) return std::nullopt;
  const auto lines = count_member(*entry, "lines");
  const auto bytes = count_member(*entry, "bytes");
  const auto sha = entry->find("sha256");
  if (!lines || !bytes || *lines == 0 || *bytes == 0 || sha == entry->end() || !sha->is_string())
    return std::nullopt;
  LogCheckpoint cp{*lines, *bytes, sha->get<std::string>()};
  if (cp.sha256.size() != 64) return std::nullopt;
  return cp;
}

// Sets the file's entry, making the top level and "files" objects first when they are not. An
// entry for a file whose last line was held back keeps the "mtime" and "size" it had (none, for a
// file never committed whole), so the file is not taken as unchanged and the line is read again.
void set_entry(Json& state, const std::string& name, bool whole, const LogFileMark& mark,
               const std::optional<LogCheckpoint>& checkpoint) {
  if (!state.is_object()) state = Json::object();
  auto& files = state["files"];
  if (!files.is_object()) files = Json::object();
  auto& entry = files[name];
  if (!entry.is_object() || whole) entry = Json(Json::value_t::object);
  // Built member by member: the same value as Json{{"mtime", ...}, {"size", ...}}, without the
  // list of pairs that form first builds and converts, once per file of a commit.
  auto& members = entry.get_ref<Json::object_t&>();
  if (whole) {
    members.emplace("mtime", mark.mtime);
    members.emplace("size", mark.size);
  }
  if (checkpoint) {
    members.insert_or_assign("lines", checkpoint->lines);
    members.insert_or_assign("bytes", checkpoint->bytes);
    members.insert_or_assign("sha256", checkpoint->sha256);
  } else {
    members.erase("lines");
    members.erase("bytes");
    members.erase("sha256");
  }
}

// The state file's bytes in `out`, read straight into their string: a file of megabytes is not
// first zeroed and then read over. The agent's own file: a planted link is refused rather than
// followed. 0, or the error number of the failed call.
int read_state_bytes(const fs::path& file, std::string& out) {
  out.clear();
  UniqueFd fd;
  if (const int err = open_regular_file(file, FinalLink::refuse, fd); err != 0) return err;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // One byte more than the file holds, so the first read takes it all and the next sees its end.
  std::size_t room = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  int err = 0;
  bool end = false;
  while (!end && err == 0) {
    const std::size_t have = out.size();
    if (have == room) room *= 2;
    out.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      std::size_t filled = have;
      while (filled < size) {
        const ssize_t n = ::read(fd.get(), data + filled, size - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) {
          end = true;
          break;
        }
        filled += static_cast<std::size_t>(n);
      }
      return filled;
    });
  }
  if (err != 0) out.clear();
  return err;
}

std::int64_t nanos_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

LogsState::FileId LogsState::identity(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return FileId{};
  return FileId{st.st_dev, st.st_ino, st.st_size, nanos_of(st.st_mtim), nanos_of(st.st_ctim)};
}

void LogsState::load(const fs::path& data_folder) {
  const fs::path file = data_folder / kStateFileName;
  folder_ = data_folder;
  file_id_ = identity(file);
  doc_ = empty_state();
  std::string bytes;
  if (read_state_bytes(file, bytes) == 0 && is_valid_utf8(bytes)) {
    if (auto parsed = parse_json(bytes, {.max_depth = kLogDocumentJsonDepth})) doc_ = std::move(*parsed);
  }
  // Entries set here but never written are not lost to a file written meanwhile by someone else.
  for (const auto& [name, e] : unsaved_) set_entry(doc_, name, e.whole, e.mark, e.checkpoint);
}

void LogsState::refresh(const fs::path& data_folder) {
  std::lock_guard lock(mutex_);
  if (folder_.empty() || folder_ != data_folder || identity(data_folder / kStateFileName) != file_id_) {
    load(data_folder);
  }
}

FilePlan LogsState::plan(const LogFileMark& mark, bool skip_unchanged, bool hold_last_line, Instant listed,
                         Instant wall) const {
  std::lock_guard lock(mutex_);
  FilePlan plan;
  if (skip_unchanged && entry_matches(doc_, mark)) {
    plan.skip = true;
    return plan;
  }
  const auto h = handed_.find(mark.name);
  if (skip_unchanged && h != handed_.end() && h->second.entry.whole &&
      h->second.entry.mark.size == mark.size && h->second.entry.mark.mtime == mark.mtime) {
    plan.skip = true;  // its records are queued already, its commit waits for the queue file
    return plan;
  }
  if (skip_unchanged) {
    // Handed over since the last commit: further on than the entry.
    plan.resume = h != handed_.end() ? h->second.entry.checkpoint : checkpoint_of(doc_, mark.name);
    if (plan.resume && plan.resume->bytes > mark.size) plan.resume.reset();  // shorter: rewritten
  }
  if (!hold_last_line) return plan;
  plan.hold_last_line = true;
  const auto t = tails_.find(mark.name);
  const bool same = t != tails_.end() && t->second.size == mark.size && t->second.mtime == mark.mtime;
  if (same && skip_unchanged && t->second.queued_before != 0) plan.from_line = t->second.queued_before;
  const bool quiet_here = same && millis_between(listed, t->second.since) >= kUnfinishedLineQuietMillis;
  // The whole second after the listed time, so a file never counts as quieter than it was.
  const bool quiet_on_disk =
      millis_between(wall, Instant{mark.mtime + 1, 0}) >= kUnfinishedLineQuietMillis && mark.mtime > 0;
  // Committed at this size and time: its last line counted then, and its writer is done.
  plan.last_line_counts = quiet_here || quiet_on_disk || (!skip_unchanged && entry_matches(doc_, mark));
  return plan;
}

void LogsState::handed(const HandedFile& file, std::uint64_t appended) {
  std::lock_guard lock(mutex_);
  const LogFileMark& mark = file.mark;
  if (file.tail_line == 0) {
    tails_.erase(mark.name);
  } else {
    auto [t, fresh] = tails_.try_emplace(mark.name);
    // The time it was first seen so stands while the file keeps its size and time.
    if (fresh || t->second.size != mark.size || t->second.mtime != mark.mtime)
      t->second = Tail{mark.size, mark.mtime, file.seen_at, 0};
    if (file.tail_held) t->second.queued_before = file.tail_line;
  }
  // A file read again with its last line still held, and no further on than its entry says, has
  // nothing new to write: logs-state.json is not written again at every cycle of the wait.
  if (!file.commit && (!file.checkpoint ||
                       (!handed_.contains(mark.name) && checkpoint_of(doc_, mark.name) == file.checkpoint)))
    return;
  handed_.insert_or_assign(mark.name, Handed{Entry{mark, file.commit, file.checkpoint}, appended});
}

bool LogsState::commit_waiting() const {
  std::lock_guard lock(mutex_);
  return !handed_.empty() || !unsaved_.empty();
}

Status LogsState::commit(const fs::path& data_folder, std::uint64_t durable) {
  std::lock_guard lock(mutex_);
  for (auto h = handed_.begin(); h != handed_.end();) {
    // Records another cycle appended after the queue's last flush wait for the next one.
    if (h->second.appended > durable) {
      ++h;
      continue;
    }
    Entry entry = std::move(h->second.entry);
    // From here on the entry in memory speaks for the file.
    h = handed_.erase(h);
    set_entry(doc_, entry.mark.name, entry.whole, entry.mark, entry.checkpoint);
    // A held file's entry written after a whole one still writes the whole one's size and time.
    if (const auto u = unsaved_.find(entry.mark.name); u != unsaved_.end() && u->second.whole && !entry.whole)
      entry = Entry{u->second.mark, true, entry.checkpoint};
    unsaved_.insert_or_assign(entry.mark.name, std::move(entry));
  }
  if (test_watch_) test_watch_(durable, !unsaved_.empty());
  if (unsaved_.empty()) return {};
  // Written meanwhile by someone else: their entries are kept, ours set again over them.
  const fs::path file = data_folder / kStateFileName;
  if (folder_ != data_folder || identity(file) != file_id_) load(data_folder);
  // The data folder belongs to the application's setup; a missing one is not made here.
  struct stat st {};
  if (::stat(data_folder.c_str(), &st) != 0) return fail(fmt::format("write: {}", last_os_error_text()));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("write: {}", os_error_text(ENOTDIR)));
  if (Status written = write_file_atomic(file, data_folder / kStateTempName, dump_pretty(doc_)); !written) {
    return written;
  }
  file_id_ = identity(file);
  unsaved_.clear();
  return {};
}

void LogsState::TEST_watch_commits(TEST_CommitWatch watch) {
  std::lock_guard lock(mutex_);
  test_watch_ = std::move(watch);
}

}  // namespace mirvek::logs
