// Traced locks: critical sections entered through MutexLock / MutexUnlock,
// which remember who entered last (source file, line, time) and give up with
// warnings naming that owner when a wait outlasts the caller's time-out.
#pragma once
#include <cstdint>

#include "critsec.h"

// The last entry of one critical section; kept for the life of the process.
struct LockOwner {
  const CriticalSection* lock;
  char sourceFile[260];
  uint32_t line;
  uint32_t acquired;  // Unix seconds of that entry; 0 once the lock was left
};

// Enters lock, waiting at most timeoutMs (pauses of 10, 20 ... 100 ms);
// 1 entered (owner record updated), 0 gave up after logging warnings that
// name the last owner (the lock is then not held).
int MutexLock(CriticalSection* lock, uint32_t timeoutMs, const char* sourceFile, unsigned line);
// Leaves lock (the caller holds it); 1, or 0 with a warning when the lock was
// never entered through MutexLock.
int MutexUnlock(CriticalSection* lock, const char* sourceFile, unsigned line);
// Creates the lock's owner record when missing and fills it with the caller's
// position and the current time.
LockOwner* MutexSetOwner(CriticalSection* lock, const char* sourceFile, unsigned line);
// Enters lock, trying every 100 ms for at most seconds; 1 entered, 0 timed
// out with "system error: can't acquire semaphore after %d seconds".
int MutexLockTimed(CriticalSection* lock, int seconds);
// As MutexLockTimed, warning with the caller's position on a time-out.
int MutexLockTimedAt(CriticalSection* lock, int seconds, const char* sourceFile, unsigned line);
