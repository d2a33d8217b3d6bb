#pragma once
// Words the queue coins:
//   held: a record's line kept in memory after a failed write until it reaches the file (write_held).
//   the file held: the queue.jsonl this queue last read or wrote, kept open; only it is written to.
//   set aside: a record the server kept refusing alone, moved to queue.too-large.jsonl, from which
//     the push offers it again now and then (queue_too_large.h).
//
// The outbound queue: records waiting for the server, oldest first, in queue.jsonl (one compact JSON
// object per line). It adds records whose ids are not pending, hands back the oldest for a push,
// removes the ones sent, and remembers the ids the server accepted (sent_ids.h). Requires one
// caller at a time: its owner keeps it under one lock (the agent's queue part). A failed write
// loses nothing: new records stay held, a removal stands in memory, and the failure is logged.
//
// Memory holds an index of the pending records (id, where its line is in the file, its length),
// not the lines: a batch is read back from the file, which stays open. New records are appended;
// removed lines are overwritten in place with spaces, and the file is rewritten whole through
// queue.jsonl.tmp only when the dead bytes reach half of it, keeping the file's mode. Only the file
// held is ever written to: when the path names another file, or none, the pending records are
// written back whole; when that file was changed in place, it is read again as it now is.
//
// The queue owns its index (queue_index.h: the ids pending, in order, and where each line is) and
// its file (queue.cpp: reading lines back, appending, blanking, rewriting, following changes made
// from outside). A file is read into an index by queue_load.h, which knows nothing of the queue.
// The line format is queue_line.h's. The file and its index are one state, taken again whole when
// the file is read again; what the queue knows beyond its file (the ids the server accepted, the
// counts of records appended and made durable) outlives every such state.
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/result.h"
#include "queue/queue_index.h"
#include "queue/queue_line.h"
#include "queue/queue_load.h"
#include "queue/sent_ids.h"

namespace mirvek::agent {

inline constexpr std::string_view kQueueFileName = "queue.jsonl";
inline constexpr std::string_view kQueueTempFileName = "queue.jsonl.tmp";
inline constexpr std::string_view kQueuePersistLog = "queue persist: {}";

class OutboundQueue {
 public:
  // An empty queue kept in `path`; nothing is read or written.
  explicit OutboundQueue(std::filesystem::path path = {});
  OutboundQueue(OutboundQueue&&) noexcept = default;
  OutboundQueue& operator=(OutboundQueue&&) noexcept = default;
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;
  ~OutboundQueue();

  const std::filesystem::path& path() const { return path_; }
  std::size_t length() const { return file_.index.size(); }
  // The length as last published; safe to read from any thread without the queue lock.
  std::size_t published_length() const { return published_length_.load(); }
  bool contains(std::string_view id) const { return file_.index.contains(id); }

  struct PushOutcome {
    std::vector<bool> accepted;  // per record: false when its id was already pending
    bool written = true;         // every accepted record is in the file
    std::uint64_t appended = 0;  // appended() after the push
    std::string error;           // why a write of this call failed (also logged), else empty
  };
  // Adds every line whose id is not pending (nor earlier in the same list), in order, with one
  // write to the file. A failed write keeps the lines in memory and logs "queue persist: {}".
  // With `durable` the appended lines are also flushed to the storage device before returning, for
  // a caller that is about to record elsewhere that these records are safe.
  PushOutcome push_lines(std::vector<QueueLine> lines, bool durable = false);
  // The same for a batch, which is left empty (its buffers kept for the next one).
  PushOutcome push_lines(QueueLineBatch& batch, bool durable = false);
  // The same for records read from the log folder: an id the server has accepted lately (see
  // sent_ids) is refused too, so a file read whole again queues only its new records. The
  // Connector's records do not go this way: its own rules decide what is sent again.
  PushOutcome push_unsent_lines(QueueLineBatch& batch);
  // Adds nothing: writes the records still held in memory after a failed write, and tells whether
  // every record is now in the file (with the error when not).
  PushOutcome write_held();
  // Flushes the file to the storage device: lines appended without `durable` are then safe too.
  // False when the file cannot be opened or flushed.
  bool sync() const;

