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

int PlatformOpenLogFile(const char* path, unsigned mode) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a reader; on a
  // regular file it changes nothing.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int tries = 0; tries < 8; tries++) {
    int fd = open(path, kFlags | O_CREAT | O_EXCL, mode & 07777);
    if (fd >= 0) {
      fchmod(fd, mode & 07777);  // not narrowed by the umask
    } else {
      if (errno != EEXIST) return -1;
      fd = open(path, kFlags);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // removed in between: create it anew
        return -1;
      }
    }
    return OnlyPlainFile(fd);
  }
  errno = ENOENT;
  return -1;
}

int PlatformOpenPlainFile(const char* path) {
  if (!path || !*path) {
    errno = ENOENT;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  if (OnlyPlainFile(fd) < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
