// The machine's own clocks over clock_gettime(2) and nanosleep(2).
#include "sysclock.h"

#include <cerrno>
#include <sched.h>
#include <time.h>

int64_t PlatformClockNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The nanoseconds are truncated to whole milliseconds, so 5 s and 999999 ns give 5000.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t PlatformClockMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void PlatformClockSleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so each retry after EINTR sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

int32_t PlatformClockUtcOffset(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  return int32_t(tmv.tm_gmtoff);
}

timespec PlatformClockDeadline(uint32_t ms) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += long(ms % 1000) * 1000000L;
  // The two nanosecond parts sum below two seconds, so one carry is enough: 0.7 s now plus 500 ms
  // gives 1.2 s, stored as one second more and 0.2 s.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return until;
}

uint32_t PlatformClockMsUntil(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t leftNs = (int64_t(deadline.tv_sec) - int64_t(now.tv_sec)) * 1000000000LL +
                         (int64_t(deadline.tv_nsec) - int64_t(now.tv_nsec));
  if (leftNs <= 0) return 0;
  // Adding 999999 rounds up, so 1 ns left gives 1 ms, not 0.
  return uint32_t((leftNs + 999999) / 1000000);
}
