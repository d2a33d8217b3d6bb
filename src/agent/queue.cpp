#include "agent/queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include "agent/queue_text.h"
#include "applog/applog.h"
#include "common/atomic_write.h"
#include "common/fd.h"
#include "common/instant_text.h"
#include "common/os_error.h"
#include "common/path_text.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8.h"

namespace mirvek::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLoadChunk = std::size_t{4} << 20;
constexpr std::size_t kRewriteWindow = std::size_t{4} << 20;
constexpr std::size_t kBatchWindow = std::size_t{256} << 10;
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;

Status ensure_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("queue dir: {}", os_error_text(ec.value())));
  return {};
}

// Asks for large pages under a big index: filling it then takes a few page faults, not thousands,
// and its random probes miss the address cache less. Only a hint.
void prefer_large_pages(const void* data, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

Status write_failure(int err) { return fail(fmt::format("queue write: {}", os_error_text(err))); }

// Writes all of `bytes` at `offset`; 0 or the errno.
int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The value of each lowercase hex digit; 0xFF for every other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();

// 64 lowercase hex digits as their 32 bytes; false for any other id.
bool pack_id(std::string_view id, std::array<std::uint8_t, 32>& key) {
  if (id.size() != 64) return false;
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(id[2 * i])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(id[2 * i + 1])];
    bad |= (hi | lo) & 0xF0;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bad == 0;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t hash_key(const std::array<std::uint8_t, 32>& key) {
  std::uint64_t w[4];
  std::memcpy(w, key.data(), sizeof w);
  return mix(w[0] ^ mix(w[1] ^ mix(w[2] ^ mix(w[3]))));
}

std::uint64_t hash_text(std::string_view id) { return mix(std::hash<std::string_view>{}(id) ^ 0x5bd1e995); }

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

std::string queue_record_line(const QueueRecord& record) {
  std::string line;
  line.reserve(record.id.size() + record.kind.size() + 64);
  line += "{\"id\":";
  append_json_string(line, record.id);
  line += ",\"kind\":";
  append_json_string(line, record.kind);
  line += ",\"payload\":";
  line += dump_compact(record.payload);
  line += '}';
  return line;
}

std::optional<QueueRecord> parse_queue_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto parsed = parse_json(line, {.max_depth = kQueueLineJsonDepth, .unique_top_keys = true});
  if (!parsed) return std::nullopt;
  Json& value = *parsed;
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

// ---- construction ----

OutboundQueue::OutboundQueue(fs::path path) : path_(std::move(path)) {}
OutboundQueue::~OutboundQueue() = default;

OutboundQueue::OutboundQueue(OutboundQueue&& other) noexcept { *this = std::move(other); }

OutboundQueue& OutboundQueue::operator=(OutboundQueue&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    entries_ = std::move(other.entries_);
    spilled_ = std::move(other.spilled_);
    free_spills_ = std::move(other.free_spills_);
    table_ = std::move(other.table_);
    table_bits_ = std::exchange(other.table_bits_, 0);
    unwritten_ = std::move(other.unwritten_);
    head_ = std::exchange(other.head_, kNone);
    tail_ = std::exchange(other.tail_, kNone);
    free_ = std::exchange(other.free_, kNone);
    count_ = std::exchange(other.count_, 0);
    published_length_.store(other.published_length_.load());
    file_bytes_ = other.file_bytes_;
    live_bytes_ = other.live_bytes_;
    needs_rewrite_ = other.needs_rewrite_;
    file_unreadable_ = other.file_unreadable_;
    file_ = std::move(other.file_);
    file_writable_ = other.file_writable_;
    file_dev_ = other.file_dev_;
    file_ino_ = other.file_ino_;
    followed_ = other.followed_;
  }
  return *this;
}

// ---- the index ----

namespace {

constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
constexpr unsigned kMinTableBits = 10;

std::uint64_t slot_of(std::uint64_t hash, std::uint32_t index) { return (hash >> 32) << 32 | index; }
std::uint32_t index_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
bool same_tag(std::uint64_t slot, std::uint64_t hash) { return (slot >> 32) == (hash >> 32); }

}  // namespace

