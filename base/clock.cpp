/*
 * Routes every time reading, tick and pause through one table of function pointers that is looked
 * up once, on first use. The table is a host's exported table when it is complete and of the
 * current version, and the real platform clock otherwise. Calendar fields come from the civil-date
 * helpers plus the table's UTC offset, so a host clock also sets the local time.
 */
#include "clock.h"

#include "civil.h"
#include "sysclock.h"

#include <dlfcn.h>

#include <atomic>

namespace {

uint32_t RealTickMs() { return uint32_t(PlatformClockMonotonicMs()); }

const KovaClockTable kRealClock = {KOVA_CLOCK_TABLE_VERSION, PlatformClockNowMs, RealTickMs,
                                   PlatformClockSleep, PlatformClockUtcOffset};

const KovaClockTable* LookUp() {
  auto* t = static_cast<const KovaClockTable*>(dlsym(RTLD_DEFAULT, "KovaHostClock"));
  // A table with another version or any null function is ignored, and the real clock is used
  // instead.
  if (t && t->version == KOVA_CLOCK_TABLE_VERSION && t->NowMs && t->TickMs && t->SleepMs &&
      t->UtcOffset)
    return t;
  return &kRealClock;
}

const KovaClockTable& Table() {
  static const KovaClockTable* table = LookUp();  // thread-safe one-time look-up
  return *table;
}

}  // namespace

int64_t ClockNowMs() { return Table().NowMs(); }
int64_t ClockNowSeconds() {
  return CivilFloorDiv(Table().NowMs(), 1000);
}
uint32_t ClockTickCount() { return Table().TickMs(); }
uint32_t ClockRealTickCount() { return RealTickMs(); }
void ClockRealSleep(uint32_t ms) { PlatformClockSleep(ms); }
void ClockSleep(uint32_t ms) { Table().SleepMs(ms); }
bool ClockIsVirtual() { return &Table() != &kRealClock; }

ClockLocal ClockLocalTime(int64_t unixSeconds) {
  ClockLocal r{};
  r.utcOffset = Table().UtcOffset(unixSeconds);
  int64_t local = unixSeconds + r.utcOffset;
  // Floor division keeps secs in 0..86399 before 1970: local -1 gives days -1, which is 23:59:59
  // on 1969-12-31.
  int64_t days = CivilFloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  r.hour = int(secs / 3600);
  r.minute = int(secs / 60 % 60);
  r.second = int(secs % 60);
  r.weekday = CivilWeekday(days);
  const CivilDate date = CivilDateFromDays(days);
  r.year = int(date.year);
  r.month = int(date.month);
  r.day = int(date.day);
  r.yearDay = int(days - CivilDaysFromDate(date.year, 1, 1));
  return r;
}

int64_t ClockFromLocal(int year, int month, int day, int hour, int minute, int second) {
  int64_t local = CivilDaysFromDate(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                  minute * 60 + second;
  // The offset depends on the instant; two passes settle it across DST edges.
  int64_t guess = local - Table().UtcOffset(local);
  return local - Table().UtcOffset(guess);
}
