// Clock and pause service: every time reading, tick count and pause of the
// system goes through here.
//
// By default this is the real clock. A host program may export a clock table
// under the name "KovaHostClock" (an executable linked with -rdynamic); the
// first use looks it up once and, when present, takes time, tick counts and
// pauses from it. The dialog-manager stand-in uses this to give each dialog a
// virtual clock, so a scripted call runs in milliseconds and gives the same
// transcript every time.
#pragma once
#include <cstdint>

#include "clocktable.h"

// Current Unix time in milliseconds.
int64_t ClockNowMs();
// Current Unix time in seconds (64-bit; records truncate to 32 bits).
int64_t ClockNowSeconds();
// Milliseconds from an arbitrary start, wrapping at 2^32 like a tick count.
uint32_t ClockTickCount();
// Milliseconds of the real monotonic clock, wrapping at 2^32, whatever clock a
// host supplies: for waits on other threads (lock time-outs), which take real
// time also on a thread that runs on a virtual clock.
uint32_t ClockRealTickCount();
// Pauses the calling thread for ms milliseconds of real time, whatever clock
// a host supplies (the pauses of waits on other threads and processes).
void ClockRealSleep(uint32_t ms);
// Pauses the calling thread for ms milliseconds (0 yields).
void ClockSleep(uint32_t ms);
// Breaks a Unix time into local calendar fields (tm_year etc. as in struct tm;
// *utcOffset receives seconds east of UTC when not null).
struct ClockLocal {
  int year, month, day;        // 1-based month and day
  int hour, minute, second;
  int weekday;                 // 0 = Sunday
  int yearDay;                 // 0-based
  int32_t utcOffset;
};
ClockLocal ClockLocalTime(int64_t unixSeconds);
// Converts local calendar fields back to a Unix time.
int64_t ClockFromLocal(int year, int month, int day, int hour, int minute, int second);
// True when a host clock table is in use.
bool ClockIsVirtual();