std::string OutboundQueue::id_of(const Entry& e) const {
  if (e.spill != kNone) return spilled_[e.spill];
  return hex_encode(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()));
}

// The home slot of a slot's hash: its top bits, which the slot keeps.
std::uint64_t OutboundQueue::home_of(std::uint64_t slot) const { return slot >> (64 - table_bits_); }

std::uint32_t OutboundQueue::find(std::string_view id) const {
  if (table_.empty()) return kNone;
  std::array<std::uint8_t, 32> key;
  const bool packed = pack_id(id, key);
  const std::uint64_t hash = packed ? hash_key(key) : hash_text(id);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
    const std::uint64_t slot = table_[i];
    if (slot == kEmptySlot) return kNone;
    if (!same_tag(slot, hash)) continue;
    const Entry& e = entries_[index_in(slot)];
    if (packed ? (e.spill == kNone && e.key == key) : (e.spill != kNone && spilled_[e.spill] == id))
      return index_in(slot);
  }
}

bool OutboundQueue::contains(std::string_view id) const { return find(id) != kNone; }

void OutboundQueue::table_reserve(std::size_t records) {
  unsigned bits = kMinTableBits;
  while ((std::size_t{3} << bits) / 4 < records) ++bits;
  if (bits <= table_bits_) return;
  // The slots keep the top bits of their hash, so the new table is filled from the old one alone;
  // taken in order, the slots land in ascending places of the new table.
  std::vector<std::uint64_t> old;
  old.swap(table_);
  table_.reserve(std::size_t{1} << bits);
  prefer_large_pages(table_.data(), (std::size_t{1} << bits) * sizeof(std::uint64_t));
  table_.assign(std::size_t{1} << bits, kEmptySlot);
  table_bits_ = bits;
  const std::size_t mask = table_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == kEmptySlot) continue;
    std::size_t i = home_of(slot);
    while (table_[i] != kEmptySlot) i = (i + 1) & mask;
    table_[i] = slot;
  }
}

