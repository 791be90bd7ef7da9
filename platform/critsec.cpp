#include "critsec.h"

#include "sysclock.h"

#include <time.h>

void CritSecInit(CriticalSection* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void CritSecDelete(CriticalSection* cs) { pthread_mutex_destroy(&cs->mutex); }

int CritSecTryEnter(CriticalSection* cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }

int CritSecEnterWithin(CriticalSection* cs, uint32_t ms) {
  const timespec until = PlatformClockDeadline(ms);
  return pthread_mutex_clocklock(&cs->mutex, CLOCK_MONOTONIC, &until) == 0;
}

void CritSecEnter(CriticalSection* cs) { pthread_mutex_lock(&cs->mutex); }

void CritSecLeave(CriticalSection* cs) { pthread_mutex_unlock(&cs->mutex); }
