#include "logopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
