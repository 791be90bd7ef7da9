#include "sharedfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "logopen.h"
#include "sysclock.h"

namespace {

// One try at the lock; true when held, false with errno set.
bool TryLock(int fd, int kind) {
  if (kind == PLATFORM_LOCK_SHARED || kind == PLATFORM_LOCK_EXCLUSIVE)
    return flock(fd, (kind == PLATFORM_LOCK_SHARED ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
  struct flock lock {};
  lock.l_type = kind == PLATFORM_LOCK_OFD_READ ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
  if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
  return false;
}

}  // namespace

int PlatformOpenSharedFile(const char* path, int write) {
  return PlatformOpenOwnFile(path, write ? O_RDWR : O_RDONLY, true, kSharedFileMode);
}

int PlatformCreateSharedFile(const char* path, int extraFlags) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  const int passed = extraFlags & ~(O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW);
  if (extraFlags & O_EXCL) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW | passed, kSharedFileMode);
    if (fd >= 0) fchmod(fd, kSharedFileMode);
    return fd;
  }
  // Emptied only once it is known to be the product's own file: O_TRUNC at
  // the open would empty what a planted second name points at.
  const int fd = PlatformOpenOwnFile(path, O_WRONLY | passed, true, kSharedFileMode);
  if (fd >= 0 && ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int PlatformLockWait(int fd, int kind, uint32_t patienceMs) {
  // The patience is counted to the nanosecond: whole milliseconds of the
  // clock, each cut short, would end a wait up to a millisecond early.
  const timespec deadline = PlatformClockDeadline(patienceMs);
  uint32_t pause = 1;
  for (;;) {
    if (TryLock(fd, kind)) return 1;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    const uint32_t left = PlatformClockMsUntil(deadline);
    if (left == 0) {
      errno = EWOULDBLOCK;
      return 0;
    }
    // Short pauses first (most holders let go within a few milliseconds),
    // then no more than 20 ms between tries.
    PlatformClockSleep(std::min(pause, left));
    pause = std::min<uint32_t>(pause * 2, 20);
  }
}

int PlatformLockWaitOnce(int fd, int kind, PlatformLockMemo* memo, uint32_t* waitedInVainMs) {
  *waitedInVainMs = 0;
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  const bool stuckBefore = known && memo->device.load() == uint64_t(st.st_dev) &&
                           memo->inode.load() == uint64_t(st.st_ino);
  const uint32_t patience = stuckBefore ? 0 : kPlatformLockPatienceMs;
  const int held = PlatformLockWait(fd, kind, patience);
  if (held != 0 || stuckBefore || !known) return held;
  memo->device.store(uint64_t(st.st_dev));
  memo->inode.store(uint64_t(st.st_ino));
  *waitedInVainMs = patience;
  return held;
}
