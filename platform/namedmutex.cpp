#include "namedmutex.h"

#include <fcntl.h>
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
  // Holders share a read lock of the open file (not of the process, so a
  // holder in this process counts too).
  struct flock hold {};
  hold.l_type = F_RDLCK;
  hold.l_whence = SEEK_SET;
  while (fcntl(fd, F_OFD_SETLKW, &hold) != 0) {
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
