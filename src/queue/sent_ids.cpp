/*
 * Keeps the ring of packed ids and its hash table in step. remember() packs an id, skips one
 * already held, and while the ring is full but below capacity_ asks grow() for more room and a
 * rebuilt table. Once the ring reaches capacity_, each new key overwrites the oldest, whose slot
 * is erased first. contains() packs the id and probes the same table.
 */
#include "queue/sent_ids.h"

#include <algorithm>
#include <bit>
#include <new>

namespace mirvek::agent {

namespace {

constexpr std::size_t kFirstKeys = 1024;

}  // namespace

SentIds::SentIds(std::size_t capacity) : capacity_(std::min(capacity, kMaxCapacity)) {}

bool SentIds::contains(std::string_view id) const {
  if (keys_.empty()) return false;
  PackedId key;
  if (!pack_id(id, key)) return false;
  return find(key, hash_packed_id(key)).found;
}

bool SentIds::grow() {
  // Doubles the held ids, starting at 1024 and capped at capacity_: for 1,000,000 the room goes
  // 1024, 2048, … 524288, then 1,000,000.
  const std::size_t room = std::min(capacity_, std::max(kFirstKeys, keys_.size() * 2));
  try {
    std::vector<PackedId> keys;
    keys.reserve(room);
    keys.assign(keys_.begin(), keys_.end());
    // The slot count is sized on the room actually reserved, still capped by capacity_. For 1024
    // keys that is 2048 slots, and countr_zero passes 11 as its power of two.
    const std::size_t slots = table_size_for(std::min(keys.capacity(), capacity_));
    table_.rebuild(static_cast<unsigned>(std::countr_zero(slots)),
                   [&](std::uint32_t place) { return hash_packed_id(keys[place]); });
    keys_.swap(keys);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void SentIds::remember(std::string_view id) {
  PackedId key;
  if (capacity_ == 0 || !pack_id(id, key)) return;
  const std::uint64_t hash = hash_packed_id(key);
  if (!table_.empty() && find(key, hash).found) return;
  // Grows only when the ring is full and still below its bound; a full ring at capacity_ turns
  // instead.
  if (keys_.size() == keys_.capacity() && keys_.size() < capacity_ && !grow()) {
    capacity_ = keys_.size();  // no more memory to be had: the ring turns at what it holds
    if (capacity_ == 0) return;
  }
  const auto hash_of = [this](std::uint32_t place) { return hash_packed_id(keys_[place]); };
  std::uint32_t place = 0;
  if (keys_.size() < capacity_) {
    place = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);  // within the room grow() made: never allocates
  } else {
    place = static_cast<std::uint32_t>(oldest_);
    // The old key's slot must go while keys_[place] still holds it, since hash_of rereads the ring
    // to move later entries.
    table_.erase(find(keys_[place], hash_of(place)).slot, hash_of);
    keys_[place] = key;
    oldest_ = (oldest_ + 1) % keys_.size();
  }
  table_.insert(hash, place);
}

}  // namespace mirvek::agent
