/*
 * Tests how LocalZone maps between local wall-clock times and UTC instants. resolve turns a
 * LocalDateTime into zero, one or two instants: none in a spring gap, two in an autumn overlap,
 * otherwise one. to_local and offset_at go the other way. Zones come from named, fixed or
 * from_environment, and each expectation is a UTC time worked out by hand and built with
 * utc_instant.
 */
#include "common/local_zone.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/calendar.h"
#include "support/test_support.h"

namespace mirvek {
namespace {

TEST(LocalZone, RomeGapGivesNoInstantAndOverlapGivesTwo) {
  auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  // 2024-03-31 02:30 does not exist; 2024-10-27 02:30 happens twice.
  EXPECT_TRUE(rome->resolve({2024, 3, 31, 2, 30, 0, 0}).empty());
  // At 02:30 on this day the offsets +2h and +1h both apply, giving 00:30 and 01:30 UTC. The
  // earlier instant is expected first.
  const auto two = rome->resolve({2024, 10, 27, 2, 30, 0, 0});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], utc_instant({2024, 10, 27, 0, 30, 0, 0}));
  EXPECT_EQ(two[1], utc_instant({2024, 10, 27, 1, 30, 0, 0}));
  // July noon in Rome is UTC+2, so 12:00 local gives 10:00 UTC and an offset of 7200 seconds. The
  // last field (5) must pass through unchanged both ways.
  const auto one = rome->resolve({2024, 7, 1, 12, 0, 0, 5});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], utc_instant({2024, 7, 1, 10, 0, 0, 5}));
  EXPECT_EQ(rome->offset_at(one[0]), 7200);
  EXPECT_EQ(rome->to_local(one[0]), (LocalDateTime{2024, 7, 1, 12, 0, 0, 5}));
}

TEST(LocalZone, WalkingAYearKeepsGapsOverlapsAndRoundTripsExact) {
  // Resolving nearby times one after another goes through the period cache; every answer must
  // still match the zone's rules, especially just before and after each transition.
  auto rome = LocalZone::named("Europe/Rome");
  ASSERT_NE(rome, nullptr);
  int gaps = 0, overlaps = 0;
  // Every quarter hour of 2024 is checked: 366 days times 96 steps, 35136 local times. Each
  // instant found must map back to exactly the same local time.
  for (std::int64_t day = days_from_civil(2024, 1, 1); day < days_from_civil(2025, 1, 1); ++day) {
    for (unsigned minute = 0; minute < 24 * 60; minute += 15) {
      std::int64_t y;
      unsigned m, d;
      civil_from_days(day, y, m, d);
      const LocalDateTime l{static_cast<int>(y), m, d, minute / 60, minute % 60, 0, 0};
      const auto found = rome->resolve(l);
      if (found.empty()) ++gaps;
      if (found.size() == 2) ++overlaps;
      for (const auto& i : found)
        ASSERT_EQ(rome->to_local(i), l) << y << "-" << m << "-" << d << " " << minute;
    }
  }
  // The four quarter hours 02:00, 02:15, 02:30 and 02:45 of the spring day; the autumn overlap
  // counts the same four.
  EXPECT_EQ(gaps, 4);      // 2024-03-31 02:00..02:45
  EXPECT_EQ(overlaps, 4);  // 2024-10-27 02:00..02:45
  // A far date after a near one, and a different zone, never reuse the cached period.
  EXPECT_EQ(rome->resolve({1950, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({1950, 7, 1, 11, 0, 0, 0}));
  // Tokyo is UTC+9 with no transition here, so 12:00 gives 03:00 UTC. Rome is asked again
  // afterwards so that state left by Tokyo or by the 1950 lookup cannot leak into its answer.
  auto tokyo = LocalZone::named("Asia/Tokyo");
  EXPECT_EQ(tokyo->resolve({2024, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({2024, 7, 1, 3, 0, 0, 0}));
  EXPECT_EQ(rome->resolve({2024, 7, 1, 12, 0, 0, 0}).at(0), utc_instant({2024, 7, 1, 10, 0, 0, 0}));
}

TEST(LocalZone, FromEnvironmentHonoursTz) {
  {
    // ScopedEnv sets TZ only for this block. New York in January is five hours behind UTC.
    mirvek::testing::ScopedEnv tz("TZ", "America/New_York");
    EXPECT_EQ(LocalZone::from_environment()->offset_at(utc_instant({2024, 1, 15, 12, 0, 0, 0})), -5 * 3600);
  }
  {
    // A leading colon in TZ must still name the zone.
    mirvek::testing::ScopedEnv tz("TZ", ":Asia/Tokyo");
    EXPECT_EQ(LocalZone::from_environment()->offset_at(utc_instant({2024, 1, 15, 12, 0, 0, 0})), 9 * 3600);
  }
  // A fixed zone of +3600 seconds puts 01:00 local at 00:00 UTC.
  EXPECT_EQ(LocalZone::fixed(3600)->resolve({2024, 1, 1, 1, 0, 0, 0}).at(0),
            utc_instant({2024, 1, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace mirvek
