#include "namedmutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lasterror.h"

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
  std::string path = LockPath(folder, name);
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  fchmod(fd, 0664);  // other users' processes must be able to open it too
  // Holders share the lock; a look for existence asks for it exclusively.
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

int PlatformNamedMutexExists(const std::string& folder, const char* name) {
  if (!name || !*name) return 0;
  std::string path = LockPath(folder, name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int held = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    held = errno == EWOULDBLOCK ? 1 : 0;
  close(fd);  // also drops the probe's own lock
  return held;
}

void PlatformNamedMutexClose(int handle) {
  if (handle >= 0) close(handle);
}
