/* The clock table a host program exports under the name "KovaHostClock"
 * (see clock.h). Plain C, so that the database's NOW() extension (a C
 * module) reads the same record as the clock service. */
#ifndef KOVA_CLOCKTABLE_H
#define KOVA_CLOCKTABLE_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KOVA_CLOCK_TABLE_VERSION = 1 };

/* Every function answers for the calling thread: a dialog thread sees its
 * dialog's clock, other threads the real one. */
struct KovaClockTable {
  uint32_t version;                          /* KOVA_CLOCK_TABLE_VERSION */
  int64_t (*NowMs)(void);                    /* Unix time in milliseconds */
  uint32_t (*TickMs)(void);                  /* ms since an arbitrary start, wrapping */
  void (*SleepMs)(uint32_t ms);              /* pause the calling thread */
  int32_t (*UtcOffset)(int64_t unixSeconds); /* seconds east of UTC at that time */
};

#ifdef __cplusplus
}
#endif
#endif
