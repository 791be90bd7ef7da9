/*
 * Turns 32-bit Unix seconds into local calendar fields through the clock module, and formats
 * German and GMT texts from them. Times pass through Resolve, so 0 means now, and Local reads the
 * fields from ClockLocalTime. Text functions write into the caller's buffer or, through Target,
 * into their own thread_local buffer. DayNumber lets "today", "yesterday" and "tomorrow" be
 * decided by calendar day, even across year ends.
 */
#include "timetext.h"

#include <time.h>

#include <cstdio>

#include "clock.h"
#include "strhelpers.h"

namespace {

constexpr const char* kWeekdays[7] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                      "Donnerstag", "Freitag", "Samstag"};
constexpr const char* kMonths[12] = {"Januar",    "Februar", "M\xE4rz",    "April",
                                     "Mai",       "Juni",    "Juli",       "August",
                                     "September", "Oktober", "November",   "Dezember"};
constexpr const char* kWeekdaysEn[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthsEn[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t kBufSize = 128;
thread_local char t_dateTimeBuf[kBufSize];
thread_local char t_dateBuf[kBufSize];
thread_local char t_dateLongBuf[kBufSize];
thread_local char t_dayTimeBuf[kBufSize];
thread_local char t_gmtBuf[kBufSize];
thread_local char t_formatBuf[kBufSize];

int64_t Resolve(int32_t t) { return t == 0 ? ClockNowSeconds() : t; }

ClockLocal Local(int32_t t) { return ClockLocalTime(Resolve(t)); }

// The local calendar day as a running day number, for "same day" and
// "consecutive days" tests that hold across year ends.
int64_t DayNumber(const ClockLocal& l) {
  // Counts the days before the year, with leap days by the Gregorian rule, and adds yearDay. From
  // the last day of 2024 to the first of 2025, the year part grows by 366 while yearDay falls by
  // 365, so the number rises by exactly 1.
  int64_t y = l.year - 1;
  return y * 365 + y / 4 - y / 100 + y / 400 + l.yearDay;
}

// The caller's buffer, or the function's own when none is given.
char* Target(char* buf, size_t& size, char* own) {
  // size is a reference: choosing the own buffer sets it to kBufSize, so the caller's snprintf
  // uses the right limit.
  if (!buf || size == 0) {
    size = kBufSize;
    return own;
  }
  return buf;
}

}  // namespace

int32_t TimeNow() { return int32_t(ClockNowSeconds()); }

int32_t TimeSecondsOfDay(int32_t t) {
  ClockLocal l = Local(t);
  return l.second + 60 * l.minute + 3600 * l.hour;
}

int TimeWeekday(int32_t t) { return Local(t).weekday; }
const char* WeekdayName(int32_t t) { return kWeekdays[Local(t).weekday]; }
int TimeHour(int32_t t) { return Local(t).hour; }
int TimeMinute(int32_t t) { return Local(t).minute; }
int TimeSecond(int32_t t) { return Local(t).second; }
int TimeDay(int32_t t) { return Local(t).day; }
int TimeMonth(int32_t t) { return Local(t).month; }
const char* MonthName(int32_t t) { return kMonths[Local(t).month - 1]; }
int TimeYear(int32_t t) { return Local(t).year; }

int32_t MakeDate(int day, int month, int year) {
  if (day < 1) day = 1;
  if (day > 31) day = 31;
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  if (year < 1900) year = 1900;
  // The clamped date is passed to ClockFromLocal at 00:00:00 local time.
  return int32_t(ClockFromLocal(year, month, day, 0, 0, 0));
}

int32_t SystemTimeToTime(const SystemTime* st) {
  if (!st) return 0;
  return int32_t(ClockFromLocal(st->year, st->month, st->day, st->hour, st->minute, st->second));
}

int32_t TimeUtcOffset() { return ClockLocalTime(ClockNowSeconds()).utcOffset; }
int32_t UtcToLocalTime(int32_t t) { return t + TimeUtcOffset(); }
int32_t LocalToUtcTime(int32_t t) { return t - TimeUtcOffset(); }

char* DateTimeText(int32_t t, char* buf, size_t size) {
  char* out = Target(buf, size, t_dateTimeBuf);
  ClockLocal l = Local(t);
  snprintf(out, size, "%02d.%02d.%04d %02d:%02d:%02d", l.day, l.month, l.year, l.hour, l.minute,
           l.second);
  return out;
}

char* DateText(int32_t t) {
  ClockLocal l = Local(t);
  snprintf(t_dateBuf, kBufSize, "%d. %s %d", l.day, kMonths[l.month - 1], l.year);
  return t_dateBuf;
}

char* DateTextLong(int32_t t, char* buf, size_t size) {
  char* out = Target(buf, size, t_dateLongBuf);
  ClockLocal l = Local(t);
  snprintf(out, size, "%d. %s %d, %02d:%02d:%02d Uhr", l.day, kMonths[l.month - 1], l.year, l.hour,
           l.minute, l.second);
  return out;
}

char* DayTimeText(int32_t t) {
  ClockLocal l = Local(t);
  ClockLocal now = Local(0);
  // Today is judged by local calendar day, so yesterday at 23:59 already gets the date form.
  if (DayNumber(l) == DayNumber(now))
    snprintf(t_dayTimeBuf, kBufSize, "%02d:%02d Uhr", l.hour, l.minute);
  else
    snprintf(t_dayTimeBuf, kBufSize, "%d.%d., %02d:%02d Uhr", l.day, l.month, l.hour, l.minute);
  return t_dayTimeBuf;
}

char* GmtDateText(int32_t t, char* buf, size_t size) {
  char* out = Target(buf, size, t_gmtBuf);
  time_t tt = time_t(Resolve(t));
  struct tm u {};
  gmtime_r(&tt, &u);
  snprintf(out, size, "%s, %02d. %s %d %02d:%02d:%02d GMT", kWeekdaysEn[u.tm_wday], u.tm_mday,
           kMonthsEn[u.tm_mon], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
  return out;
}

char* TimeFormat(int32_t t, char* buf, size_t size, const char* format) {
  char* out = Target(buf, size, t_formatBuf);
  ClockLocal l = Local(t);
  struct tm tmv {};
  tmv.tm_sec = l.second;
  tmv.tm_min = l.minute;
  tmv.tm_hour = l.hour;
  tmv.tm_mday = l.day;
  tmv.tm_mon = l.month - 1;
  tmv.tm_year = l.year - 1900;
  tmv.tm_wday = l.weekday;
  tmv.tm_yday = l.yearDay;
  tmv.tm_isdst = -1;
  // The fields come from the clock's local values, not from localtime. tm_zone is empty, so %Z
  // yields nothing.
  tmv.tm_gmtoff = l.utcOffset;
  tmv.tm_zone = "";
  out[0] = 0;
  // strftime returns 0 when the result does not fit, and the text is then emptied. A null format
  // leaves it empty as well.
  if (format && strftime(out, size, format, &tmv) == 0) out[0] = 0;
  return out;
}

char* RelativeTimeText(char* buf, size_t size, int32_t then, int32_t now) {
  if (!buf || size == 0) return buf;
  if (now == 0) now = TimeNow();
  if (then == 0) {
    StrLCopy(buf, "nie", size);
    return buf;
  }
  // Both times are compared as unsigned values. A then equal to now counts as past: "vor 0
  // Sekunden".
  uint32_t uThen = uint32_t(then), uNow = uint32_t(now);
  bool past = uThen <= uNow;
  const char* dir = past ? "vor" : "in";
  uint32_t d = past ? uNow - uThen : uThen - uNow;
  // Under a day, whole units are truncated: 7,199 seconds give "vor 1 Stunde" and 7,200 give "vor
  // 2 Stunden".
  if (d < 60) {
    snprintf(buf, size, "%s %u Sekunde%s", dir, d, d == 1 ? "" : "n");
  } else if (d < 3600) {
    snprintf(buf, size, "%s %u Minute%s", dir, d / 60, d / 60 == 1 ? "" : "n");
  } else if (d < 86400) {
    snprintf(buf, size, "%s %u Stunde%s", dir, d / 3600, d / 3600 == 1 ? "" : "n");
  } else {
    ClockLocal a = Local(then);
    ClockLocal b = Local(now);
    // From a full day on, calendar days decide. A then 30 hours before now that falls on the
    // previous day gives "gestern"; other days get a date, with the year only when it differs.
    if (DayNumber(a) + 1 == DayNumber(b))
      snprintf(buf, size, "gestern, %02d:%02d Uhr", a.hour, a.minute);
    else if (DayNumber(b) + 1 == DayNumber(a))
      snprintf(buf, size, "morgen, %02d:%02d Uhr", a.hour, a.minute);
    else if (a.year == b.year)
      snprintf(buf, size, "%02d.%02d., %02d:%02d Uhr", a.day, a.month, a.hour, a.minute);
    else
      snprintf(buf, size, "%02d.%02d.%04d, %02d:%02d Uhr", a.day, a.month, a.year, a.hour,
               a.minute);
  }
  return buf;
}
