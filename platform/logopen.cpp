#include "logopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
    struct stat st;
    const int statted = fstat(fd, &st);
    if (statted != 0 || !S_ISREG(st.st_mode)) {
      const int err = statted != 0 ? errno : EINVAL;
      close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  errno = ENOENT;
  return -1;
}