void OutboundQueue::table_erase(std::uint32_t index, std::uint64_t hash) {
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = home_of(hash);
  while (index_in(table_[hole]) != index) hole = (hole + 1) & mask;
  // Backward shift: later members of the probe run move into the hole unless that would put them
  // before their own home slot.
  for (std::size_t j = (hole + 1) & mask; table_[j] != kEmptySlot; j = (j + 1) & mask) {
    const std::size_t home = home_of(table_[j]);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = kEmptySlot;
}

OutboundQueue::IdHash OutboundQueue::hash_id(std::string_view id) {
  IdHash h;
  h.packed = pack_id(id, h.key);
  h.hash = h.packed ? hash_key(h.key) : hash_text(id);
  return h;
}

void OutboundQueue::prefetch_home(std::uint64_t hash) const {
  if (!table_.empty()) __builtin_prefetch(table_.data() + home_of(hash), 1);
}

std::uint32_t OutboundQueue::add_unique(std::string_view id, std::uint64_t offset, std::uint32_t length) {
  return add_unique(id, hash_id(id), offset, length);
}

std::uint32_t OutboundQueue::add_unique(std::string_view id, const IdHash& h, std::uint64_t offset,
                                        std::uint32_t length) {
  // Grown ahead, so the slot found below stays the one the new entry goes to.
  if ((count_ + 1) * 4 > table_.size() * 3) table_reserve(table_.size() * 3 / 2);  // twice the slots
  const std::size_t mask = table_.size() - 1;
  std::size_t i = home_of(h.hash);
  for (; table_[i] != kEmptySlot; i = (i + 1) & mask) {
    const std::uint64_t slot = table_[i];
    if (!same_tag(slot, h.hash)) continue;
    const Entry& e = entries_[index_in(slot)];
    if (h.packed ? (e.spill == kNone && e.key == h.key) : (e.spill != kNone && spilled_[e.spill] == id))
      return kNone;
  }
  const std::uint32_t index = link_entry(id, h.packed ? &h.key : nullptr, offset, length);
  table_[i] = slot_of(h.hash, index);
  return index;
}

std::uint32_t OutboundQueue::link_entry(std::string_view id, const std::array<std::uint8_t, 32>* key,
                                        std::uint64_t offset, std::uint32_t length) {
  std::uint32_t index = free_;
  if (index != kNone) {
    free_ = entries_[index].next;
  } else {
    index = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[index];
  e = Entry{};
  if (key != nullptr) {
    e.key = *key;
  } else if (free_spills_.empty()) {
    e.spill = static_cast<std::uint32_t>(spilled_.size());
    spilled_.emplace_back(id);
  } else {
    e.spill = free_spills_.back();
    free_spills_.pop_back();
    spilled_[e.spill] = std::string(id);
  }
  e.offset = offset;
  e.length = length;
  e.prev = tail_;
  if (tail_ != kNone) {
    entries_[tail_].next = index;
  } else {
    head_ = index;
  }
  tail_ = index;
  ++count_;
  return index;
}

void OutboundQueue::drop_entry(std::uint32_t index) {
  Entry& e = entries_[index];
  table_erase(index, e.spill != kNone ? hash_text(spilled_[e.spill]) : hash_key(e.key));
  if (e.prev != kNone) {
    entries_[e.prev].next = e.next;
  } else {
    head_ = e.next;
  }
  if (e.next != kNone) {
    entries_[e.next].prev = e.prev;
  } else {
    tail_ = e.prev;
  }
  if (e.spill != kNone) {
    std::string().swap(spilled_[e.spill]);
    free_spills_.push_back(e.spill);
  }
  if (e.offset == kUnwritten) unwritten_.erase(index);
  e.next = free_;
  free_ = index;
  if (--count_ == 0) clear_index();
}

void OutboundQueue::clear_index() {
  entries_.release();
  std::vector<std::string>().swap(spilled_);
  std::vector<std::uint32_t>().swap(free_spills_);
  std::vector<std::uint64_t>().swap(table_);
  table_bits_ = 0;
  unwritten_.clear();
  head_ = tail_ = free_ = kNone;
  count_ = 0;
}

void OutboundQueue::publish() { published_length_.store(count_, std::memory_order_release); }

// ---- the file held ----

void OutboundQueue::hold_file(UniqueFd file) {
  struct stat info {};
  if (file.valid() && ::fstat(file.get(), &info) == 0) {
    file_dev_ = info.st_dev;
    file_ino_ = info.st_ino;
    const int flags = ::fcntl(file.get(), F_GETFL);
    file_writable_ = flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
    file_ = std::move(file);
  } else {
    file_.reset();
    file_writable_ = false;
  }
}

bool OutboundQueue::path_names_held_file() const {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) return !file_.valid() && (errno == ENOENT || errno == ENOTDIR);
  return file_.valid() && S_ISREG(info.st_mode) && info.st_dev == file_dev_ && info.st_ino == file_ino_;
}

void OutboundQueue::follow_outside_change() {
  if (file_unreadable_ || path_names_held_file()) return;
  // What the path names now; a change already followed (and not yet written over) is not taken twice.
  struct stat info {};
  const bool present = ::lstat(path_.c_str(), &info) == 0;
  const std::array<std::uint64_t, 3> seen = {present ? 1u : 0u, present ? info.st_dev : 0,
                                             present ? info.st_ino : 0};
  if (needs_rewrite_ && followed_ == seen) return;
  followed_ = seen;
  // Memory and the held file keep every pending record; a file now at the path gives its own after
  // them (ids already pending keep their copy). The next write is a whole rewrite.
  OutboundQueue found(path_);
  LoadReport report;
  std::vector<QueueLine> theirs;
  bool read = false;
  if (present) {
    read = found.scan_file(report).has_value();
    if (read) theirs = found.peek_lines(found.count_);
  }
  const bool had_file = file_.valid();
  std::size_t added = 0;
  for (QueueLine& line : theirs) {
    const std::uint32_t index = add_unique(line.id, kUnwritten, static_cast<std::uint32_t>(line.line.size()));
    if (index == kNone) continue;
    unwritten_.emplace(index, std::move(line.line));
    ++added;
  }
  needs_rewrite_ = true;
  publish();
  if (had_file) {
    applog::write_log_line(
        applog::kError,
        fmt::format(
            "queue: {} no longer names the queue's file; its {} pending record(s) are written again{}",
            path_text(path_), count_ - added,
            read ? fmt::format(", followed by {} record(s) of the file found there", added) : ""));
  } else if (read && added > 0) {
    applog::write_log_line(applog::kInfo,
                           fmt::format("queue: {} record(s) of {}, which appeared meanwhile, are kept", added,
                                       path_text(path_)));
  }
}

// ---- reading back ----

Status OutboundQueue::read_lines(std::vector<std::uint32_t> order, std::vector<std::string>& out) const {
  out.clear();
  out.reserve(order.size());
  UniqueFd opened;
  std::optional<FileWindow> window;
  for (const std::uint32_t index : order) {
    const Entry& e = entries_[index];
    if (e.offset == kUnwritten) {
      out.push_back(unwritten_.at(index));
      continue;
    }
    if (!window) {
      int fd = file_.get();
      if (!file_.valid()) {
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

std::vector<QueueLine> OutboundQueue::peek_lines(std::size_t limit) const {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = head_; i != kNone && order.size() < limit; i = entries_[i].next) order.push_back(i);
  std::vector<std::string> lines;
  // Lines come from the file this queue holds, so those read before a failure are its records; the
  // rest of the batch is not sent now, stays, and the next push tries again.
  if (const Status read = read_lines(order, lines); !read)
    applog::write_log_line(applog::kError, read.error());
  std::vector<QueueLine> out;
  out.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k)
    out.push_back(QueueLine{id_of(entries_[order[k]]), std::move(lines[k])});
  return out;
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
  PushOutcome out;
  out.accepted.assign(batch.size(), false);
  follow_outside_change();
  std::vector<std::uint32_t> fresh;
  fresh.reserve(batch.size());
  // The lines of pending ids are taken out of the buffer, which then holds exactly the new lines.
  std::string& bytes = batch.bytes_;
  std::size_t kept = 0;
  // The home slots of the next ids are fetched while the current one is placed: a large table is
  // mostly out of the cache, and waiting for one slot at a time is most of an insert's cost.
  constexpr std::size_t kAhead = 16;
  std::array<IdHash, kAhead> ahead;
  const std::size_t n = batch.spans_.size();
  for (std::size_t i = 0; i < std::min(n, kAhead); ++i) {
    ahead[i] = hash_id(batch.id(i));
    prefetch_home(ahead[i].hash);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const QueueLineBatch::Span& span = batch.spans_[i];
    const IdHash h = ahead[i % kAhead];
    if (i + kAhead < n) {
      ahead[i % kAhead] = hash_id(batch.id(i + kAhead));
      prefetch_home(ahead[i % kAhead].hash);
    }
    const std::uint32_t index = add_unique(batch.id(i), h, kUnwritten, span.line_length);
    if (index == kNone) continue;
    if (kept != span.line_at)
      std::memmove(bytes.data() + kept, bytes.data() + span.line_at, span.line_length + 1);
    kept += span.line_length + 1;
    fresh.push_back(index);
    out.accepted[i] = true;
  }
  bytes.resize(kept);
  // Lines that have not reached the file are kept in memory until they do.
  bool held = false;
  auto hold = [&] {
    if (held) return;
    held = true;
    std::size_t pos = 0;
    for (const std::uint32_t index : fresh) {
      const std::uint32_t length = entries_[index].length;
      unwritten_.emplace(index, bytes.substr(pos, length));
      pos += length + 1;
    }
  };
  if (file_unreadable_) {
    // The file is left alone until it reads again (retry_unreadable_file).
    hold();
  } else if (!fresh.empty() || must_rewrite()) {
    Status written = Status{};
    bool done = false;
    if (must_rewrite()) {
      // The file must catch up first; the rewrite carries the new records too.
      hold();
      written = rewrite();  // flushed before its rename, so durable too
      done = written.has_value();
    }
    if (!done && !fresh.empty() && path_names_held_file()) {
      // Appending still keeps the new records safe when the rewrite cannot be done.
      std::uint64_t at = 0;
      if (const Status appended = append_lines(bytes, durable, at); appended) {
        for (const std::uint32_t index : fresh) {
          Entry& e = entries_[index];
          if (held) unwritten_.erase(index);
          e.offset = at;
          at += e.length + 1;
          live_bytes_ += e.length + 1;
        }
      } else {
        hold();
        written = appended;
      }
    } else if (!done) {
      hold();
    }
    if (!written)
      applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), written.error()));
  }
  batch.clear();
  publish();
  out.written = unwritten_.empty();
  return out;
}

