#pragma once
// The ids of the records the server has accepted lately: remember() adds one, forgetting the
// oldest past the capacity; contains() tells whether an id is among them. Requires one owner: the
// outbound queue changes it in the same hold of its lock as it removes the accepted records, so an
// id is never neither pending nor remembered. So a read of the log folder that meets such a record
// again (a grown file is read whole again) does not queue and send it a second time.
//
// Ids are kept whole, never as a short hash: a record that is really new is never taken for an old
// one. Only ids of 64 lowercase hex digits (every record the agent makes) are remembered, as their
// 32 bytes; any other id is not remembered, and so never refused.
//
// The memory is bounded: the most recent `capacity` ids, the oldest forgotten first, in a ring of
// 32-byte keys with an open-addressing table of 4-byte slots (id_table.h) kept at most half full. Both grow
// by doubling with the ids remembered, up to bytes_at(capacity) (40,388,608 bytes for the default of
// 1,000,000 ids), and stay there. Nothing is allocated per id. It lives in memory only: after a
// start, a file that changes is read whole again and its earlier records go out once more, once.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "queue/hex_id.h"
#include "queue/id_table.h"

namespace mirvek::agent {

class SentIds {
 public:
  static constexpr std::size_t kDefaultCapacity = 1'000'000;
  // A slot holds the key's place in the ring in its low 24 bits.
  static constexpr std::size_t kMaxCapacity = (std::size_t{1} << 24) - 2;

  // At most `capacity` ids (no more than kMaxCapacity); nothing is allocated until the first.
  explicit SentIds(std::size_t capacity = kDefaultCapacity);

  // Remembers an accepted id, forgetting the oldest when full; an id remembered already stays
  // where it is. When memory runs out while growing, the ids held so far become the bound.
  void remember(std::string_view id);
  bool contains(std::string_view id) const;

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  std::size_t capacity() const { return capacity_; }
  // A power of two at least twice `keys`: the table stays at most half full.
  static constexpr std::size_t table_size_for(std::size_t keys) {
    return std::bit_ceil(std::max<std::size_t>(keys, 1) * 2);
  }
  // The memory's size, for the tests and benchmarks that bound it; inline, like all code that only
  // they call (see test_only_code in tests/shell/CMakeLists.txt). The bytes of the ring and the
  // table as allocated now:
  std::size_t bytes() const { return keys_.capacity() * sizeof(PackedId) + table_.bytes(); }
  // and once `capacity` ids are held, the most this memory ever takes.
  static constexpr std::size_t bytes_at(std::size_t capacity) {
    capacity = std::min(capacity, kMaxCapacity);
    return capacity * sizeof(PackedId) + table_size_for(capacity) * sizeof(std::uint32_t);
  }

 private:
  using Table = IdTable<std::uint32_t>;
  static_assert(kMaxCapacity <= Table::kMaxPlace + 1);

  // Where a find of `key` stopped in the table, which must not be empty.
  Table::Probe find(const PackedId& key, std::uint64_t hash) const {
    return table_.find(hash, [&](std::uint32_t place) { return keys_[place] == key; });
  }
  // Room for twice the ids held (at most capacity_), with the table rebuilt; false when memory ran out.
  bool grow();

  std::size_t capacity_;
  std::vector<PackedId> keys_;  // the ring: grows to capacity_, then each new key takes the oldest's place
  std::size_t oldest_ = 0;      // once full: the place of the key forgotten next
  Table table_;                 // the places of the keys
};

}  // namespace mirvek::agent
