/*
 * Tests the German date and time texts under a fixed CET zone set through TZ. Each formatter takes
 * seconds since 1970 and treats 0 as now. It writes into the caller's buffer, cut to its size, or
 * into a per-thread buffer of its own when none is given. MakeDate and SystemTimeToTime convert
 * the other way, and RelativeTimeText words a moment by its distance from another.
 */
#include "timetext.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <thread>

namespace {

// Central European Time without tzdata.
void UseCet() {
  // A POSIX rule string: UTC+1, with summer time from the last Sunday of March to the last Sunday
  // of October, ending at 03:00, so no zone database is needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
}

constexpr int32_t kMarch5 = 1425535689;  // 2015-03-05 07:08:09 CET

}  // namespace

TEST(TimeText, GermanTextsOfOneMoment) {
  UseCet();
  char buf[128];
  EXPECT_STREQ(DateTimeText(kMarch5, buf, sizeof buf), "05.03.2015 07:08:09");
  EXPECT_STREQ(DateTextLong(kMarch5, buf, sizeof buf), "5. M\xE4rz 2015, 07:08:09 Uhr");
  EXPECT_STREQ(DateText(kMarch5), "5. M\xE4rz 2015");
  // The GMT text is one hour earlier, since this March date falls outside summer time.
  EXPECT_STREQ(GmtDateText(kMarch5, buf, sizeof buf), "Thu, 05. Mar 2015 06:08:09 GMT");
  EXPECT_STREQ(WeekdayName(kMarch5), "Donnerstag");
  EXPECT_STREQ(MonthName(kMarch5), "M\xE4rz");
  // TimeFormat takes strftime-style patterns and names the weekday in English, unlike WeekdayName.
  EXPECT_STREQ(TimeFormat(kMarch5, buf, sizeof buf, "%Y-%m-%d %H:%M %A"), "2015-03-05 07:08 Thursday");
  EXPECT_EQ(TimeSecondsOfDay(kMarch5), 7 * 3600 + 8 * 60 + 9);
  // Weekdays count from Sunday as 0, so Thursday is 4.
  EXPECT_EQ(TimeWeekday(kMarch5), 4);
  EXPECT_EQ(TimeHour(kMarch5), 7);
  EXPECT_EQ(TimeMinute(kMarch5), 8);
  EXPECT_EQ(TimeSecond(kMarch5), 9);
  EXPECT_EQ(TimeDay(kMarch5), 5);
  EXPECT_EQ(TimeMonth(kMarch5), 3);
  EXPECT_EQ(TimeYear(kMarch5), 2015);
  // summer time: 2015-07-01 22:00 UTC is 2 July, 00:00 local
  EXPECT_STREQ(DateTimeText(1435788000, buf, sizeof buf), "02.07.2015 00:00:00");
  EXPECT_STREQ(GmtDateText(1435788000, buf, sizeof buf), "Wed, 01. Jul 2015 22:00:00 GMT");
}

