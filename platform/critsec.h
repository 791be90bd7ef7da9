// In-process critical sections: re-entrant locks that one thread may enter
// several times (it leaves as often as it entered).
#pragma once
#include <pthread.h>

#include <cstdint>

struct CriticalSection {
  pthread_mutex_t mutex;
};

// Prepares a critical section before its first use.
void CritSecInit(CriticalSection* cs);
// Releases the resources of a critical section nobody holds.
void CritSecDelete(CriticalSection* cs);
// Enters without waiting; 1 entered, 0 held by another thread.
int CritSecTryEnter(CriticalSection* cs);
// Waits at most ms milliseconds of real time to enter; 1 entered, 0 not.
int CritSecEnterWithin(CriticalSection* cs, uint32_t ms);
// Enters, waiting as long as it takes.
void CritSecEnter(CriticalSection* cs);
// Leaves once.
void CritSecLeave(CriticalSection* cs);
