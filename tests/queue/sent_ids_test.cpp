#include "queue/sent_ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>

#include "support/test_support.h"

namespace mirvek::agent {
namespace {

// An id as the agent makes them: 64 lowercase hex digits.
std::string id(std::uint64_t n) { return mirvek::testing::sha256_hex(fmt::format("record {}", n)); }

TEST(SentIds, RemembersWholeIdsOnlyAndNeverTakesANearIdForOne) {
  SentIds sent(100);
  const std::string a = id(1);
  EXPECT_FALSE(sent.contains(a));
  sent.remember(a);
  EXPECT_TRUE(sent.contains(a));
  // Ids that differ from a remembered one in a single digit, first or last, are new.
  std::string last = a;
  last.back() = last.back() == '0' ? '1' : '0';
  std::string first = a;
  first.front() = first.front() == '0' ? '1' : '0';
  EXPECT_FALSE(sent.contains(last));
  EXPECT_FALSE(sent.contains(first));

  // Ids of another form are not remembered, and so never refused.
  std::string upper = id(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {upper, std::string("e0001"), id(3).substr(1), id(4) + "0",
                                   std::string(63, 'a') + "g", std::string()}) {
    SCOPED_TRACE(other);
    sent.remember(other);
    EXPECT_FALSE(sent.contains(other));
  }
  EXPECT_EQ(sent.size(), 1u);

  // An id remembered again keeps its one place.
  sent.remember(a);
  EXPECT_EQ(sent.size(), 1u);
}

// Against a plain model: the most recent `capacity` distinct ids, the oldest forgotten first,
// through many turns of the ring with ids coming back (the table's deletions exercised).
TEST(SentIds, KeepsExactlyTheMostRecentIdsAcrossManyTurnsOfTheRing) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{3000}}) {
    SCOPED_TRACE(capacity);
    SentIds sent(capacity);
    std::deque<std::string> order;
    std::set<std::string> model;
    std::mt19937_64 random(capacity);
    const std::uint64_t pool = capacity * 3 + 5;
    for (int step = 0; step < 20000; ++step) {
      const std::string next = id(random() % pool);
      sent.remember(next);
      if (model.insert(next).second) {
        order.push_back(next);
        if (order.size() > capacity) {
          model.erase(order.front());
          order.pop_front();
        }
      }
      if (step % 997 == 0) {
        for (std::uint64_t n = 0; n < pool; ++n)
          ASSERT_EQ(sent.contains(id(n)), model.count(id(n)) == 1) << n;
      }
    }
    EXPECT_EQ(sent.size(), model.size());
  }
}

TEST(SentIds, MemoryGrowsWithTheIdsUpToItsBoundAndStaysThere) {
  EXPECT_EQ(SentIds::bytes_at(1'000'000), 40'388'608u) << "32,000,000 of keys and 2^21 slots of 4 bytes";
  EXPECT_EQ(SentIds().capacity(), 1'000'000u);
  EXPECT_EQ(SentIds().bytes(), 0u) << "nothing before the first id";
  SentIds sent(5000);
  sent.remember(id(0));
  const std::size_t small = sent.bytes();
  EXPECT_GT(small, 0u);
  EXPECT_LT(small, SentIds::bytes_at(5000) / 4);
  std::uint64_t n = 1;
  for (; n < 5000; ++n) sent.remember(id(n));
  EXPECT_EQ(sent.bytes(), SentIds::bytes_at(5000));
  // Further turns of the ring take no more.
  for (int turn = 0; turn < 3; ++turn) {
    for (std::uint64_t end = n + 5000; n < end; ++n) sent.remember(id(n));
    EXPECT_EQ(sent.size(), 5000u);
    EXPECT_EQ(sent.bytes(), SentIds::bytes_at(5000));
    EXPECT_TRUE(sent.contains(id(n - 1)));
    EXPECT_FALSE(sent.contains(id(n - 5001)));
  }
  SentIds none(0);
  none.remember(id(1));
  EXPECT_FALSE(none.contains(id(1)));
  EXPECT_EQ(none.bytes(), 0u);
}

}  // namespace
}  // namespace mirvek::agent
