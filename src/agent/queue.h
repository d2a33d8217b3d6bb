#pragma once
// The outbound queue: records waiting for the server, oldest first, kept in memory and in queue.jsonl
// (one compact JSON object per line). New records are appended to the file; removals and repairs
// rewrite it whole through queue.jsonl.tmp. Used only under the queue part's lock (see state.h).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace mirvek::agent {

inline constexpr std::string_view kQueueFileName = "queue.jsonl";
inline constexpr std::string_view kQueueTempFileName = "queue.jsonl.tmp";
inline constexpr std::string_view kQueueBrokenFileName = "queue.broken.jsonl";
inline constexpr std::string_view kQueuePersistLog = "queue persist: {}";

inline constexpr std::string_view kKindEvent = "event";
inline constexpr std::string_view kKindSnapshot = "snapshot";

struct QueueRecord {
  std::string id;
  std::string kind;
  Json payload;  // null when the record could not be converted
  bool operator==(const QueueRecord&) const = default;
};

// The record's line in the file, without its line feed: keys id, kind, payload; payload keys sorted.
std::string queue_record_line(const QueueRecord& record);
// Reads one line (object with the three keys in any order, extra keys ignored, or the array
// [id, kind, payload]); nothing when the line cannot be read.
std::optional<QueueRecord> parse_queue_line(std::string_view line);

class OutboundQueue {
 public:
  // An empty queue kept in `path`; nothing is read or written.
  explicit OutboundQueue(std::filesystem::path path = {});
  OutboundQueue(OutboundQueue&& other) noexcept;
  OutboundQueue& operator=(OutboundQueue&& other) noexcept;
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::size_t length() const { return entries_.size(); }
  // The length as last published; safe to read from any thread without the queue lock.
  std::size_t published_length() const { return published_length_.load(std::memory_order_acquire); }
  bool contains(std::string_view id) const;

  struct PushOutcome {
    std::vector<bool> accepted;  // per record: false when its id was already pending
    bool written = true;         // every accepted record is in the file
  };
  // Adds every record whose id is not pending (nor earlier in the same list), in order, with one
  // write to the file. A failed write keeps the records in memory and logs "queue persist: {}".
  // With `durable` the appended lines are also flushed to the storage device before returning, for
  // a caller that is about to record elsewhere that these records are safe.
  PushOutcome push_many(std::vector<QueueRecord> records, bool durable = false);
  // One record; false when its id is pending.
  bool push(QueueRecord record);

  // Copies of the first min(limit, length) records, oldest first.
  std::vector<QueueRecord> peek_batch(std::size_t limit) const;

  // Removes the records with these ids (unknown ids are ignored) and rewrites the file; an empty list
  // does nothing. A failed rewrite is logged and the removal stands in memory.
  void remove_ids(const std::vector<std::string>& ids);

  // Rewrites queue.jsonl whole from memory. "queue dir: {}", "queue write: {}", "queue replace: {}".
  Status persist();

  // Reads `path`: unreadable lines are skipped (the original file is then copied to
  // queue.broken.jsonl and one ERROR line is logged), the first line of an id wins, and a file that
  // was not in its clean form is rewritten at once. Never fails.
  static OutboundQueue load(const std::filesystem::path& path);

 private:
  struct Entry {
    std::string id;
    std::string line;  // with its line feed
  };

  Status append_lines(std::string_view bytes, bool durable);
  Status keep_broken_copy();
  void publish();

  std::filesystem::path path_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> ids_;
  std::atomic<std::size_t> published_length_{0};
  bool needs_rewrite_ = false;    // the file holds more than memory (removed or unreadable lines)
  bool missing_in_file_ = false;  // some record in memory has not reached the file yet
  std::optional<std::string> broken_original_;  // still to be copied aside before a rewrite
  bool broken_rename_pending_ = false;          // an unreadable file still to be set aside
};

// The names the rest of the agent uses.
OutboundQueue queue_load();  // queue.jsonl in the data folder
inline OutboundQueue queue_load(const std::filesystem::path& path) { return OutboundQueue::load(path); }
inline bool queue_push(OutboundQueue& q, QueueRecord r) { return q.push(std::move(r)); }
inline std::vector<QueueRecord> queue_peek_batch(const OutboundQueue& q, std::size_t limit) {
  return q.peek_batch(limit);
}
inline void queue_remove_ids(OutboundQueue& q, const std::vector<std::string>& ids) { q.remove_ids(ids); }
inline Status queue_persist(OutboundQueue& q) { return q.persist(); }

}  // namespace mirvek::agent
