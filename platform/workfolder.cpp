#include "workfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Whether name is a work folder name of prefix: the prefix and eight
// hexadecimal digits.
bool IsWorkName(const char* name, const char* prefix) {
  const size_t n = strlen(prefix);
  if (strncmp(name, prefix, n) != 0 || strlen(name + n) != 8) return false;
  for (const char* p = name + n; *p; ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

int PlatformWorkFolderMake(int parent, const char* prefix, PlatformWorkFolder* out) {
  *out = PlatformWorkFolder{};
  for (int tries = 0; tries < 100; ++tries) {
    uint32_t n = 0;
    if (getrandom(&n, sizeof n, 0) != ssize_t(sizeof n)) return 0;
    char work[64];
    if (snprintf(work, sizeof work, "%s%08X", prefix, n) >= int(sizeof work)) {
      errno = ENAMETOOLONG;
      return 0;
    }
    if (mkdirat(parent, work, 0700) != 0) {
      if (errno == EEXIST) continue;
      return 0;
    }
    const int fd = openat(parent, work, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return 0;
    // Held until the folder is removed: the lock tells other runs that the
    // folder is in use. Another run that took it first, or removed the folder
    // before it was taken, counts it as left over: this run makes another.
    struct stat held, named;
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &held) != 0 ||
        fstatat(parent, work, &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      if (fd >= 0) close(fd);
      continue;
    }
    out->fd = fd;
    out->name = work;
    return 1;
  }
  errno = EEXIST;
  return 0;
}

void PlatformFolderEmpty(int fd, int depth) {
  alignas(struct dirent64) char buf[4096];
  // Entries removed while the folder is read may hide others from that
  // read: read again from the start until a read removes nothing.
  for (bool removed = true; removed;) {
    removed = false;
    if (lseek(fd, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t n = getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth <= 0) continue;
        const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        PlatformFolderEmpty(sub, depth - 1);
        close(sub);
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
  }
}

void PlatformWorkFoldersRemoveStale(int parent, const char* prefix, const std::string& own, int depth) {
  const int copy = dup(parent);
  if (copy < 0) return;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (IsWorkName(entry->d_name, prefix) && own != entry->d_name) names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      PlatformFolderEmpty(fd, depth);
      unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
    close(fd);
  }
}
