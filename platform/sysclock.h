// The machine's own clocks: wall-clock time, a monotonic millisecond count,
// pauses and the local zone's offset. This is the real clock under base's
// clock service, and the clock of waits that take real time whatever clock a
// host supplies (lock patience, thread and process waits).
#pragma once
#include <cstdint>
#include <ctime>

// Unix time in milliseconds (wall clock).
int64_t PlatformClockNowMs();
// Milliseconds of the monotonic clock from an arbitrary start.
uint64_t PlatformClockMonotonicMs();
// Pauses the calling thread for ms milliseconds (0 yields); a signal does not
// cut the pause short.
void PlatformClockSleep(uint32_t ms);
// Seconds east of UTC of the local zone at a Unix time.
int32_t PlatformClockUtcOffset(int64_t unixSeconds);
// The CLOCK_MONOTONIC instant ms milliseconds from now, for timed waits.
timespec PlatformClockDeadline(uint32_t ms);
// Milliseconds left until a deadline of PlatformClockDeadline, rounded up
// (a wait that ends when this says 0 has lasted its whole time, to the
// nanosecond); 0 once it has passed.
uint32_t PlatformClockMsUntil(const timespec& deadline);
