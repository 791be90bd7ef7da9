#include "clock.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

int64_t RealNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t RealTickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void RealSleepMs(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

int32_t RealUtcOffset(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return int32_t(tmv.tm_gmtoff);
}

const KovaClockTable kRealClock = {KOVA_CLOCK_TABLE_VERSION, RealNowMs, RealTickMs,
                                   RealSleepMs, RealUtcOffset};

const KovaClockTable* LookUp() {
  auto* t = static_cast<const KovaClockTable*>(dlsym(RTLD_DEFAULT, "KovaHostClock"));
  if (t && t->version == KOVA_CLOCK_TABLE_VERSION && t->NowMs && t->TickMs && t->SleepMs &&
      t->UtcOffset)
    return t;
  return &kRealClock;
}

const KovaClockTable& Table() {
  static const KovaClockTable* table = LookUp();  // thread-safe one-time look-up
  return *table;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (Howard Hinnant).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

int64_t ClockNowMs() { return Table().NowMs(); }
int64_t ClockNowSeconds() {
  int64_t ms = Table().NowMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}
uint32_t ClockTickCount() { return Table().TickMs(); }
uint32_t ClockRealTickCount() { return RealTickMs(); }
void ClockRealSleep(uint32_t ms) { RealSleepMs(ms); }
void ClockSleep(uint32_t ms) { Table().SleepMs(ms); }
bool ClockIsVirtual() { return &Table() != &kRealClock; }

ClockLocal ClockLocalTime(int64_t unixSeconds) {
  ClockLocal r{};
  r.utcOffset = Table().UtcOffset(unixSeconds);
  int64_t local = unixSeconds + r.utcOffset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  r.hour = int(secs / 3600);
  r.minute = int(secs / 60 % 60);
  r.second = int(secs % 60);
  r.weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // civil_from_days
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  r.year = int(y);
  r.month = int(m);
  r.day = int(d);
  r.yearDay = int(days - DaysFromCivil(y, 1, 1));
  return r;
}

int64_t ClockFromLocal(int year, int month, int day, int hour, int minute, int second) {
  int64_t local = DaysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                  minute * 60 + second;
  // The offset depends on the instant; two passes settle it across DST edges.
  int64_t guess = local - Table().UtcOffset(local);
  return local - Table().UtcOffset(guess);
}
