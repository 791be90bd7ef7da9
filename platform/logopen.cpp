#include "logopen.h"

#include "sharedfile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// Keeps fd when it is a regular file with one name; else closes it and gives
// -1 with errno set.
int OnlyPlainFile(int fd) {
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (st.st_nlink != 1)
    err = EMLINK;  // another name of the file may be anyone's (or removed meanwhile)
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

int PlatformOpenOwnFile(const char* path, int access, bool create, unsigned mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a peer, even for a
  // caller that holds a lock others wait for; on a regular file it changes
  // nothing, and it is taken off again below.
  const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  for (int tries = 0; tries < 8; tries++) {
    int fd = create ? open(path, flags | O_CREAT | O_EXCL, mode & 07777) : -1;
    if (fd >= 0) {
      fchmod(fd, mode & 07777);  // not narrowed by the umask
    } else {
      if (create && errno != EEXIST) return -1;
      fd = open(path, flags);
      if (fd < 0) {
        if (create && errno == ENOENT) continue;  // removed in between: create it anew
        return -1;
      }
    }
    if (OnlyPlainFile(fd) < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  errno = ENOENT;
  return -1;
}

int PlatformOpenLogFile(const char* path, unsigned mode) {
  return PlatformOpenOwnFile(path, O_WRONLY | O_APPEND, true, mode);
}

int PlatformOpenPlainFile(const char* path) { return PlatformOpenOwnFile(path, O_RDONLY, false, 0); }

int PlatformOpenLockedLogFile(const char* path, unsigned mode, PlatformLockMemo* memo,
                              uint32_t* waitedInVainMs) {
  *waitedInVainMs = 0;
  for (int tries = 0; tries < 8; tries++) {
    const int fd = PlatformOpenLogFile(path, mode);
    if (fd < 0) return -1;
    uint32_t waited = 0;
    PlatformLockWaitOnce(fd, PLATFORM_LOCK_SHARED, memo, &waited);
    if (waited) *waitedInVainMs = waited;
    struct stat now, named;
    if (fstat(fd, &now) == 0 && now.st_nlink > 0 && lstat(path, &named) == 0 &&
        named.st_dev == now.st_dev && named.st_ino == now.st_ino)
      return fd;
    close(fd);  // rotated away meanwhile
  }
  errno = ENOENT;
  return -1;
}

bool PlatformFileSizeLimit(uint64_t* limit) {
  struct rlimit r {};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
  *limit = uint64_t(r.rlim_cur);
  return true;
}

PlatformFileSizeSignalHeld::PlatformFileSizeSignalHeld() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  sigset_t pending;
  pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

PlatformFileSizeSignalHeld::~PlatformFileSizeSignalHeld() {
  sigset_t pending;
  if (!pendingBefore_ && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1) {
    const struct timespec none {};
    sigtimedwait(&set_, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

int PlatformWriteWhole(int fd, const void* data, size_t size) {
  PlatformFileSizeSignalHeld held;
  uint64_t limit;
  struct stat st;
  if (PlatformFileSizeLimit(&limit) && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      uint64_t(st.st_size) + size > limit) {
    errno = EFBIG;
    return 0;
  }
  const ssize_t w = write(fd, data, size);
  if (w == ssize_t(size)) return 1;
  if (w < 0) return -1;
  errno = ENOSPC;
  return 0;
}
