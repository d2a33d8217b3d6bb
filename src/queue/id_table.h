#pragma once
// The one open-addressing table the queue finds its packed ids through (hex_id.h): the queue's
// index of pending records (queue_index.h) and the memory of accepted ids (sent_ids.h). The table
// holds places, not ids: an owner keeps its ids in an array of its own, and a place is an index
// into it. Each slot holds a place plus one (0: empty) under some bits of its id's hash (the tag),
// so a probe compares ids only when the tags agree. Requires its owner to decide when to grow (how
// full the table may get) and to compare ids; the table never allocates but in rebuild, which
// leaves it as it was when memory runs out. One owner; no lock of its own.
//
// Linear probing from the home slot given by the top bits of the hash; deletion by backward shift,
// so there are no tombstones and a lookup never walks past an empty slot. A slot of 64 bits keeps
// the top 32 bits of the hash, enough to tell the home in any table of up to 2^32 slots without
// reading the ids (the bits below the home's still sort out most other ids). A slot of 32 bits
// keeps the low 8 bits, which the home never uses, so they sort out all but one id in 256 however
// large the table; it asks the owner for the hash of a place when it must know its home (on
// deletion and growth), and holds places below 2^24 - 1 only.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "queue/large_pages.h"

namespace mirvek::agent {

template <class Slot>
class IdTable {
  static_assert(std::is_same_v<Slot, std::uint32_t> || std::is_same_v<Slot, std::uint64_t>);

 public:
  static constexpr unsigned kSlotBits = sizeof(Slot) * 8;
  static constexpr unsigned kPlaceBits = kSlotBits == 64 ? 32 : 24;
  static constexpr unsigned kTagBits = kSlotBits - kPlaceBits;
  // Places 0 to kMaxPlace fit (a slot holds the place plus one).
  static constexpr std::size_t kMaxPlace = (std::uint64_t{1} << kPlaceBits) - 2;

  // Where a probe stopped: at the slot of the place found, or at the empty slot that ends the run
  // (where an insert of that hash goes).
  struct Probe {
    std::size_t slot = 0;
    bool found = false;
    std::uint32_t place = 0;  // when found
  };

  bool empty() const { return slots_.empty(); }
  // The slots allocated (a power of two, or 0 before the first rebuild).
  std::size_t size() const { return slots_.size(); }
  unsigned bits() const { return bits_; }
  std::size_t bytes() const { return slots_.capacity() * sizeof(Slot); }

  // Asks for the home slot of `hash` ahead of a probe.
  void prefetch_home(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(slots_.data() + home(hash), 1);
  }

  // Probes from the home of `hash` for a place whose tag agrees and that `is_id` takes for the
  // id sought. The table must not be empty.
  template <class IsId>
  Probe find(std::uint64_t hash, IsId&& is_id) const {
    const std::size_t mask = slots_.size() - 1;
    const Slot tag = tag_of(hash);
    for (std::size_t i = home(hash);; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot == 0) return Probe{i, false, 0};
      if ((slot & ~kPlaceMask) == tag && is_id(place_in(slot))) return Probe{i, true, place_in(slot)};
    }
  }

  // Puts `place` into `slot`, where a find of `hash` stopped without finding it.
  void put(std::size_t slot, std::uint64_t hash, std::uint32_t place) {
    slots_[slot] = tag_of(hash) | (place + 1);
  }

  // Puts `place` into the first empty slot from the home of `hash`; the table must have room.
  void insert(std::uint64_t hash, std::uint32_t place) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(hash);
    while (slots_[i] != 0) i = (i + 1) & mask;
    put(i, hash, place);
  }

  // Empties `slot`. Backward shift: each later slot of the probe run moves into the hole unless
  // its home lies after the hole (cyclically), where a lookup from that home would no longer reach
  // it. `hash_of(place)` gives the hash of a place's id.
  template <class HashOf>
  void erase(std::size_t slot, HashOf&& hash_of) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const std::size_t home_j = home_of(slots_[j], hash_of);
      if (((j - home_j) & mask) < ((j - hole) & mask)) continue;
      slots_[hole] = slots_[j];
      hole = j;
    }
    slots_[hole] = 0;
  }

  // Makes the table 2^bits slots holding the same places. The new table is built beside the old
  // one, which stays whole if memory runs out (std::bad_alloc is thrown).
  template <class HashOf>
  void rebuild(unsigned bits, HashOf&& hash_of) {
    const std::size_t count = std::size_t{1} << bits;
    std::vector<Slot> grown;
    grown.reserve(count);
    prefer_large_pages(grown.data(), count * sizeof(Slot), LargePageRange::aligned_inside);
    grown.assign(count, 0);
    std::swap(grown, slots_);
    bits_ = bits;
    const std::size_t mask = count - 1;
    // Taken in order, the slots of a table that shrinks or grows land mostly in ascending places.
    for (const Slot slot : grown) {
      if (slot == 0) continue;
      std::size_t i = home_of(slot, hash_of);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  // Gives back the slots.
  void release() {
    std::vector<Slot>().swap(slots_);
    bits_ = 0;
  }

 private:
  static constexpr Slot kPlaceMask = static_cast<Slot>((std::uint64_t{1} << kPlaceBits) - 1);

  static Slot tag_of(std::uint64_t hash) {
    if constexpr (kTagBits == 32) {
      return static_cast<Slot>(hash >> 32) << kPlaceBits;
    } else {
      return static_cast<Slot>(hash & ((Slot{1} << kTagBits) - 1)) << kPlaceBits;
    }
  }
  static std::uint32_t place_in(Slot slot) { return static_cast<std::uint32_t>(slot & kPlaceMask) - 1; }
  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - bits_)); }
  // The home of the place a slot holds: from its tag when the tag holds enough bits of the hash.
  template <class HashOf>
  std::size_t home_of(Slot slot, HashOf& hash_of) const {
    if constexpr (kTagBits == 32) {
      if (bits_ <= kTagBits) return static_cast<std::size_t>(slot >> kPlaceBits) >> (kTagBits - bits_);
    }
    return home(hash_of(place_in(slot)));
  }

  std::vector<Slot> slots_;
  unsigned bits_ = 0;
};

}  // namespace mirvek::agent