Status OutboundQueue::append_lines(std::string_view bytes, bool durable, std::uint64_t& start) {
  bool created = false;
  if (!file_.valid()) {
    // No file yet: this queue creates its own, never taking over one that appeared meanwhile.
    if (Status st = ensure_parent(path_); !st) return st;
    UniqueFd file;
    if (const int err = open_regular_file(path_, FinalLink::refuse, file, O_RDWR | O_CREAT | O_EXCL, 0644);
        err != 0) {
      return write_failure(err);
    }
    hold_file(std::move(file));
    file_bytes_ = live_bytes_ = 0;
    created = true;
  }
  if (!file_writable_) {
    // Opened for reading only (the file could not be opened for writing at load): try again, the
    // same file only.
    UniqueFd file;
    if (const int err = open_regular_file(path_, FinalLink::refuse, file, O_RDWR); err != 0)
      return write_failure(err);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return write_failure(errno);
    if (info.st_dev != file_dev_ || info.st_ino != file_ino_) return write_failure(ESTALE);
    hold_file(std::move(file));
  }
  const int fd = file_.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return write_failure(errno);
  const off_t size_before = info.st_size;
  std::string_view prefix;
  if (size_before > 0) {
    // A line torn by a crash or a full disk must not swallow the first new record.
    char last = '\n';
    if (::pread(fd, &last, 1, size_before - 1) == 1 && last != '\n') prefix = "\n";
  }
  int err = prefix.empty() ? 0 : pwrite_all(fd, prefix, static_cast<std::uint64_t>(size_before));
  if (err == 0) err = pwrite_all(fd, bytes, static_cast<std::uint64_t>(size_before) + prefix.size());
  if (err == 0 && durable && ::fdatasync(fd) != 0) err = errno;
  if (err != 0) {
    // Cut back what was written in part, so the file never keeps half a record.
    if (::ftruncate(fd, size_before) != 0) needs_rewrite_ = true;
    return write_failure(err);
  }
  if (created && durable) sync_folder(path_.parent_path());
  start = static_cast<std::uint64_t>(size_before) + prefix.size();
  file_bytes_ = start + bytes.size();
  return {};
}

