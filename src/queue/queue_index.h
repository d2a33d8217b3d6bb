#pragma once
// The outbound queue's index of pending records: their ids, their order (oldest first), and where
// each record's line is, in the queue's file (an offset and a length) or held in memory until it
// gets there. It holds no file and writes nothing; the queue (queue.h) owns one and keeps it beside
// its file. Requires one owner, no lock of its own: the queue uses it under its own lock. A step
// that runs out of memory throws std::bad_alloc and leaves the index as it was.
//
// Ids of 64 lowercase hex digits (every record the agent makes) are kept as their 32 bytes (see
// hex_id.h); any other id is kept whole beside them. The ids are found through the queue's id
// table (id_table.h) with 8-byte slots: each holds the top 32 bits of the hash over the entry's
// place, so a probe compares ids only on a match of those bits, and the table grows without
// reading the entries. Entries are never moved: a place stays the record's until it is dropped,
// and is then given to the next record added.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "queue/growing_array.h"
#include "queue/hex_id.h"
#include "queue/id_table.h"

namespace mirvek::agent {

class QueueIndex {
 public:
  // No entry (the end of the order, or an id not pending).
  static constexpr std::uint32_t kNone = 0xFFFF'FFFF;
  // The offset of an entry whose line is held in memory, not yet in the file.
  static constexpr std::uint64_t kUnwritten = ~std::uint64_t{0};

  // One pending record.
  struct Entry {
    PackedId key{};
    std::uint64_t offset = kUnwritten;  // of its line in the file; kUnwritten: the line is held
    std::uint32_t length = 0;           // of its line, without the line feed
    std::uint32_t spill = kNone;        // the place of its id kept whole, or kNone for a packed id
    std::uint32_t prev = kNone;         // the order; `next` also chains the free places
    std::uint32_t next = kNone;

    // Whether the id is 64 lowercase hex digits, kept as their bytes.
    bool packed() const { return spill == kNone; }
  };
  static_assert(sizeof(Entry) == 56);

  // An id's key (packed when it is 64 hex digits) and hash, worked out ahead of its insert.
  struct IdHash {
    PackedId key{};
    bool packed = false;
    std::uint64_t hash = 0;
  };

  // An empty index; nothing is allocated until the first record. A moved-from index is only
  // destroyed or assigned to.
  QueueIndex() = default;
  QueueIndex(QueueIndex&&) noexcept = default;
  QueueIndex& operator=(QueueIndex&&) noexcept = default;
  QueueIndex(const QueueIndex&) = delete;
  QueueIndex& operator=(const QueueIndex&) = delete;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The oldest entry (kNone when empty); each entry's `next` leads to the one after it.
  std::uint32_t head() const { return head_; }
  const Entry& operator[](std::uint32_t index) const { return entries_[index]; }
  std::string id_of(std::uint32_t index) const;

  // The entry of `id`, or kNone.
  std::uint32_t find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != kNone; }

  static IdHash hash_id(std::string_view id);
  // Asks for the table slot an insert of `hash` reads first, ahead of the insert.
  void prefetch_home(std::uint64_t hash) const { table_.prefetch_home(hash); }
  // Adds a record at the end unless its id is pending (then kNone); one probe of the table. An
  // entry added with kUnwritten gets its line with hold_line or its place in the file with
  // place_line.
  std::uint32_t add_unique(std::string_view id, std::uint64_t offset, std::uint32_t length);
  std::uint32_t add_unique(std::string_view id, const IdHash& hash, std::uint64_t offset,
                           std::uint32_t length);
  // Adds a record at the end with its line held in memory, unless its id is pending (then kNone).
  std::uint32_t add_held(std::string_view id, std::string line);
  // Takes out an entry and its held line. Taking out the entries just added, last first, never
  // allocates. The last one out gives back every allocation.
  void drop(std::uint32_t index);
  // Room for `records` entries, with the table at most three quarters full.
  void reserve(std::size_t records);

  // The line held for an entry whose offset is kUnwritten.
  const std::string& held_line(std::uint32_t index) const { return held_.at(index); }
  void hold_line(std::uint32_t index, std::string_view line) { held_.emplace(index, line); }
  // The entry's line is in the file at `offset`; a line held for it is kept until release_line.
  void place_line(std::uint32_t index, std::uint64_t offset) { entries_[index].offset = offset; }
  void release_line(std::uint32_t index) { held_.erase(index); }
  // Every line is now in the file (each entry placed): no line is held any longer.
  void release_lines() { held_.clear(); }
  // Whether no line is held in memory.
  bool all_written() const { return held_.empty(); }

 private:
  using Table = IdTable<std::uint64_t>;

  // Whether entry `index` holds the id `packed` (with `key`) or `id` (kept whole) stands for.
  bool holds(std::uint32_t index, bool packed, const PackedId& key, std::string_view id) const {
    const Entry& e = entries_[index];
    return packed ? (e.spill == kNone && e.key == key) : (e.spill != kNone && spilled_[e.spill] == id);
  }
  std::uint64_t hash_of(std::uint32_t index) const;
  std::uint32_t link_entry(std::string_view id, const PackedId* key, std::uint64_t offset,
                           std::uint32_t length);
  void table_reserve(std::size_t records);
  void table_erase(std::uint32_t index, std::uint64_t hash);
  void clear();

  GrowingArray<Entry> entries_;
  std::vector<std::string> spilled_;  // ids kept whole
  std::vector<std::uint32_t> free_spills_;
  Table table_;
  std::unordered_map<std::uint32_t, std::string> held_;  // lines not yet in the file
  std::uint32_t head_ = kNone;
  std::uint32_t tail_ = kNone;
  std::uint32_t free_ = kNone;
  std::size_t count_ = 0;
};

}  // namespace mirvek::agent