  // Records accepted so far, counted over the queue's life; and how many of them were known to be
  // in the file on the storage device at the last flush (or durable write). Several read cycles
  // push side by side: one that is about to record elsewhere that some records are safe takes
  // appended() right after they were pushed (or found pending) and relies on them only once
  // durable() has reached that count, whichever cycle made it so.
  std::uint64_t appended() const { return appended_; }
  std::uint64_t durable() const { return durable_; }
  enum class Durability { already, flushed, failed };
  // Makes every record accepted so far durable: records held in memory are written first, and the
  // file is flushed with its folder, unless nothing was appended since the last flush.
  Durability make_durable();

  // The first min(limit, length) records, oldest first, read back from the file held. A read that
  // fails is logged and ends the batch there: the records from that one on stay for the next push.
  // So does a line found holding another record than its own (the file was written over in place).
  std::vector<QueueLine> peek_lines(std::size_t limit) const;
  // peek_lines for a batch about to be sent: a line found holding another record is also noted, so
  // that the next change of the queue reads the file again as it now is.
  std::vector<QueueLine> peek_lines_noting_changes(std::size_t limit);

  // Removes the records with these ids (unknown ids are ignored): their lines are blanked in place,
  // or the file is rewritten when its dead bytes reach half of it. A failed write is logged and the
  // removal stands in memory.
  void remove_ids(const std::vector<std::string>& ids);
  // remove_ids for the records the server has accepted: their ids are remembered in the same call.
  void remove_accepted(const std::vector<std::string>& ids);
  const SentIds& sent_ids() const { return sent_; }

  // Takes in a change made to the queue's file from outside. When the file held no longer holds
  // what the queue wrote (cut short, or written over in place), it is taken as it now is: its
  // records, then those still only in memory; pending records whose lines are gone are counted in
  // one log line. When the path no longer names the file held, the records of a file found there
  // are added after the pending ones, and the file is due to be rewritten whole from what memory
  // and the held file keep. Nothing is written here. Every call that changes the queue does this
  // first; a push calls it before it peeks.
  void follow_outside_change();

  // Rewrites queue.jsonl whole from the pending records. "queue dir: {}", "queue write: {}",
  // "queue replace: {}".
  Status persist();

  // Reads `path`: the first line of an id wins, and a file that was not in its clean form (blank
  // lines apart) is rewritten at once. What only an interrupted write leaves (a line blanked in part,
  // a last line cut short, a run of NUL bytes) is dropped with one INFO line counting the records.
  // Any other unreadable line is skipped with one ERROR line, and the unreadable lines (numbered,
  // at most kQueueBrokenCap bytes) replace queue.broken.txt. A file that cannot be read at all is
  // left alone and tried again by retry_unreadable_file. Never fails.
  static OutboundQueue load(const std::filesystem::path& path);

  // When the file could not be read, tries again: once it reads, its records come first and the
  // ones queued meanwhile follow. Does nothing otherwise.
  void retry_unreadable_file();
  bool file_unreadable() const { return file_.unreadable; }

 private:
  static constexpr std::uint32_t kNone = QueueIndex::kNone;
  static constexpr std::uint64_t kUnwritten = QueueIndex::kUnwritten;

  // The length as last published, for readers on other threads; a move of the queue carries it.
  class PublishedLength {
   public:
    PublishedLength() = default;
    PublishedLength(PublishedLength&& other) noexcept : value_(other.load()) {}
    PublishedLength& operator=(PublishedLength&& other) noexcept {
      store(other.load());
      return *this;
    }
    std::size_t load() const { return value_.load(std::memory_order_acquire); }
    void store(std::size_t value) { value_.store(value, std::memory_order_release); }

   private:
    std::atomic<std::size_t> value_{0};
  };

  // The file held, as this queue read or wrote it, and the index of the records pending in it.
  struct FileState {
    QueueIndex index;       // the pending records, in order, and where each one's line is
    UniqueFd fd;            // the file read or written last, open for reading and writing
    bool writable = false;  // fd was opened for writing too
    dev_t dev = 0;          // the file's identity
    ino_t ino = 0;
    timespec mtime{};              // its time of change as this queue left it
    std::uint64_t bytes = 0;       // its length as this queue wrote or read it
    std::uint64_t live_bytes = 0;  // of it, the lines (with their line feeds) of pending records
    bool needs_rewrite = false;    // it holds what memory does not (removed or unreadable lines)
    bool unreadable = false;       // it could not be read: never written until it can
    bool differs = false;          // a line read back held another record

    // Holds `file` (nothing when it is not open or cannot be looked at), noting its identity.
    void hold(UniqueFd file);
  };

  // What the path named: nothing, or a file of this device and inode.
  struct PathSeen {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const PathSeen&) const = default;
  };