bool OutboundQueue::sync() const {
  // Records in a file the path no longer names are not safe, however well flushed.
  return file_.valid() && path_names_held_file() && ::fdatasync(file_.get()) == 0;
}

// ---- removing ----

Status OutboundQueue::blank_lines(std::vector<std::pair<std::uint64_t, std::uint32_t>> spans) {
  std::sort(spans.begin(), spans.end());
  // Only ever the file this queue holds, whatever the path names now.
  if (!file_.valid()) return write_failure(ENOENT);
  if (!file_writable_) return write_failure(EBADF);
  const int fd = file_.get();
  // Adjacent lines are blanked with one write; each keeps its line feed, so the file keeps its lines.
  std::string run;
  std::uint64_t run_start = 0;
  auto flush = [&]() -> int {
    if (run.empty()) return 0;
    const int err = pwrite_all(fd, run, run_start);
    run.clear();
    return err;
  };
  for (const auto& [offset, length] : spans) {
    if (!run.empty() && offset != run_start + run.size()) {
      if (const int err = flush(); err != 0) return write_failure(err);
    }
    if (run.empty()) run_start = offset;
    run.append(length, ' ');
    run += '\n';
  }
  // No flush to the device: a blank lost to a power cut only sends its record once more, which the
  // server counts as a duplicate, while a flush per batch writes whole cached folios of the file
  // again and again (several times the bytes blanked on large-folio file systems).
  if (const int err = flush(); err != 0) return write_failure(err);
  return {};
}

