#include "queue/id_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace mirvek::agent {
namespace {

// An owner of the kind the queue's index and the accepted ids are: its ids in an array, each with
// its hash, found through the table by place. Ids are plain numbers here, and their hashes are
// chosen by the test, so runs of one home and runs across the table's end can be made at will.
template <class Slot>
struct Owner {
  IdTable<Slot> table;
  std::vector<std::uint64_t> ids;  // by place; 0: the place is free
  std::vector<std::uint64_t> hashes;

  std::uint64_t hash_of(std::uint32_t place) const { return hashes[place]; }
  typename IdTable<Slot>::Probe find(std::uint64_t id, std::uint64_t hash) const {
    return table.find(hash, [&](std::uint32_t place) { return ids[place] == id; });
  }
  bool contains(std::uint64_t id, std::uint64_t hash) const { return find(id, hash).found; }
  void add(std::uint64_t id, std::uint64_t hash) {
    const auto probe = find(id, hash);
    ASSERT_FALSE(probe.found);
    ids.push_back(id);
    hashes.push_back(hash);
    table.put(probe.slot, hash, static_cast<std::uint32_t>(ids.size() - 1));
  }
  void remove(std::uint32_t place) {
    const auto probe = find(ids[place], hashes[place]);
    ASSERT_TRUE(probe.found);
    ASSERT_EQ(probe.place, place);
    table.erase(probe.slot, [this](std::uint32_t p) { return hash_of(p); });
    ids[place] = 0;
  }
  // Every id held is found at its own place, and none removed is found.
  void check() const {
    for (std::uint32_t place = 0; place < ids.size(); ++place) {
      const std::uint64_t id = ids[place] != 0 ? ids[place] : place + std::uint64_t{1'000'000};
      const auto probe = find(id, hashes[place]);
      ASSERT_EQ(probe.found, ids[place] != 0) << "place " << place;
      if (probe.found) {
        ASSERT_EQ(probe.place, place);
      }
    }
  }
};

template <class Slot>
class IdTableTest : public ::testing::Test {};
using SlotWidths = ::testing::Types<std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(IdTableTest, SlotWidths);

// A hash whose top bits put it in `home` of a table of 2^bits slots, with `low` below them (the
// part the 32-bit slot's tag does not keep).
std::uint64_t hash_at(std::uint64_t home, unsigned bits, std::uint64_t low) {
  return home << (64 - bits) | low;
}

// Removals from runs that share a home, that start at several homes in a row, and that wrap past
// the table's last slot: every later member stays reachable, wherever the hole was.
TYPED_TEST(IdTableTest, RemovalsKeepEveryOtherIdReachable) {
  constexpr unsigned kBits = 10;
  const std::uint64_t last = (std::uint64_t{1} << kBits) - 1;
  const std::vector<std::uint64_t> homes = {5, 5, 5, 6, 5, 7, 6, 9, last, last, last - 1, 0, last, 1, 0, 2};
  // Each place taken out first, in turn, then all of them in a shuffled order.
  for (std::size_t first = 0; first <= homes.size(); ++first) {
    Owner<TypeParam> o;
    o.table.rebuild(kBits, [&](std::uint32_t p) { return o.hash_of(p); });
    for (std::size_t i = 0; i < homes.size(); ++i) o.add(i + 1, hash_at(homes[i], kBits, i * 7919));
    o.check();
    std::vector<std::uint32_t> order(homes.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(first)));
    if (first < homes.size()) std::iter_swap(order.begin(), std::find(order.begin(), order.end(), first));
    for (const std::uint32_t place : order) {
      o.remove(place);
      o.check();
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (std::size_t i = 0; i < o.table.size(); ++i) {
      // Nothing is left behind: a new id finds an empty home.
      EXPECT_FALSE(o.table.find(hash_at(i, kBits, 1), [](std::uint32_t) { return true; }).found) << i;
    }
  }
}

// Random adds and removals against the table grown and shrunk in between: the ids held are those
// a plain model holds.
TYPED_TEST(IdTableTest, MatchesAModelThroughAddsRemovalsAndRebuilds) {
  Owner<TypeParam> o;
  std::mt19937_64 random(45);
  unsigned bits = 11;
  o.table.rebuild(bits, [&](std::uint32_t p) { return o.hash_of(p); });
  std::vector<std::uint32_t> held;
  for (int step = 0; step < 20000; ++step) {
    const bool add = held.size() < 200 || (held.size() < 1500 && random() % 3 != 0);
    if (add) {
      // Hashes crowded into a sixteenth of the table make long runs.
      const std::uint64_t h = random() >> 4;
      o.add(o.ids.size() + 1, h);
      held.push_back(static_cast<std::uint32_t>(o.ids.size() - 1));
    } else {
      const std::size_t k = random() % held.size();
      o.remove(held[k]);
      held[k] = held.back();
      held.pop_back();
    }
    if (step % 4000 == 3999) {
      bits = bits == 11 ? 13 : 11;
      o.table.rebuild(bits, [&](std::uint32_t p) { return o.hash_of(p); });
      ASSERT_EQ(o.table.size(), std::size_t{1} << bits);
    }
    if (step % 500 == 0) o.check();
    if (::testing::Test::HasFatalFailure()) return;
  }
  o.check();
}

}  // namespace
}  // namespace mirvek::agent
