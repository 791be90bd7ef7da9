// A clock for a program under test, loaded with LD_PRELOAD: the base
// library's clock service finds it under its well-known name and takes time
// from it. A pause of N ms takes N / 100 ms of real time and moves the clock
// on by N, so a minute of waiting passes in under a second.
#include <time.h>

#include <atomic>
#include <cstdint>

#include "clock.h"

namespace {

std::atomic<int64_t> g_ahead{0};

int64_t RealMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowMs() { return RealMs(CLOCK_REALTIME) + g_ahead; }
uint32_t TickMs() { return uint32_t(RealMs(CLOCK_MONOTONIC) + g_ahead); }
void SleepMs(uint32_t ms) {
  timespec ts{0, long(ms / 100) * 1000000L};
  nanosleep(&ts, nullptr);
  g_ahead += ms;
}
int32_t UtcOffset(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm local {};
  localtime_r(&t, &local);
  return int32_t(local.tm_gmtoff);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const KovaClockTable KovaHostClock = {
    KOVA_CLOCK_TABLE_VERSION, NowMs, TickMs, SleepMs, UtcOffset};