  // Reads the file at `path` into `into` (empty), which then holds it: nothing when no file is
  // there. Fails only when the file exists but cannot be read.
  static Status scan_file(const std::filesystem::path& path, FileState& into, QueueScan& scan);
  // The same from an open file, read from its start.
  static Status scan_open_file(const std::filesystem::path& path, UniqueFd file, FileState& into,
                               QueueScan& scan);
  // What a load does once the file has been read: the log lines, the unreadable lines kept, the repair.
  void finish_load(const QueueScan& scan);

  // push_lines once the queue has followed its file: adds the batch's new ids to `fresh` and puts
  // their lines into the file, or into memory when it cannot be written. The error of a failed write.
  // push_lines, refusing also the ids in `refused` when given.
  PushOutcome push_batch(QueueLineBatch& batch, bool durable, const SentIds* refused);
  Status add_batch(QueueLineBatch& batch, bool durable, const SentIds* refused, PushOutcome& out,
                   std::vector<std::uint32_t>& fresh);
  // The steps of add_batch. Adds the batch's ids that are neither pending nor in `refused`: marks
  // them in `accepted` and appends their entries to `fresh`, in the batch's order.
  void index_batch(const QueueLineBatch& batch, const SentIds* refused, std::vector<bool>& accepted,
                   std::vector<std::uint32_t>& fresh);
  // Takes the lines of the ids not accepted out of the batch's buffer, which then holds exactly the
  // new lines, each with its line feed.
  static void keep_accepted_lines(QueueLineBatch& batch, const std::vector<bool>& accepted);
  // Puts the new lines `bytes` of the entries `fresh` into the file (a rewrite when the file must
  // catch up, else an append), or into memory when they cannot be written. The error of a failed write.
  Status write_fresh(std::string_view bytes, bool durable, const std::vector<std::uint32_t>& fresh,
                     PushOutcome& out);
  // Keeps the lines of `fresh` in memory until they reach the file.
  void hold_lines(std::string_view bytes, const std::vector<std::uint32_t>& fresh);
  // Appends the lines of `fresh` to the file held and notes where each lies; `held`: they were
  // kept in memory, which lets them go once written.
  Status append_fresh(std::string_view bytes, bool durable, const std::vector<std::uint32_t>& fresh,
                      bool held);
  Status append_lines(std::string_view bytes, bool durable, std::uint64_t& start);
  Status blank_lines(std::vector<std::pair<std::uint64_t, std::uint32_t>> spans);
  Status read_lines(std::vector<std::uint32_t> order, std::vector<std::string>& out) const;
  // peek_lines, and whether it stopped at a line holding another record.
  struct Peeked {
    std::vector<QueueLine> lines;
    bool file_differs = false;
  };
  Peeked peek(std::size_t limit) const;
  // Whether `path` still names the file this queue holds (a regular file, the same device and
  // inode); with no file held, whether no file is there.
  bool path_names_held_file() const;
  // Whether the file held still holds what this queue wrote or read: its length and the time of
  // its last change as this queue left them, and no line read back found holding another record.
  bool held_file_as_written() const;
  // Notes the held file's time of change after a write of this queue.
  void note_held_file();
  // When the held file no longer holds what this queue wrote: takes it as it now is.
  void follow_in_place_change();
  // The permissions a rewrite of queue.jsonl gets: no wider than the file held or the file at the
  // path has; 0644 for a first file. The owner always keeps reading and writing.
  mode_t rewrite_mode() const;
  // persist without following the path first (the caller has).
  Status rewrite();
  bool must_rewrite() const { return file_.needs_rewrite || !file_.index.all_written(); }
  void publish() { published_length_.store(file_.index.size()); }

  std::filesystem::path path_;
  PublishedLength published_length_;

  // The queue's file and what it holds: replaced whole when the file is taken again as it now is
  // (changed in place from outside, or readable again), while what the queue knows beyond its file
  // (below) stays.
  FileState file_;

  // What the queue knows beyond its file: which records the server accepted, and the counts a
  // caller that records elsewhere that records are safe compares (see appended()).
  SentIds sent_;                // ids the server accepted lately
  std::uint64_t appended_ = 0;  // records accepted so far
  std::uint64_t durable_ = 0;   // of them, how many were in the file, flushed, at the last flush
  PathSeen followed_;           // what the path named when a change of it was last followed
};

}  // namespace mirvek::agent
