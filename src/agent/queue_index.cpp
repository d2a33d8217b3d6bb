#include "agent/queue_index.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/large_pages.h"
#include "common/sha256.h"

namespace mirvek::agent {

namespace {

std::uint64_t hash_text(std::string_view id) {
  return mix_bits(std::hash<std::string_view>{}(id) ^ 0x5bd1e995);
}

constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
constexpr unsigned kMinTableBits = 10;

std::uint64_t slot_of(std::uint64_t hash, std::uint32_t index) { return (hash >> 32) << 32 | index; }
std::uint32_t index_in(std::uint64_t slot) { return static_cast<std::uint32_t>(slot); }
bool same_tag(std::uint64_t slot, std::uint64_t hash) { return (slot >> 32) == (hash >> 32); }

}  // namespace

std::string QueueIndex::id_of(std::uint32_t index) const {
  const Entry& e = entries_[index];
  if (e.spill != kNone) return spilled_[e.spill];
  return hex_encode(std::string_view(reinterpret_cast<const char*>(e.key.data()), e.key.size()));
}

std::uint32_t QueueIndex::find(std::string_view id) const {
  if (table_.empty()) return kNone;
  PackedId key;
  const bool packed = pack_id(id, key);
  const std::uint64_t hash = packed ? hash_packed_id(key) : hash_text(id);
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

void QueueIndex::reserve(std::size_t records) {
  entries_.reserve(records);
  table_reserve(records);
}

void QueueIndex::table_reserve(std::size_t records) {
  unsigned bits = kMinTableBits;
  while ((std::size_t{3} << bits) / 4 < records) ++bits;
  if (bits <= table_bits_) return;
  // The new table is built beside the old one, which stays whole if memory runs out. The slots keep
  // the top bits of their hash, so it is filled from the old table alone; taken in order, the slots
  // land in ascending places of the new table.
  std::vector<std::uint64_t> grown;
  grown.reserve(std::size_t{1} << bits);
  prefer_large_pages(grown.data(), (std::size_t{1} << bits) * sizeof(std::uint64_t),
                     LargePageRange::aligned_inside);
  grown.assign(std::size_t{1} << bits, kEmptySlot);
  const std::size_t mask = grown.size() - 1;
  for (const std::uint64_t slot : table_) {
    if (slot == kEmptySlot) continue;
    std::size_t i = slot >> (64 - bits);
    while (grown[i] != kEmptySlot) i = (i + 1) & mask;
    grown[i] = slot;
  }
  table_.swap(grown);
  table_bits_ = bits;
}

void QueueIndex::table_erase(std::uint32_t index, std::uint64_t hash) {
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

QueueIndex::IdHash QueueIndex::hash_id(std::string_view id) {
  IdHash h;
  h.packed = pack_id(id, h.key);
  h.hash = h.packed ? hash_packed_id(h.key) : hash_text(id);
  return h;
}

std::uint32_t QueueIndex::add_unique(std::string_view id, std::uint64_t offset, std::uint32_t length) {
  return add_unique(id, hash_id(id), offset, length);
}

std::uint32_t QueueIndex::add_unique(std::string_view id, const IdHash& h, std::uint64_t offset,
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

std::uint32_t QueueIndex::link_entry(std::string_view id, const PackedId* key, std::uint64_t offset,
                                     std::uint32_t length) {
  // What may allocate comes first, and is given back if a later step fails, so the index is
  // either changed whole or not at all.
  std::uint32_t spill = kNone;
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
  const std::uint64_t hash = e.spill != kNone ? hash_text(spilled_[e.spill]) : hash_packed_id(e.key);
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
  if (e.offset == kUnwritten) held_.erase(index);
  e.next = free_;
  free_ = index;
  if (--count_ == 0) clear();
}

void QueueIndex::clear() {
  entries_.release();
  std::vector<std::string>().swap(spilled_);
  std::vector<std::uint32_t>().swap(free_spills_);
  std::vector<std::uint64_t>().swap(table_);
  table_bits_ = 0;
  held_.clear();
  head_ = tail_ = free_ = kNone;
  count_ = 0;
}

}  // namespace mirvek::agent
