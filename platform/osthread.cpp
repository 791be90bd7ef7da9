/*
 * Runs a function on a detached POSIX thread whose state lives in a ThreadRecord counted twice,
 * once by the handle and once by the thread. Under the record's mutex the thread stores its kernel
 * id on start and its exit code on finish, broadcasting done each time to wake starters and
 * waiters. Whichever of PlatformThreadClose and the thread's end comes last frees the record.
 */
#include "osthread.h"

#include "sysclock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "lasterror.h"

struct ThreadRecord {
  pthread_t thread{};
  ThreadFunction fn = nullptr;
  void* param = nullptr;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done;
  bool ended = false;
  uint32_t tid = 0;  // set by the thread itself as it starts
  uint32_t exitCode = STILL_ACTIVE;
  // Each side drops one in Release; the side that reaches 0 frees the record, in either order.
  int refs = 2;  // the handle and the running thread
};

namespace {

void Release(ThreadRecord* r) {
  pthread_mutex_lock(&r->mutex);
  bool last = --r->refs == 0;
  pthread_mutex_unlock(&r->mutex);
  if (last) {
    pthread_cond_destroy(&r->done);
    pthread_mutex_destroy(&r->mutex);
    delete r;
  }
}

void* Trampoline(void* arg) {
  auto* r = static_cast<ThreadRecord*>(arg);
  pthread_mutex_lock(&r->mutex);
  r->tid = PlatformThreadId();
  pthread_cond_broadcast(&r->done);
  pthread_mutex_unlock(&r->mutex);
  // fn runs without the mutex held, so waiters and PlatformThreadSetIdle are not blocked
  // meanwhile.
  uint32_t code = r->fn(r->param);
  pthread_mutex_lock(&r->mutex);
  r->exitCode = code;
  r->ended = true;
  pthread_cond_broadcast(&r->done);
  pthread_mutex_unlock(&r->mutex);
  Release(r);
  return nullptr;
}

}  // namespace

ThreadHandle PlatformThreadStart(ThreadFunction fn, void* param, uint32_t* threadId) {
  if (!fn) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* r = new (std::nothrow) ThreadRecord;
  if (!r) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  // Timed waits on done then run against the monotonic clock.
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&r->done, &ca);
  pthread_condattr_destroy(&ca);
  r->fn = fn;
  r->param = param;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached: nothing joins it, so the record carries the end and the exit code.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&r->thread, &attr, Trampoline, r);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    pthread_cond_destroy(&r->done);
    delete r;
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  // Waits until the thread has stored its id; a tid of 0 means it has not started yet.
  if (threadId) {
    pthread_mutex_lock(&r->mutex);
    while (r->tid == 0) pthread_cond_wait(&r->done, &r->mutex);
    *threadId = r->tid;
    pthread_mutex_unlock(&r->mutex);
  }
  return r;
}

int PlatformThreadWait(ThreadHandle r, uint32_t ms) {
  if (!r) return 0;
  const timespec until = PlatformClockDeadline(ms);
  pthread_mutex_lock(&r->mutex);
  while (!r->ended) {
    // The deadline is taken once, so a spurious wakeup keeps the same limit; with ms 0 this only
    // looks.
    if (pthread_cond_timedwait(&r->done, &r->mutex, &until) == ETIMEDOUT) break;
  }
  int ended = r->ended ? 1 : 0;
  pthread_mutex_unlock(&r->mutex);
  return ended;
}

uint32_t PlatformThreadExitCode(ThreadHandle r) {
  if (!r) return STILL_ACTIVE;
  pthread_mutex_lock(&r->mutex);
  uint32_t code = r->exitCode;
  pthread_mutex_unlock(&r->mutex);
  return code;
}

// Checked under the mutex: once ended is set, the detached thread may already be gone, so its
// pthread_t is left alone.
int PlatformThreadSetIdle(ThreadHandle r) {
  if (!r) return 0;
  pthread_mutex_lock(&r->mutex);
  int ok = 1;
  if (!r->ended) {
    sched_param sp{};
    ok = pthread_setschedparam(r->thread, SCHED_IDLE, &sp) == 0;
  }
  pthread_mutex_unlock(&r->mutex);
  return ok;
}

void PlatformThreadClose(ThreadHandle r) {
  if (r) Release(r);
}

uint32_t PlatformThreadId() { return uint32_t(syscall(SYS_gettid)); }
