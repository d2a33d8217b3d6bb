/*
 * Keeps the pending ids in the order they were added, as a doubly linked list threaded through a
 * vector of entries, with a hash table of slots that finds an entry by its id's hash. An id that
 * pack_id accepts is stored as its packed key and hashed by hash_packed_id; any other is copied
 * into spilled_ and hashed as text. Freed entries and spill slots are reused through free lists,
 * and all storage is released once the last entry is dropped. Each addition gives back what it
 * allocated when a later step throws, so the index is changed whole or not at all.
 */
#include "queue/queue_index.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sha256.h"

namespace mirvek::agent {

namespace {

std::uint64_t hash_text(std::string_view id) {
  // Only for ids that do not pack; find and hash_of must agree, which holds because an entry has a
  // spill exactly when its id did not pack.
  return mix_bits(std::hash<std::string_view>{}(id) ^ 0x5bd1e995);
}

// The table never has fewer than 1024 slots.
constexpr unsigned kMinTableBits = 10;

}  // namespace

std::string QueueIndex::id_of(std::uint32_t index) const {
  const Entry& e = entries_[index];
  // A packed id is given back hex-encoded from its key bytes; only unpacked ids keep their text.
  if (e.spill != kNone) return spilled_[e.spill];
  return hex_encode(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()));
}

std::uint64_t QueueIndex::hash_of(std::uint32_t index) const {
  const Entry& e = entries_[index];
  return e.spill != kNone ? hash_text(spilled_[e.spill]) : hash_packed_id(e.key);
}

std::uint32_t QueueIndex::find(std::string_view id) const {
  // With no slots there is nothing to probe, and the id is not even packed.
  if (table_.empty()) return kNone;
  PackedId key;
  const bool packed = pack_id(id, key);
  const std::uint64_t hash = packed ? hash_packed_id(key) : hash_text(id);
  const Table::Probe probe = table_.find(hash, [&](std::uint32_t i) { return holds(i, packed, key, id); });
  return probe.found ? probe.place : kNone;
}

void QueueIndex::reserve(std::size_t records) {
  entries_.reserve(records);
  table_reserve(records);
}

void QueueIndex::table_reserve(std::size_t records) {
  // Takes the fewest bits, at least 10, that keep the slots at most three quarters full: for 1000
  // records, 10 bits give 768 < 1000, so 11 bits (1536) are used. The table only grows here.
  unsigned bits = kMinTableBits;
  while ((std::size_t{3} << bits) / 4 < records) ++bits;
  if (bits <= table_.bits()) return;
  table_.rebuild(bits, [this](std::uint32_t index) { return hash_of(index); });
}

void QueueIndex::table_erase(std::uint32_t index, std::uint64_t hash) {
  // Matches by entry index, not by id, so the slot of this very entry is the one erased.
  const Table::Probe probe = table_.find(hash, [index](std::uint32_t i) { return i == index; });
  table_.erase(probe.slot, [this](std::uint32_t i) { return hash_of(i); });
}

QueueIndex::IdHash QueueIndex::hash_id(std::string_view id) {
  IdHash h;
  h.packed = pack_id(id, h.key);
  h.hash = h.packed ? hash_packed_id(h.key) : hash_text(id);
  return h;
}

std::uint32_t QueueIndex::add_unique(std::string_view id, std::uint64_t offset, std::uint32_t length) {
  return add_unique(id, hash_id(id), offset, length);
}

// Growth example: 1024 slots holding 768 entries, the 769th gives 3076 > 3072, so room for 1536
// records is asked, which needs 11 bits. A pending id returns kNone and changes nothing.
std::uint32_t QueueIndex::add_unique(std::string_view id, const IdHash& h, std::uint64_t offset,
                                     std::uint32_t length) {
  // Grown ahead, so the slot found below stays the one the new entry goes to.
  if ((count_ + 1) * 4 > table_.size() * 3) table_reserve(table_.size() * 3 / 2);  // twice the slots
  const Table::Probe probe =
      table_.find(h.hash, [&](std::uint32_t i) { return holds(i, h.packed, h.key, id); });
  if (probe.found) return kNone;
  const std::uint32_t index = link_entry(id, h.packed ? &h.key : nullptr, offset, length);
  table_.put(probe.slot, h.hash, index);
  return index;
}

std::uint32_t QueueIndex::link_entry(std::string_view id, const PackedId* key, std::uint64_t offset,
                                     std::uint32_t length) {
  // What may allocate comes first, and is given back if a later step fails, so the index is
  // either changed whole or not at all.
  std::uint32_t spill = kNone;
  // Tells whether the text was pushed, so a failure pops it instead of handing the slot back to
  // free_spills_.
  bool spill_new = false;
  if (key == nullptr) {
    std::string text(id);
    if (free_spills_.empty()) {
      spilled_.push_back(std::move(text));
      spill = static_cast<std::uint32_t>(spilled_.size() - 1);
      spill_new = true;
    } else {
      spill = free_spills_.back();
      spilled_[spill] = std::move(text);
      free_spills_.pop_back();
    }
  }
  // Freed entries are chained through their next field from free_; one is reused before the vector
  // grows.
  std::uint32_t index = free_;
  if (index == kNone) {
    try {
      index = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
    } catch (...) {
      if (spill_new) {
        spilled_.pop_back();
      } else if (spill != kNone) {
        std::string().swap(spilled_[spill]);
        free_spills_.push_back(spill);  // into the room it was taken from
      }
      throw;
    }
  } else {
    free_ = entries_[index].next;
  }
  Entry& e = entries_[index];
  // Cleared so the key and links left by a freed entry do not carry into the new one.
  e = Entry{};
  if (key != nullptr) e.key = *key;
  e.spill = spill;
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

std::uint32_t QueueIndex::add_held(std::string_view id, std::string line) {
  // kUnwritten marks the entry as held: its line stays in held_ until written, and its length is
  // the line's.
  const std::uint32_t index = add_unique(id, kUnwritten, static_cast<std::uint32_t>(line.size()));
  if (index == kNone) return kNone;
  try {
    held_.emplace(index, std::move(line));
  } catch (...) {
    drop(index);
    throw;
  }
  return index;
}

void QueueIndex::drop(std::uint32_t index) {
  Entry& e = entries_[index];
  // Taken before the spilled text is freed below, because hash_of reads that text and table_erase
  // needs the hash.
  const std::uint64_t hash = hash_of(index);
  // The one step that may allocate comes first, so a failure leaves the entry whole. The last
  // spilled id is popped instead: an entry just added is then taken back without allocating.
  if (e.spill != kNone) {
    if (e.spill + std::size_t{1} == spilled_.size()) {
      spilled_.pop_back();
    } else {
      free_spills_.push_back(e.spill);
      std::string().swap(spilled_[e.spill]);
    }
  }
  table_erase(index, hash);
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
  // Only unwritten entries have a line in held_.
  if (e.offset == kUnwritten) held_.erase(index);
  e.next = free_;
  free_ = index;
  // Once empty, everything is released and the free lists reset, so entry indices start again from
  // zero.
  if (--count_ == 0) clear();
}

void QueueIndex::clear() {
  entries_.release();
  std::vector<std::string>().swap(spilled_);
  std::vector<std::uint32_t>().swap(free_spills_);
  table_.release();
  held_.clear();
  head_ = tail_ = free_ = kNone;
  count_ = 0;
}

}  // namespace mirvek::agent
