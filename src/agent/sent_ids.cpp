/*
 * Keeps a bounded set of recently seen ids, packed into PackedId, for quick membership tests. Keys
 * sit in keys_ in order of arrival, and slots_ is an open-addressed, linearly probed table whose
 * nonzero entries point into keys_. The table grows by doubling up to capacity_. Once keys_ is
 * full, each new id overwrites the oldest one, which is first removed from the table. Ids that
 * pack_id rejects are never remembered and never found.
 */
#include "agent/sent_ids.h"

#include <algorithm>
#include <bit>
#include <new>

namespace mirvek::agent {

namespace {

constexpr std::size_t kFirstKeys = 1024;
constexpr std::uint32_t kPlaceBits = 24;
// A slot holds place + 1 in its low 24 bits, so 0 means empty, with the hash's top byte above
// them: a hash whose top byte is 0xAB, at place 5, gives 0xAB000006, and place_in gives back 5.
constexpr std::uint32_t kPlaceMask = (std::uint32_t{1} << kPlaceBits) - 1;

std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 56) << kPlaceBits; }
std::uint32_t slot_value(std::uint32_t place, std::uint64_t hash) { return tag_of(hash) | (place + 1); }
std::uint32_t place_in(std::uint32_t slot) { return (slot & kPlaceMask) - 1; }

// A power of two at least twice `keys`: the table stays at most half full.
std::size_t table_size_for(std::size_t keys) { return std::bit_ceil(std::max<std::size_t>(keys, 1) * 2); }

}  // namespace

SentIds::SentIds(std::size_t capacity) : capacity_(std::min(capacity, kMaxCapacity)) {}

std::size_t SentIds::bytes() const {
  // Counts reserved room, not only the entries in use.
  return keys_.capacity() * sizeof(PackedId) + slots_.capacity() * sizeof(std::uint32_t);
}

std::size_t SentIds::bytes_at(std::size_t capacity) {
  capacity = std::min(capacity, kMaxCapacity);
  // With capacity 1000 this counts 1000 keys and a table of 2048 slots.
  return capacity * sizeof(PackedId) + table_size_for(capacity) * sizeof(std::uint32_t);
}

std::size_t SentIds::find_slot(const PackedId& key, std::uint64_t hash) const {
  if (slots_.empty()) return kNoSlot;
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
    const std::uint32_t slot = slots_[i];
    if (slot == 0) return kNoSlot;
    // The tag is compared first, so most mismatches are rejected without reading keys_.
    if ((slot & ~kPlaceMask) == tag && keys_[place_in(slot)] == key) return i;
  }
}

bool SentIds::contains(std::string_view id) const {
  if (keys_.empty()) return false;
  PackedId key;
  if (!pack_id(id, key)) return false;
  return find_slot(key, hash_packed_id(key)) != kNoSlot;
}

void SentIds::insert_slot(std::uint32_t place, std::uint64_t hash) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(hash);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = slot_value(place, hash);
}

void SentIds::erase_slot(std::size_t slot) {
  // Backward shift: a later slot of the probe run moves into the hole unless its home lies after
  // the hole (cyclically), where a lookup would no longer reach it.
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t home = home_of(hash_packed_id(keys_[place_in(slots_[j])]));
    // Skips j when its home lies cyclically after the hole: with hole 3, j 5 and home 4, 1 < 2, so
    // slot 5 stays where it is.
    if (((j - home) & mask) < ((j - hole) & mask)) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = 0;
}

bool SentIds::grow() {
  const std::size_t room = std::min(capacity_, std::max(kFirstKeys, keys_.size() * 2));
  try {
    std::vector<PackedId> keys;
    keys.reserve(room);
    keys.assign(keys_.begin(), keys_.end());
    // Both allocations happen before the swaps, so on bad_alloc the old keys and table stay
    // untouched; with 1024 keys and capacity_ 5000, room is 2048 and the table has 4096 slots.
    std::vector<std::uint32_t> slots(table_size_for(std::min(keys.capacity(), capacity_)), 0);
    keys_.swap(keys);
    slots_.swap(slots);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t place = 0; place < keys_.size(); ++place)
    insert_slot(static_cast<std::uint32_t>(place), hash_packed_id(keys_[place]));
  return true;
}

void SentIds::remember(std::string_view id) {
  PackedId key;
  if (capacity_ == 0 || !pack_id(id, key)) return;
  const std::uint64_t hash = hash_packed_id(key);
  if (find_slot(key, hash) != kNoSlot) return;
  if (keys_.size() == keys_.capacity() && keys_.size() < capacity_ && !grow()) {
    capacity_ = keys_.size();  // no more memory to be had: the ring turns at what it holds
    if (capacity_ == 0) return;
  }
  std::uint32_t place = 0;
  if (keys_.size() < capacity_) {
    place = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);  // within the room grow() made: never allocates
  } else {
    place = static_cast<std::uint32_t>(oldest_);
    // The old key's slot must go while keys_ still holds that key, since erase_slot rehashes the
    // keys it shifts through by looking them up in keys_.
    erase_slot(find_slot(keys_[place], hash_packed_id(keys_[place])));
    keys_[place] = key;
    oldest_ = (oldest_ + 1) % keys_.size();
  }
  insert_slot(place, hash);
}

}  // namespace mirvek::agent
