/*
 * Checks that converting day counts to calendar dates and back returns the same count for far
 * negative and far positive values, and that Instant millisecond arithmetic carries and borrows
 * across the seconds field.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "common/calendar.h"

namespace mirvek {
namespace {

TEST(Time, CivilDaysRoundTripAcrossEras) {
  for (std::int64_t z : {-719468LL, -1LL, 0LL, 1LL, 19000LL, 2932896LL}) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    EXPECT_EQ(days_from_civil(y, m, d), z);
  }
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  // 900,000,000 ns plus 200 ms makes 1,100,000,000 ns, so one second carries over and the result
  // is {11, 100,000,000}. The next line borrows the same second the other way.
  EXPECT_EQ(add_millis(Instant{10, 900'000'000}, 200), (Instant{11, 100'000'000}));
  EXPECT_EQ(add_millis(Instant{10, 100'000'000}, -200), (Instant{9, 900'000'000}));
  EXPECT_EQ(millis_between(Instant{11, 100'000'000}, Instant{10, 900'000'000}), 200);
}

}  // namespace
}  // namespace mirvek