void OutboundQueue::remove_ids(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  follow_outside_change();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> spans;
  bool removed = false;
  for (const std::string& id : ids) {
    const std::uint32_t index = find(id);
    if (index == kNone) continue;
    const Entry& e = entries_[index];
    if (e.offset != kUnwritten) {
      spans.emplace_back(e.offset, e.length);
      live_bytes_ -= std::min<std::uint64_t>(live_bytes_, e.length + 1);
    }
    drop_entry(index);
    removed = true;
  }
  publish();
  if (file_unreadable_ || (!removed && !must_rewrite())) return;
  const std::uint64_t dead = file_bytes_ > live_bytes_ ? file_bytes_ - live_bytes_ : 0;
  Status st = Status{};
  if (must_rewrite() || (dead > 0 && dead * 2 >= file_bytes_)) {
    st = rewrite();
    // The removal still reaches the held file when it cannot be rewritten (a full disk).
    if (!st && !spans.empty()) (void)blank_lines(std::move(spans));
  } else if (!spans.empty()) {
    st = blank_lines(std::move(spans));
  }
  if (!st) applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
}

// ---- rewriting ----

Status OutboundQueue::persist() {
  follow_outside_change();
  return rewrite();
}

Status OutboundQueue::rewrite() {
  if (file_unreadable_) return fail("queue write: the file could not be read and is left as it is");
  if (Status st = ensure_parent(path_); !st) {
    needs_rewrite_ = true;
    return st;
  }
  std::vector<std::uint64_t> offsets;
  offsets.reserve(count_);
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
    for (std::uint32_t i = head_; i != kNone; i = entries_[i].next) {
      const Entry& e = entries_[i];
      offsets.push_back(total);
      if (e.offset == kUnwritten) {
        out += unwritten_.at(i);
      } else {
        // Written lines are read from the held file, which keeps them even once the path no
        // longer names it.
        if (!file_.valid()) return EIO;
        if (!window) window.emplace(file_.get(), kRewriteWindow);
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
  if (Status st =
          write_file_atomic_with(path_, path_.parent_path() / kQueueTempFileName, write, 0644, "queue ");
      !st) {
    needs_rewrite_ = true;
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
    needs_rewrite_ = true;
    return {};
  }
  hold_file(std::move(file));
  std::size_t k = 0;
  for (std::uint32_t i = head_; i != kNone; i = entries_[i].next) entries_[i].offset = offsets[k++];
  unwritten_.clear();
  file_bytes_ = live_bytes_ = total;
  needs_rewrite_ = false;
  followed_ = {};
  return {};
}

// The unreadable lines of this load, with their line numbers and the time, in place of those of
// an earlier load: what is kept stays within kQueueBrokenCap whatever the queue's size and however
// often it happens, and is no more readable than the queue file.
Status OutboundQueue::keep_unreadable_lines(const LoadReport& report) {
  const fs::path folder = path_.parent_path();
  mode_t mode = 0600;
  struct stat info {};
  if (file_.valid() && ::fstat(file_.get(), &info) == 0) mode = info.st_mode & 0644;
  const std::string header = fmt::format("{} unreadable line(s) of {} at {}:\n", report.unreadable,
                                         path_text(path_), instant_text(SystemClock{}.now()).str());
  const Status st = write_file_atomic_with(
      folder / kQueueBrokenFileName, folder / "queue.broken.tmp",
      [&](int fd) {
        const int err = write_all(fd, header);
        return err != 0 ? err : write_all(fd, report.unreadable_text);
      },
      mode, "queue ");
  return st;
}

// ---- loading ----

namespace {

// Whether a line that is not a record is what only a crash leaves: the writer never puts a space
// at either end of a line, so spaces there are a blanking cut short (of a record already sent).
bool torn_blank(std::string_view line) { return line.front() == ' ' || line.back() == ' '; }

}  // namespace

// Reads the file into this (empty) queue. Fails only when the file exists but cannot be read.
Status OutboundQueue::scan_file(LoadReport& report) {
  report = LoadReport{};
  // Only a regular file is read: a planted link is not followed, and a FIFO or a device never
  // holds the caller; either counts as a file that cannot be read.
  UniqueFd file;
  int err = open_regular_file(path_, FinalLink::refuse, file, O_RDWR);
  if (err == EACCES || err == EROFS || err == EPERM || err == ETXTBSY)
    err = open_regular_file(path_, FinalLink::refuse, file);
  if (err != 0) {
    if (err == ENOENT || err == ENOTDIR) return {};
    return fail(os_error_text(err));
  }
  struct stat info {};
  const std::uint64_t file_size = ::fstat(file.get(), &info) == 0 ? info.st_size : 0;
  bool sized = false;
  std::uint64_t line_number = 0;

  auto unreadable = [&](std::string_view line) {
    ++report.unreadable;
    if (report.unreadable_text.size() >= kQueueBrokenCap) return;
    std::string entry = fmt::format("line {}: ", line_number);
    const std::size_t room =
        kQueueBrokenCap - std::min(kQueueBrokenCap, report.unreadable_text.size() + entry.size() + 1);
    if (line.size() > room) {
      entry.append(line.substr(0, room));
      entry += fmt::format(" … ({} more bytes)", line.size() - room);
    } else {
      entry.append(line);
    }
    entry += '\n';
    report.unreadable_text += entry;
  };
  // Adds the record of a line; false when the line is not one.
  auto take_record = [&](std::uint64_t offset, std::string_view line) {
    if (line.size() >= kNone) return false;
    const auto length = static_cast<std::uint32_t>(line.size());
    if (const auto id = written_line_plain_id(line)) {
      if (add_unique(*id, offset, length) == kNone) {
        report.clean = false;  // the first line of an id wins
      } else {
        live_bytes_ += length + 1;
      }
      return true;
    }
    auto record = parse_queue_line(line);
    if (!record) return false;
    std::string canonical = queue_record_line(*record);
    const bool same = canonical == line;
    const std::uint32_t index =
        add_unique(record->id, same ? offset : kUnwritten, static_cast<std::uint32_t>(canonical.size()));
    if (index == kNone || !same) report.clean = false;
    if (index == kNone) return true;
    if (same) {
      live_bytes_ += length + 1;
    } else {
      unwritten_.emplace(index, std::move(canonical));
    }
    return true;
  };
  auto take_line = [&](std::uint64_t offset, std::string_view line, bool has_lf) {
    ++line_number;
    if (!has_lf) report.clean = false;
    if (has_lf && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      report.clean = false;
    }
    if (trim_view(line).empty()) return;  // blank, or blanked by a removal
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
      // Appended data that never reached the disk reads back as NUL bytes, over records and their
      // line feeds alike: a record whole on either side of a run is kept, the rest is counted in
      // records once the mean line length is known.
      report.clean = false;
      std::uint64_t lost = 1;  // the line feed
      std::size_t at = 0;
      while (at < line.size()) {
        std::size_t end = at;
        while (end < line.size() && line[end] != '\0') ++end;
        const std::string_view piece = line.substr(at, end - at);
        if (!piece.empty() && !trim_view(piece).empty() && !take_record(offset + at, piece))
          lost += piece.size();
        at = end;
        while (at < line.size() && line[at] == '\0') {
          ++at;
          ++lost;
        }
      }
      report.nul_bytes += lost;
      ++report.nul_lines;
      return;
    }
    if (take_record(offset, line)) return;
    report.clean = false;
    if (!has_lf || torn_blank(line)) {
      // An append cut short (the last line, without its line feed), or a blanking cut short.
      ++report.torn_records;
      return;
    }
    unreadable(line);
  };

  std::string buf(kLoadChunk, '\0');
  std::size_t have = 0;
  std::uint64_t base = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    have += static_cast<std::size_t>(n);
    if (!sized && count_ > 0) {
      // Room for as many records as the first part of the file promises, so the index is not
      // copied while it grows.
      sized = true;
      const std::uint64_t expected = file_size / std::max<std::uint64_t>(1, base / count_) + 16;
      entries_.reserve(expected);
      table_reserve(expected);
    }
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
      base += have;
      break;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    base += pos;
    have -= pos;
    if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
  }
  file_bytes_ = base;
  hold_file(std::move(file));
  if (report.nul_lines > 0) {
    // The records a NUL run took, by the mean length of the lines that read.
    const std::uint64_t mean =
        count_ > 0 && live_bytes_ > 0 ? std::max<std::uint64_t>(1, live_bytes_ / count_) : 0;
    report.torn_records +=
        mean == 0 ? report.nul_lines
                  : std::max<std::uint64_t>(report.nul_lines, (report.nul_bytes + mean / 2) / mean);
  }
  return {};
}

