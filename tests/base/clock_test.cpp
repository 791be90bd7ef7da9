#include "clock.h"

#include <gtest/gtest.h>

TEST(Clock, LocalTimeRoundTripsAndKnowsTheWeekday) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    int y, mo, d, h, mi, s, weekday, offset;
  } cases[] = {
      {2024, 1, 31, 7, 5, 9, 3, 3600},       // winter time
      {2024, 7, 1, 12, 0, 0, 1, 7200},       // summer time
      {2000, 2, 29, 23, 59, 59, 2, 3600},    // leap day
      {2038, 1, 19, 4, 14, 8, 2, 3600},      // past the 32-bit signed limit in UTC
  };
  for (const auto& c : cases) {
    int64_t t = ClockFromLocal(c.y, c.mo, c.d, c.h, c.mi, c.s);
    ClockLocal l = ClockLocalTime(t);
    EXPECT_EQ(l.year, c.y);
    EXPECT_EQ(l.month, c.mo);
    EXPECT_EQ(l.day, c.d);
    EXPECT_EQ(l.hour, c.h);
    EXPECT_EQ(l.minute, c.mi);
    EXPECT_EQ(l.second, c.s);
    EXPECT_EQ(l.weekday, c.weekday);
    EXPECT_EQ(l.utcOffset, c.offset);
  }
}

TEST(Clock, RealClockWithoutHost) {
  EXPECT_FALSE(ClockIsVirtual());
  uint32_t t0 = ClockTickCount();
  ClockSleep(20);
  EXPECT_GE(uint32_t(ClockTickCount() - t0), 19u);
  EXPECT_GT(ClockNowSeconds(), 1700000000);
}
