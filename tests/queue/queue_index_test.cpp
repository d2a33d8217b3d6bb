// The queue's index on its own, against a plain model: ids packed and kept whole, the order, the
// table through growth, deletions inside probe runs and emptying, lines held and placed, a move,
// and allocation failures that must leave it as it was.
#include "queue/queue_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "allocation_failure.h"

namespace mirvek::agent {
namespace {

constexpr std::uint32_t kNone = QueueIndex::kNone;

// An id as the agent makes them (64 lowercase hex digits), or, for every third, one of another
// form, kept whole.
std::string id_for(std::uint64_t n) {
  if (n % 3 == 2) return fmt::format("E-{}", n);
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", n * 0x9E3779B97F4A7C15ULL, n, ~n, n ^ 0x5555);
}

struct Record {
  std::string id;
  std::uint64_t offset;
  std::uint32_t length;
};

// The ids of the index in its order, each with where its line is.
std::vector<Record> walk(const QueueIndex& index) {
  std::vector<Record> out;
  for (std::uint32_t i = index.head(); i != kNone; i = index[i].next)
    out.push_back({index.id_of(i), index[i].offset, index[i].length});
  return out;
}

void expect_same(const QueueIndex& index, const std::list<Record>& model) {
  ASSERT_EQ(index.size(), model.size());
  const std::vector<Record> got = walk(index);
  ASSERT_EQ(got.size(), model.size());
  auto it = model.begin();
  for (std::size_t k = 0; k < got.size(); ++k, ++it) {
    EXPECT_EQ(got[k].id, it->id) << k;
    EXPECT_EQ(got[k].offset, it->offset) << k;
    EXPECT_EQ(got[k].length, it->length) << k;
  }
}

TEST(QueueIndex, KeepsTheModelsRecordsInOrderThroughGrowthDeletionsAndEmptying) {
  QueueIndex index;
  std::list<Record> model;
  std::map<std::string, std::list<Record>::iterator> where;
  std::mt19937_64 random(42);
  // A pool small enough that ids come back while pending, large enough for the table to grow
  // past its first size several times.
  const std::uint64_t pool = 20'000;
  std::uint64_t offset = 0;
  for (int round = 0; round < 3; ++round) {
    for (int step = 0; step < 30'000; ++step) {
      const std::string id = id_for(random() % pool);
      const bool pending = where.contains(id);
      if (random() % 3 != 0) {
        const auto length = static_cast<std::uint32_t>(random() % 200);
        const std::uint32_t added = index.add_unique(id, offset, length);
        ASSERT_EQ(added == kNone, pending) << id;
        if (!pending) {
          model.push_back({id, offset, length});
          where[id] = std::prev(model.end());
          offset += length + 1;
        }
      } else {
        const std::uint32_t found = index.find(id);
        ASSERT_EQ(found != kNone, pending) << id;
        if (pending) {
          EXPECT_EQ(index.id_of(found), id);
          index.drop(found);
          model.erase(where[id]);
          where.erase(id);
        }
      }
    }
    expect_same(index, model);
    for (std::uint64_t n = 0; n < pool; ++n) ASSERT_EQ(index.contains(id_for(n)), where.contains(id_for(n)));
    // Emptied from the middle outwards: the last drop gives everything back, and the index is
    // used again from scratch.
    while (!model.empty()) {
      auto mid = model.begin();
      std::advance(mid, model.size() / 2);
      const std::uint32_t found = index.find(mid->id);
      ASSERT_NE(found, kNone);
      index.drop(found);
      where.erase(mid->id);
      model.erase(mid);
    }
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.head(), kNone);
    EXPECT_FALSE(index.contains(id_for(0)));
  }
}

TEST(QueueIndex, AnIdOfHexDigitsIsPackedAndNeverMetByAnotherFormOfIt) {
  QueueIndex index;
  const std::string hex = id_for(1);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
  struct Case {
    std::string id;
    bool packed;
  };
  const std::vector<Case> cases{
      {hex, true},
      {upper, false},
      {hex.substr(1), false},
      {hex + "0", false},
      {"", false},
      {std::string(64, 'g'), false},
      {std::string("\xff\xfe", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::uint32_t at = index.add_unique(c.id, 0, 1);
    ASSERT_NE(at, kNone);
    EXPECT_EQ(index[at].packed(), c.packed);
    EXPECT_EQ(index.id_of(at), c.id);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(index.add_unique(c.id, 0, 1), kNone) << c.id;
    EXPECT_EQ(index.id_of(index.find(c.id)), c.id);
  }
  EXPECT_EQ(index.size(), cases.size());
}

TEST(QueueIndex, LinesAreHeldUntilPlacedAndGoWithTheirRecord) {
  QueueIndex index;
  const std::uint32_t a = index.add_held(id_for(1), "line a");
  const std::uint32_t b = index.add_unique(id_for(2), QueueIndex::kUnwritten, 6);
  index.hold_line(b, "line b");
  const std::uint32_t c = index.add_unique(id_for(4), 100, 6);
  EXPECT_EQ(index.add_held(id_for(1), "again"), kNone);
  EXPECT_EQ(index.held_line(a), "line a");
  EXPECT_EQ(index[a].length, 6u);
  EXPECT_EQ(index.held_line(b), "line b");
  EXPECT_EQ(index[c].offset, 100u);
  EXPECT_FALSE(index.all_written());

  // Dropping a record whose line is held lets the line go.
  index.drop(b);
  index.release_line(a);
  index.place_line(a, 7);
  EXPECT_TRUE(index.all_written());
  EXPECT_EQ(index[a].offset, 7u);

  // A move carries every record and its place.
  QueueIndex moved = std::move(index);
  const std::vector<Record> got = walk(moved);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, id_for(1));
  EXPECT_EQ(got[0].offset, 7u);
  EXPECT_EQ(got[1].id, id_for(4));
  QueueIndex assigned;
  assigned.add_unique(id_for(5), 0, 1);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.size(), 2u);
  EXPECT_FALSE(assigned.contains(id_for(5)));
  EXPECT_TRUE(assigned.contains(id_for(4)));
}

// Every allocation an add makes may fail: the index is then as it was. Taking back the records
// just added, last first, allocates nothing.
TEST(QueueIndex, AnAddThatRunsOutOfMemoryLeavesTheIndexAsItWas) {
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    QueueIndex index;
    std::list<Record> model;
    for (std::uint64_t n = 0; n < 700; ++n) {
      ASSERT_NE(index.add_unique(id_for(n), n, 1), kNone);
      model.push_back({id_for(n), n, 1});
    }
    // Past three quarters of the first table (it grows), ids kept whole and held lines; made
    // before the failure is armed, so only the index allocates.
    std::vector<std::string> ids;
    std::vector<std::string> lines;
    for (std::uint64_t n = 700; n < 800; ++n) {
      ids.push_back(id_for(n));
      lines.emplace_back(40, 'x');
    }
    std::vector<std::uint32_t> added;
    added.reserve(ids.size());
    bool failed = false;
    {
      const testing::FailAllocation fail(nth);
      try {
        for (std::size_t k = 0; k < ids.size(); ++k) {
          added.push_back(k % 2 == 0 ? index.add_unique(ids[k], k, 1)
                                     : index.add_held(ids[k], std::move(lines[k])));
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      if (failed) {
        for (auto it = added.rbegin(); it != added.rend(); ++it) index.drop(*it);
      }
      EXPECT_EQ(fail.failed(), failed);
    }
    if (!failed) break;
    expect_same(index, model);
    EXPECT_TRUE(index.all_written());
    for (std::uint64_t n = 0; n < 800; ++n) ASSERT_EQ(index.contains(id_for(n)), n < 700) << n;
  }
}

}  // namespace
}  // namespace mirvek::agent