TEST(TimeText, EveryMonthAndWeekdayName) {
  UseCet();
  const char* months[] = {"Januar", "Februar", "M\xE4rz",    "April",   "Mai",      "Juni",
                          "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  for (int m = 1; m <= 12; m++) EXPECT_STREQ(MonthName(MakeDate(15, m, 2015)), months[m - 1]);
  const char* days[] = {"Sonntag", "Montag", "Dienstag", "Mittwoch",
                        "Donnerstag", "Freitag", "Samstag"};
  for (int d = 0; d < 7; d++)  // 1 March 2015 was a Sunday
    EXPECT_STREQ(WeekdayName(MakeDate(1 + d, 3, 2015)), days[d]);
}

TEST(TimeText, CutToTheCallersBuffer) {
  UseCet();
  char buf[6];
  EXPECT_STREQ(DateTimeText(kMarch5, buf, sizeof buf), "05.03");
  EXPECT_STREQ(DateTextLong(kMarch5, buf, sizeof buf), "5. M\xE4");
  char small[8];
  // "vor 2 Stunden" is cut to 7 characters.
  EXPECT_STREQ(RelativeTimeText(small, sizeof small, kMarch5 - 7200, kMarch5), "vor 2 S");
  // no buffer: the function's own
  char* own = DateTimeText(kMarch5, nullptr, 0);
  EXPECT_STREQ(own, "05.03.2015 07:08:09");
  // A buffer with size 0 is treated like no buffer, so the call returns the same own buffer.
  EXPECT_EQ(DateTimeText(kMarch5, buf, 0), own);
}

TEST(TimeText, MakeDateGivesLocalMidnightAndClamps) {
  UseCet();
  // 07:08:09 is 25689 seconds, so local midnight is kMarch5 - 25689.
  EXPECT_EQ(MakeDate(5, 3, 2015), kMarch5 - (7 * 3600 + 8 * 60 + 9));
  // in summer too (the local midnight, not one hour later)
  EXPECT_EQ(MakeDate(2, 7, 2015), 1435788000);
  struct Clamp {
    int d, m, y, cd, cm, cy;
  } clamps[] = {{0, 3, 2015, 1, 3, 2015},   {40, 1, 2015, 31, 1, 2015},
                {10, 0, 2015, 10, 1, 2015}, {10, 13, 2015, 10, 12, 2015},
                {1, 1, 1800, 1, 1, 1900}};
  // Out-of-range parts are clamped, not rolled over. Day 0 becomes 1, day 40 of January becomes
  // 31, months 0 and 13 become 1 and 12, and year 1800 becomes 1900.
  for (const Clamp& c : clamps)
    EXPECT_EQ(MakeDate(c.d, c.m, c.y), MakeDate(c.cd, c.cm, c.cy)) << c.d << "." << c.m << "." << c.y;
  SystemTime st{2015, 3, 0, 5, 7, 8, 9, 999};
  EXPECT_EQ(SystemTimeToTime(&st), kMarch5);
}

TEST(TimeText, ZeroMeansNow) {
  UseCet();
  for (int tries = 0; tries < 3; tries++) {
    int32_t before = TimeNow();
    char a[32], b[32];
    DateTimeText(0, a, sizeof a);
    DateTimeText(before, b, sizeof b);
    // If the clock ticked between the calls the two texts may differ, so the round is retried, up
    // to three times.
    if (TimeNow() != before) continue;  // a second boundary in between
    EXPECT_STREQ(a, b);
    EXPECT_EQ(TimeYear(0), TimeYear(before));
    EXPECT_EQ(TimeSecondsOfDay(0), TimeSecondsOfDay(before));
    break;
  }
  int32_t offset = TimeUtcOffset();
  // The offset is 3600 in winter and 7200 in summer, depending on when the test runs.
  EXPECT_TRUE(offset == 3600 || offset == 7200);
  // The conversions apply the current offset whatever the moment's own season, so epoch 0 and
  // kMarch5 both shift by it.
  EXPECT_EQ(UtcToLocalTime(0), offset);  // here 0 is the time 0
  EXPECT_EQ(LocalToUtcTime(0), -offset);
  EXPECT_EQ(UtcToLocalTime(kMarch5), kMarch5 + offset);
}

// Under a minute the text counts seconds, under an hour minutes, under a day hours, all rounded
// down (+90 s gives "in 1 Minute"). Beyond a day it goes by calendar day: yesterday or tomorrow
// with the time, otherwise day and month, with the year added when it differs. 0 gives "nie".
TEST(TimeText, RelativeTimes) {
  UseCet();
  const int32_t now = kMarch5;  // Thursday 07:08:09
  struct Case {
    int32_t then, now;
    const char* text;
  } cases[] = {
      {now, now, "vor 0 Sekunden"},
      {0, now, "nie"},
      {now - 1, now, "vor 1 Sekunde"},
      {now - 59, now, "vor 59 Sekunden"},
      {now - 60, now, "vor 1 Minute"},
      {now + 90, now, "in 1 Minute"},
      {now - 3599, now, "vor 59 Minuten"},
      {now - 7200, now, "vor 2 Stunden"},
      {now + 3600, now, "in 1 Stunde"},
      {now - 86399, now, "vor 23 Stunden"},
      {now - 86400, now, "gestern, 07:08 Uhr"},
      {now + 86400, now, "morgen, 07:08 Uhr"},
      {now + 7 * 3600 - 30 * 3600, now + 7 * 3600, "gestern, 08:08 Uhr"},  // 30 hours ago
      {now - 3 * 86400, now, "02.03., 07:08 Uhr"},
      {now + 10 * 86400, now, "15.03., 07:08 Uhr"},
      // 31 December 08:15 seen from 2 January
      {1420010100, 1420192800, "31.12.2014, 08:15 Uhr"},
      // 31 December 23:00 seen from 1 January 23:30: the calendar day before
      {1420063200, 1420151400, "gestern, 23:00 Uhr"},
      // a year and a day ago is not yesterday
      {now - 366 * 86400, now, "04.03.2014, 07:08 Uhr"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_STREQ(RelativeTimeText(buf, sizeof buf, c.then, c.now), c.text) << c.then << " " << c.now;
  }
}

TEST(TimeText, DayTimeTextShortOnlyForToday) {
  UseCet();
  int32_t now = TimeNow();
  char expect[64];
  snprintf(expect, sizeof expect, "%02d:%02d Uhr", TimeHour(now), TimeMinute(now));
  std::string today = DayTimeText(now);
  // The texts are compared only if the second has not changed meanwhile, since a change could move
  // the minute.
  if (TimeNow() == now) {
    EXPECT_EQ(today, expect);
  }
  int32_t before = now - 2 * 86400;
  snprintf(expect, sizeof expect, "%d.%d., %02d:%02d Uhr", TimeDay(before), TimeMonth(before),
           TimeHour(before), TimeMinute(before));
  EXPECT_STREQ(DayTimeText(before), expect);
  // the same day of the year, one year earlier
  int32_t lastYear = now - 365 * 86400;
  struct tm a {}, b {};
  time_t tn = now, tl = lastYear;
  localtime_r(&tn, &a);
  localtime_r(&tl, &b);
  // A leap day between the two moments shifts the day of the year. Taking that difference back
  // makes the expected text the same date a year earlier, still shown without a year.
  if (b.tm_yday != a.tm_yday) lastYear -= (b.tm_yday - a.tm_yday) * 86400;
  snprintf(expect, sizeof expect, "%d.%d., %02d:%02d Uhr", TimeDay(lastYear), TimeMonth(lastYear),
           TimeHour(lastYear), TimeMinute(lastYear));
  EXPECT_STREQ(DayTimeText(lastYear), expect);
}

TEST(TimeText, OwnBuffersBelongToTheirThread) {
  UseCet();
  char* mine = DateText(kMarch5);
  std::string other;
  char* theirs = nullptr;
  std::thread t([&] {
    theirs = DateText(kMarch5 + 86400);
    // The text is copied inside the thread, since that buffer belongs to it.
    other = theirs;
  });
  t.join();
  // Each thread gets its own buffer, so the other thread's call neither shares nor overwrites this
  // one.
  EXPECT_NE(mine, theirs);
  EXPECT_STREQ(mine, "5. M\xE4rz 2015");
  EXPECT_EQ(other, "6. M\xE4rz 2015");
}
