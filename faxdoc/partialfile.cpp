#include "partialfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "files.h"

namespace {

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < len;) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void RemovePartialFile(const char* path) {
  struct stat st;
  if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

int WriteWholeFile(const char* path, const void* data, size_t len) {
  if (!path || !*path || (!data && len)) return 0;
  struct stat st;
  bool exists = lstat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return FileWriteAll(path, data, len);

  // A name of this process and call beside the target; O_EXCL, so nothing
  // that exists is ever written through. New files get 0666 less the umask,
  // as a direct create would.
  static std::atomic<unsigned> sequence{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = std::string(path) + ".part" + std::to_string(getpid()) + "_" +
           std::to_string(sequence.fetch_add(1));
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return 0;
  bool ok = (!exists || fchmod(fd, st.st_mode & 07777) == 0) && WriteAll(fd, data, len);
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), path) == 0;
  if (!ok) unlink(temp.c_str());
  return ok ? 1 : 0;
}
