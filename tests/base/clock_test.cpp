/*
 * Checks the civil calendar conversions against fixed dates and against every day of years 1 to
 * 9999, then local time under a fixed zone, then the real tick clock.
 */
#include "clock.h"

#include <gtest/gtest.h>

#include "civil.h"

// Day counts and weekdays as Python's datetime gives them, across the ends of
// eras, centuries and the epoch.
TEST(Civil, DaysFromADateAndBack) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
    int weekday;
  } cases[] = {
      {1970, 1, 1, 0, 4},           {1969, 12, 31, -1, 3},        {1600, 2, 29, -135081, 2},
      {1900, 3, 1, -25508, 4},      {2000, 2, 29, 11016, 2},      {2026, 3, 2, 20514, 1},
      {2100, 12, 31, 47846, 5},     {1, 1, 1, -719162, 1},        {9999, 12, 31, 2932896, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CivilDaysFromDate(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    const CivilDate back = CivilDateFromDays(c.days);
    EXPECT_EQ(back.year, c.y) << c.days;
    EXPECT_EQ(back.month, c.m) << c.days;
    EXPECT_EQ(back.day, c.d) << c.days;
    EXPECT_EQ(CivilWeekday(c.days), c.weekday) << c.days;
  }
  // Every day of years 1 to 9999 maps to the next date and back.
  CivilDate prev = CivilDateFromDays(-719163);
  // prev starts at the day before 1-1-1, so the first pass succeeds only if that day converts to
  // December 31 of the year before.
  for (int64_t days = -719162; days <= 2932896; ++days) {
    const CivilDate date = CivilDateFromDays(days);
    ASSERT_EQ(CivilDaysFromDate(date.year, date.month, date.day), days);
    const bool nextDay = date.year == prev.year && date.month == prev.month && date.day == prev.day + 1;
    // A date that is not the next day of the same month must be the 1st of the following month, or
    // January 1st after the previous year's December.
    const bool nextMonth = date.day == 1 && (date.month == prev.month + 1 ||
                                             (date.month == 1 && prev.month == 12 && date.year == prev.year + 1));
    ASSERT_TRUE(nextDay || nextMonth) << days;
    prev = date;
  }
  // Floor division rounds toward minus infinity: -1 / 86400 gives -1 where C's / gives 0, so a
  // second before the epoch falls on day -1.
  EXPECT_EQ(CivilFloorDiv(-1, 86400), -1);
  EXPECT_EQ(CivilFloorDiv(-86400, 86400), -1);
  EXPECT_EQ(CivilFloorDiv(86399, 86400), 0);
}

TEST(Clock, LocalTimeRoundTripsAndKnowsTheWeekday) {
  // TZ is set and read in before any conversion, so the expected offsets of 3600 and 7200 hold
  // whatever zone the machine uses.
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
  // The difference is taken in uint32_t so it stays right if the tick counter wraps; 19 rather
  // than 20 allows for rounding.
  EXPECT_GE(uint32_t(ClockTickCount() - t0), 19u);
  EXPECT_GT(ClockNowSeconds(), 1700000000);
}
