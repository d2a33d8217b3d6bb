#include "agent/queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/agent_log.h"
#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/data_dir.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

// Deeper payloads are refused when a line is read: writing them back would recurse without bound.
constexpr int kMaxLineDepth = 128;

// Whole file; ENOENT is reported as an empty optional, other failures as an error.
Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  std::string bytes;
  if (const int err = read_file_all(path, bytes); err != 0) {
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return fail(os_error_text(err));
  }
  return std::optional<std::string>(std::move(bytes));
}


Status ensure_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("queue dir: {}", os_error_text(ec.value())));
  return {};
}

}  // namespace

std::string queue_record_line(const QueueRecord& record) {
  std::string line;
  line.reserve(record.id.size() + record.kind.size() + 64);
  line += "{\"id\":";
  line += dump_compact(Json(record.id));
  line += ",\"kind\":";
  line += dump_compact(Json(record.kind));
  line += ",\"payload\":";
  line += dump_compact(record.payload);
  line += '}';
  return line;
}

std::optional<QueueRecord> parse_queue_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  Json value;
  try {
    value = parse_json_checked(line, kMaxLineDepth, true);
  } catch (...) {
    return std::nullopt;
  }
  QueueRecord record;
  if (value.is_object()) {
    const auto id = value.find("id");
    const auto kind = value.find("kind");
    const auto payload = value.find("payload");
    if (id == value.end() || kind == value.end() || payload == value.end()) return std::nullopt;
    if (!id->is_string() || !kind->is_string()) return std::nullopt;
    record.id = id->get<std::string>();
    record.kind = kind->get<std::string>();
    record.payload = std::move(*payload);
    return record;
  }
  if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    record.id = value[0].get<std::string>();
    record.kind = value[1].get<std::string>();
    record.payload = std::move(value[2]);
    return record;
  }
  return std::nullopt;
}

OutboundQueue::OutboundQueue(fs::path path) : path_(std::move(path)) {}

OutboundQueue::OutboundQueue(OutboundQueue&& other) noexcept
    : path_(std::move(other.path_)),
      entries_(std::move(other.entries_)),
      ids_(std::move(other.ids_)),
      published_length_(other.published_length_.load()),
      needs_rewrite_(other.needs_rewrite_),
      missing_in_file_(other.missing_in_file_),
      broken_original_(std::move(other.broken_original_)),
      broken_rename_pending_(other.broken_rename_pending_) {}

OutboundQueue& OutboundQueue::operator=(OutboundQueue&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    entries_ = std::move(other.entries_);
    ids_ = std::move(other.ids_);
    published_length_.store(other.published_length_.load());
    needs_rewrite_ = other.needs_rewrite_;
    missing_in_file_ = other.missing_in_file_;
    broken_original_ = std::move(other.broken_original_);
    broken_rename_pending_ = other.broken_rename_pending_;
  }
  return *this;
}

bool OutboundQueue::contains(std::string_view id) const { return ids_.contains(std::string(id)); }

void OutboundQueue::publish() { published_length_.store(entries_.size(), std::memory_order_release); }

OutboundQueue::PushOutcome OutboundQueue::push_many(std::vector<QueueRecord> records, bool durable) {
  PushOutcome out;
  out.accepted.assign(records.size(), false);
  std::string bytes;
  const std::size_t before = entries_.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    QueueRecord& r = records[i];
    if (ids_.contains(r.id)) continue;
    std::string line = queue_record_line(r);
    line += '\n';
    bytes += line;
    ids_.insert(r.id);
    entries_.push_back(Entry{std::move(r.id), std::move(line)});
    out.accepted[i] = true;
  }
  const bool added = entries_.size() != before;
  if (added || missing_in_file_) {
    Status written = Status{};
    bool done = false;
    if (needs_rewrite_ || missing_in_file_) {
      // The file must catch up first; the rewrite carries the new records too.
      written = persist();
      done = written.has_value();
    }
    if (!done && added) {
      // Appending still keeps the new records safe when the rewrite cannot be done.
      if (const Status appended = append_lines(bytes, durable); !appended) {
        missing_in_file_ = true;
        written = appended;
      }
    }
    if (!written) log_error(fmt::format(fmt::runtime(kQueuePersistLog), written.error()));
    publish();
  }
  out.written = !missing_in_file_;
  return out;
}

bool OutboundQueue::push(QueueRecord record) {
  std::vector<QueueRecord> one;
  one.push_back(std::move(record));
  return push_many(std::move(one)).accepted.front();
}

std::vector<QueueRecord> OutboundQueue::peek_batch(std::size_t limit) const {
  const std::size_t n = std::min(limit, entries_.size());
  std::vector<QueueRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = entries_[i];
    auto record = parse_queue_line(std::string_view(e.line).substr(0, e.line.size() - 1));
    // Every stored line was written by queue_record_line, so it always reads back; the id in memory
    // stays the one removals are matched against.
    QueueRecord copy = record ? std::move(*record) : QueueRecord{};
    copy.id = e.id;
    out.push_back(std::move(copy));
  }
  return out;
}