// What a load does once the file has been read: the log lines, the unreadable lines kept, the repair.
void OutboundQueue::finish_load(const LoadReport& report) {
  publish();
  if (report.torn_records > 0) {
    applog::write_log_line(
        applog::kInfo, fmt::format("queue load: dropped {} record(s) of {} cut short by an interrupted write",
                                   report.torn_records, path_text(path_)));
  }
  if (report.unreadable > 0) {
    // Kept for diagnosis only: when it cannot be written (a full disk), the queue goes on as well.
    const Status kept = keep_unreadable_lines(report);
    if (kept) {
      applog::write_log_line(
          applog::kError, fmt::format("queue load: skipped {} unreadable line(s) of {}; they are kept in {}",
                                      report.unreadable, path_text(path_), kQueueBrokenFileName));
    } else {
      applog::write_log_line(
          applog::kError,
          fmt::format("queue load: skipped {} unreadable line(s) of {}; they could not be kept ({})",
                      report.unreadable, path_text(path_), kept.error()));
    }
  }
  if (!report.clean) {
    needs_rewrite_ = true;
    if (Status st = rewrite(); !st)
      applog::write_log_line(applog::kError, fmt::format(fmt::runtime(kQueuePersistLog), st.error()));
  }
}

OutboundQueue OutboundQueue::load(const fs::path& path) {
  OutboundQueue q(path);
  LoadReport report;
  if (Status st = q.scan_file(report); !st) {
    // Present but unreadable: its bytes are left alone (never renamed, rewritten or appended to)
    // and it is read again at every read cycle; records queued meanwhile wait in memory.
    applog::write_log_line(applog::kError, fmt::format("queue load: {}: {}", path_text(path), st.error()));
    OutboundQueue empty(path);
    empty.file_unreadable_ = true;
    return empty;
  }
  q.finish_load(report);
  return q;
}

void OutboundQueue::retry_unreadable_file() {
  if (!file_unreadable_) return;
  OutboundQueue fresh(path_);
  LoadReport report;
  if (!fresh.scan_file(report)) return;
  // The records queued while the file could not be read follow the file's own.
  std::vector<QueueLine> held = peek_lines(count_);
  fresh.finish_load(report);
  *this = std::move(fresh);
  applog::write_log_line(
      applog::kInfo, fmt::format("queue load: {} reads again; {} record(s) queued meanwhile follow its {}",
                                 path_text(path_), held.size(), count_));
  push_lines(std::move(held));
}

}  // namespace mirvek::agent
