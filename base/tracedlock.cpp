/*
 * Enters and leaves critical sections while keeping, for each section address, a record of its
 * last entry (source position and Unix time) in one process-wide table behind a short std::mutex.
 * MutexLock tries once, then waits in growing pauses until its time-out. On success it stores the
 * owner through MutexSetOwner; on failure it logs the stored record. MutexUnlock leaves only a
 * section that has a record, so a section must first be entered through MutexLock or given a
 * record by MutexSetOwner. MutexLockTimed and MutexLockTimedAt wait in 100 ms steps through
 * LockTimed and never touch the table.
 */
#include "tracedlock.h"

#include <map>
#include <mutex>

#include "clock.h"
#include "log.h"
#include "strhelpers.h"
#include "timetext.h"

namespace {

// The owner table and its short guard, never held while waiting for a
// traced lock or while logging. Nodes of a std::map never move, so a record
// handed out stays valid.
std::mutex& TableGuard() {
  static std::mutex guard;
  return guard;
}
std::map<const CriticalSection*, LockOwner>& OwnerTable() {
  // The table is allocated once and never deleted, so it is not destroyed at exit and stays usable
  // by code that runs during static destruction.
  static auto* table = new std::map<const CriticalSection*, LockOwner>;
  return *table;
}

// Waits for lock for at most ms of real time; waiting threads sleep in the
// kernel and take the lock as soon as it is left.
bool WaitFor(CriticalSection* lock, uint32_t ms) { return CritSecEnterWithin(lock, ms) != 0; }

void LogOwner(const CriticalSection* lock) {
  bool known = false;
  LockOwner copy{};
  {
    std::lock_guard<std::mutex> g(TableGuard());
    auto it = OwnerTable().find(lock);
    if (it != OwnerTable().end()) {
      known = true;
      // The record is copied so its text can be logged after the guard is released, while another
      // thread may rewrite it meanwhile.
      copy = it->second;
    }
  }
  if (!known) {
    Log("warning: no known information about mutex");
    return;
  }
  uint32_t now = uint32_t(TimeNow());
  // The else branch covers a stored time that lies ahead of the current time.
  if (now >= copy.acquired)
    Log("warning: mutex was acquired in module %s, l.%u, %u seconds ago", copy.sourceFile,
        copy.line, now - copy.acquired);
  else
    Log("warning: mutex was last acquired in module %s, l.%u, %u seconds later", copy.sourceFile,
        copy.line, copy.acquired - now);
}

int LockTimed(CriticalSection* lock, int seconds) {
  if (CritSecTryEnter(lock)) return 1;
  // With seconds 0 the limit is 0 and the loop never runs, so only the first try counts.
  uint32_t limit = uint32_t(seconds) * 1000u;
  uint32_t start = ClockRealTickCount();
  // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps.
  while (uint32_t(ClockRealTickCount() - start) < limit) {
    if (WaitFor(lock, 100)) return 1;
  }
  return 0;
}

}  // namespace

int MutexLock(CriticalSection* lock, uint32_t timeoutMs, const char* sourceFile, unsigned line) {
  if (!lock) return 0;
  bool entered = CritSecTryEnter(lock);
  if (!entered) {
    uint32_t start = ClockRealTickCount();
    // Each failed wait lengthens the pause by 10 ms up to 100, so with timeoutMs 1000 the first
    // ten waits take at most 550 ms and 100 ms steps follow.
    uint32_t pause = 10;
    entered = WaitFor(lock, pause);
    while (!entered) {
      // The time-out is checked only between waits, so the total wait can exceed timeoutMs by up
      // to one pause.
      if (uint32_t(ClockRealTickCount() - start) >= timeoutMs) break;
      if (pause < 100) pause += 10;
      entered = WaitFor(lock, pause);
    }
  }
  if (!entered) {
    // The division truncates, so 1500 ms is logged as 1 second.
    Log("warning: forced to wait more than %d seconds in module %s, l.%u", int(timeoutMs / 1000),
        sourceFile ? sourceFile : "", line);
    LogOwner(lock);
    return 0;
  }
  // The record is written only after the section is held, so it names the current holder.
  MutexSetOwner(lock, sourceFile, line);
  return 1;
}

int MutexUnlock(CriticalSection* lock, const char* sourceFile, unsigned line) {
  bool known = false;
  {
    std::lock_guard<std::mutex> g(TableGuard());
    auto it = OwnerTable().find(lock);
    if (it != OwnerTable().end()) {
      known = true;
      // The time is zeroed under the guard while the caller still holds the section; the section
      // itself is left only after the guard is released.
      it->second.acquired = 0;
    }
  }
  if (!known) {
    Log("warning: trying to leave unused mutex in module %s, l.%u", sourceFile ? sourceFile : "",
        line);
    return 0;
  }
  CritSecLeave(lock);
  return 1;
}

LockOwner* MutexSetOwner(CriticalSection* lock, const char* sourceFile, unsigned line) {
  // The time is read before the guard is taken, which keeps the guarded part short; operator[]
  // creates a missing record.
  uint32_t now = uint32_t(TimeNow());
  std::lock_guard<std::mutex> g(TableGuard());
  LockOwner& rec = OwnerTable()[lock];  // value-initialised (all zero) when new
  rec.lock = lock;
  // A null position is stored as an empty text, and the field's own size is passed as the limit.
  StrLCopy(rec.sourceFile, sourceFile ? sourceFile : "", sizeof rec.sourceFile);
  rec.line = line;
  rec.acquired = now;
  return &rec;
}

int MutexLockTimed(CriticalSection* lock, int seconds) {
  if (!lock) return 0;
  if (LockTimed(lock, seconds)) return 1;
  Log("system error: can't acquire semaphore after %d seconds", (seconds * 1000) / 1000);
  return 0;
}

int MutexLockTimedAt(CriticalSection* lock, int seconds, const char* sourceFile, unsigned line) {
  if (!lock) return 0;
  if (LockTimed(lock, seconds)) return 1;
  Log("warning: forced to wait more than %d seconds in module %s, l.%u", (seconds * 1000) / 1000,
      sourceFile ? sourceFile : "", line);
  return 0;
}
