// Times as 32-bit Unix seconds: the clock, local calendar fields, times from
// dates, and the German (and GMT) texts users see. A time of 0 given to any
// of these functions means now (except UtcToLocalTime / LocalToUtcTime).
//
// Texts of the functions that may use their own buffer are kept per thread:
// such a text stays valid until the same thread calls the same function again.
#pragma once
#include <cstddef>
#include <cstdint>

// A date and time as the operating system's date-time record holds it.
struct SystemTime {
  uint16_t year;
  uint16_t month;         // 1-12
  uint16_t weekday;       // 0 = Sunday (ignored by SystemTimeToTime)
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;  // ignored by SystemTimeToTime
};

// Current time in Unix seconds.
int32_t TimeNow();
// Seconds since local midnight (0-86399).
int32_t TimeSecondsOfDay(int32_t t);
// Local weekday 0-6, 0 = Sunday.
int TimeWeekday(int32_t t);
// German weekday name ("Sonntag" ...).
const char* WeekdayName(int32_t t);
int TimeHour(int32_t t);
int TimeMinute(int32_t t);
int TimeSecond(int32_t t);
// Local day of the month 1-31.
int TimeDay(int32_t t);
// Local month 1-12.
int TimeMonth(int32_t t);
// German month name ("Januar" ... "M\xE4rz" ...), Latin-1.
const char* MonthName(int32_t t);
// Local year, four digits.
int TimeYear(int32_t t);
// Local midnight at the start of a date; day clamped to 1-31, month to 1-12,
// a year below 1900 counts as 1900.
int32_t MakeDate(int day, int month, int year);
// The time of a local date and time.
int32_t SystemTimeToTime(const SystemTime* st);
// Local clock minus UTC clock now, in seconds.
int32_t TimeUtcOffset();
// t + TimeUtcOffset() (0 stays the time 0).
int32_t UtcToLocalTime(int32_t t);
// t - TimeUtcOffset().
int32_t LocalToUtcTime(int32_t t);

// "05.03.2015 07:08:09" into buf (or the function's own buffer when buf is
// null or size 0); returns the text.
char* DateTimeText(int32_t t, char* buf, size_t size);
// "5. M\xE4rz 2015" in the function's own buffer.
char* DateText(int32_t t);
// "5. M\xE4rz 2015, 07:08:09 Uhr" into buf (or the own buffer).
char* DateTextLong(int32_t t, char* buf, size_t size);
// "07:08 Uhr" for a time of today, else "5.3., 07:08 Uhr"; own buffer.
char* DayTimeText(int32_t t);
// "Thu, 05. Mar 2015 06:08:09 GMT" into buf (or the own buffer).
char* GmtDateText(int32_t t, char* buf, size_t size);
// strftime of the local fields of t into buf (or the own buffer).
char* TimeFormat(int32_t t, char* buf, size_t size, const char* format);
// German text of then seen from now ("vor 2 Stunden", "gestern, 08:15 Uhr",
// "nie" for then 0) into buf; returns buf.
char* RelativeTimeText(char* buf, size_t size, int32_t then, int32_t now);