void OutboundQueue::remove_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::erase_if(entries_, [&](const Entry& e) { return gone.contains(e.id); });
  for (const auto& id : gone) ids_.erase(id);
  publish();
  if (const Status st = persist(); !st) {
    log_error(fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
  }
}

Status OutboundQueue::keep_broken_copy() {
  const fs::path broken = path_.parent_path() / kQueueBrokenFileName;
  if (broken_original_) {
    // The write names its own step ("queue write: …", "queue create dir: …").
    if (Status st = write_file_atomic(broken, temp_path_for(broken), *broken_original_, 0644, "queue "); !st) {
      return st;
    }
    broken_original_.reset();
  }
  if (broken_rename_pending_) {
    if (::rename(path_.c_str(), broken.c_str()) != 0 && errno != ENOENT) {
      return fail(fmt::format("queue write: {}", last_os_error_text()));
    }
    broken_rename_pending_ = false;
  }
  return {};
}

Status OutboundQueue::persist() {
  if (Status st = ensure_parent(path_); !st) {
    needs_rewrite_ = true;
    return st;
  }
  if (broken_original_ || broken_rename_pending_) {
    if (Status st = keep_broken_copy(); !st) {
      needs_rewrite_ = true;
      return st;
    }
  }
  std::size_t total = 0;
  for (const Entry& e : entries_) total += e.line.size();
  std::string content;
  content.reserve(total);
  for (const Entry& e : entries_) content += e.line;
  if (Status st = write_file_atomic(path_, path_.parent_path() / kQueueTempFileName, content, 0644, "queue ");
      !st) {
    needs_rewrite_ = true;
    return st;
  }
  needs_rewrite_ = false;
  missing_in_file_ = false;
  return {};
}

Status OutboundQueue::append_lines(std::string_view bytes, bool durable) {
  if (Status st = ensure_parent(path_); !st) return st;
  struct stat info {};
  const bool existed = ::stat(path_.c_str(), &info) == 0;
  UniqueFd file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file.valid()) return fail(fmt::format("queue write: {}", last_os_error_text()));
  if (::fstat(file.get(), &info) != 0) return fail(fmt::format("queue write: {}", last_os_error_text()));
  const off_t size_before = info.st_size;
  std::string prefix;
  if (size_before > 0) {
    // A line torn by a crash or a full disk must not swallow the first new record.
    char last = '\n';
    if (::pread(file.get(), &last, 1, size_before - 1) == 1 && last != '\n') prefix = "\n";
  }
  int err = prefix.empty() ? 0 : write_all(file.get(), prefix);
  if (err == 0) err = write_all(file.get(), bytes);
  if (err == 0 && durable && ::fdatasync(file.get()) != 0) err = errno;
  if (err != 0) {
    // Cut back what was written in part, so the file never keeps half a record.
    if (::ftruncate(file.get(), size_before) != 0) needs_rewrite_ = true;
    return fail(fmt::format("queue write: {}", os_error_text(err)));
  }
  if (!existed && durable) {
    const UniqueFd dir(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return {};
}

OutboundQueue OutboundQueue::load(const fs::path& path) {
  OutboundQueue q(path);
  auto read = read_whole_file(path);
  if (!read) {
    // Unreadable but present: leave its bytes alone and set the file aside before any rewrite.
    log_error(fmt::format("queue load: {}: {}", config::path_text(path), read.error()));
    q.broken_rename_pending_ = true;
    q.needs_rewrite_ = true;
    return q;
  }
  if (!read->has_value()) return q;
  const std::string& bytes = **read;

  std::size_t unreadable = 0;
  bool clean = bytes.empty() || bytes.back() == '\n';
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    const bool has_lf = end != std::string::npos;
    if (!has_lf) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    start = has_lf ? end + 1 : end;
    if (has_lf && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      clean = false;
    }
    if (trim_view(line).empty()) {
      clean = false;
      continue;
    }
    auto record = parse_queue_line(line);
    if (!record) {
      ++unreadable;
      clean = false;
      continue;
    }
    if (q.ids_.contains(record->id)) {
      clean = false;
      continue;
    }
    std::string canonical = queue_record_line(*record);
    if (canonical != line) clean = false;
    canonical += '\n';
    q.ids_.insert(record->id);
    q.entries_.push_back(Entry{std::move(record->id), std::move(canonical)});
  }
  q.publish();
  if (unreadable > 0) {
    q.broken_original_ = bytes;
    log_error(fmt::format("queue load: skipped {} unreadable line(s) of {}; the original is kept as {}",
                          unreadable, config::path_text(path), kQueueBrokenFileName));
  }
  if (!clean) {
    q.needs_rewrite_ = true;
    if (Status st = q.persist(); !st) log_error(fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
  }
  return q;
}

OutboundQueue queue_load() { return OutboundQueue::load(config::data_dir() / kQueueFileName); }

}  // namespace mirvek::agent
