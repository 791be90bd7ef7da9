/*
 * Replaces a file only with a completely written one: PartialFileOpen makes a uniquely named
 * temporary beside the target, the caller writes and closes the returned descriptor, and
 * PartialFileFinish renames the temporary over the target on success or removes it on failure.
 * WriteWholeFile runs that sequence for one buffer. A target that exists but is not a regular file
 * is written in place, with no temporary.
 */
#include "partialfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "files.h"
#include "log.h"
#include "sharedfile.h"

namespace {

bool WriteAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < len;) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so it cannot loop forever; any error but EINTR fails
    // too.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void RemovePartialFile(const char* path) {
  struct stat st;
  // lstat does not follow a symbolic link, so only a regular file is ever removed, never a link,
  // directory or device.
  if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}

int PartialFileOpen(PartialFile* file, const char* path) {
  if (!file || !path || !*path) return -1;
  *file = PartialFile{};
  file->target = path;
  struct stat st;
  file->existed = lstat(path, &st) == 0;
  // Here temp stays empty, so PartialFileFinish has nothing to rename; O_RDWR is tried first, then
  // O_WRONLY.
  if (file->existed && !S_ISREG(st.st_mode)) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  // A name of this process and call beside the target; O_EXCL, so nothing
  // that exists is ever written through. New files are made for the
  // product's group (0660, whatever the umask).
  static std::atomic<unsigned> sequence{0};
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    file->temp = std::string(path) + ".part" + std::to_string(getpid()) + "_" +
                 std::to_string(sequence.fetch_add(1));
    fd = open(file->temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kSharedFileMode);
    // Only a name clash moves on to the next sequence number; any other error ends the attempts.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    file->temp.clear();
    return -1;
  }
  // An existing target's permission bits carry over to the file that replaces it.
  if (fchmod(fd, file->existed ? st.st_mode & 07777 : kSharedFileMode) != 0) {
    close(fd);
    unlink(file->temp.c_str());
    file->temp.clear();
    return -1;
  }
  return fd;
}

int PartialFileFinish(PartialFile* file, bool ok) {
  if (!file) return 0;
  if (file->temp.empty()) return ok ? 1 : 0;  // written directly: nothing to move or remove
  ok = ok && rename(file->temp.c_str(), file->target.c_str()) == 0;
  // Clearing temp makes a second call return ok without touching any file.
  if (!ok) unlink(file->temp.c_str());
  file->temp.clear();
  return ok ? 1 : 0;
}

int WriteWholeFile(const char* path, const void* data, size_t len) {
  if (!path || !*path || (!data && len)) return 0;
  PartialFile file;
  int fd = PartialFileOpen(&file, path);
  if (fd < 0) return 0;
  bool ok = WriteAll(fd, data, len);
  // Close is checked as well, and the target is replaced only when both the writes and the close
  // succeed.
  ok = close(fd) == 0 && ok;
  return PartialFileFinish(&file, ok);
}

void PartialFileOpenFailed(PartialFile* file, const char* path, int fd) {
  // The reason is known when the file itself could not be made.
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  Log("file write error: can't open <%s>%s%s", path, error ? ": " : "", error ? strerror(error) : "");
  PartialFileFinish(file, false);
}
