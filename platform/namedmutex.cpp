#include "namedmutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lasterror.h"
#include "sharedfile.h"

namespace {

std::string LockPath(const std::string& folder, const char* name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name + ".lock";
}

}  // namespace

int PlatformNamedMutexCreate(const std::string& folder, const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // The lock file is shared by the product's group alone: a user outside it
  // can neither open it nor, so, hold the mutex.
  std::string path = LockPath(folder, name);
  int fd = PlatformOpenSharedFile(path.c_str(), 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  fchmod(fd, kSharedFileMode);  // a file left by an older, wider mode
  // Holders share a read lock of the open file (not of the process, so a
  // holder in this process counts too). Only a write lock, which no holder
  // takes, keeps it away; it is waited for a bounded time.
  const int locked = PlatformLockWait(fd, PLATFORM_LOCK_OFD_READ, kPlatformLockPatienceMs);
  if (locked != 1) {
    if (locked == 0) {
      SetLastError(ERROR_TIMEOUT);
    } else {
      SetLastErrorFromErrno(errno);
    }
    close(fd);
    return -1;
  }
  return fd;
}

int PlatformNamedMutexExists(const std::string& folder, const char* name) {
  if (!name || !*name) return 0;
  std::string path = LockPath(folder, name);
  // Without blocking on a FIFO, and only a regular file counts.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  // Only asks whether a write lock would meet a holder's read lock: the
  // look takes no lock of its own, so two looks at the same moment never
  // take each other for a holder.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 1 : 0;
  close(fd);
  return held;
}

void PlatformNamedMutexClose(int handle) {
  if (handle >= 0) close(handle);
}
