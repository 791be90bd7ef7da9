#include "cgiinput.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appdata.h"
#include "files.h"
#include "log.h"
#include "profile.h"
#include "sharedfile.h"
#include "strhelpers.h"

extern char** environ;

namespace {

// The spool folders of the virtual paths that CGI programs may use; the
// cgi-bin folder holds programs and stays out.
constexpr const char* kSpoolKeys[][2] = {
    {"spool", "voice.in"}, {"spool", "voice.out"}, {"spool", "mail.in"}, {"spool", "mail.out"},
    {"spool", "fax.in"},   {"spool", "fax.out"},   {"tts", "pcm_record"},
};

// The real path of an existing file or folder; empty when it has none.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), resolved)) return "";
  return resolved;
}

// The real path of an open descriptor; empty when it has none.
std::string RealPathOf(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char resolved[PATH_MAX];
  const ssize_t n = readlink(link, resolved, sizeof resolved - 1);
  if (n <= 0 || resolved[0] != '/') return "";
  resolved[n] = 0;
  return resolved;
}

// The allowed folders as real paths (those that do not exist are left out).
// The temp folder is one only while it is private to this user: lighttpd
// passes no TMPDIR, and the shared /tmp would open every user's files.
std::vector<std::string> AllowedFolders() {
  const std::string sharedTemp =
      PlatformFolderPrivate(PlatformTempDir()) ? std::string() : RealPath(PlatformTempDir());
  std::vector<std::string> folders;
  char list[4096];
  ProfileGetString("cgi", "folders", list, sizeof list);
  if (*list) {
    char base[PATH_MAX];
    ProfileGetString("main", "basedir", base, sizeof base);
    std::string rest = list;
    for (size_t at = 0; at <= rest.size();) {
      size_t end = rest.find(';', at);
      if (end == std::string::npos) end = rest.size();
      char entry[PATH_MAX];
      StrLCopy(entry, rest.substr(at, end - at).c_str(), sizeof entry);
      Trim(entry);
      at = end + 1;
      if (!*entry) continue;
      // A relative entry lies below main.basedir; without one it names nothing.
      if (*entry == '/')
        folders.push_back(RealPath(entry));
      else if (*base == '/')
        folders.push_back(RealPath(std::string(base) + "/" + entry));
    }
  } else {
    for (const auto& key : kSpoolKeys) {
      char path[PATH_MAX];
      ProfileGetPath(key[0], key[1], path, sizeof path);
      folders.push_back(RealPath(path));
    }
    folders.push_back(RealPath(PlatformTempDir()));
  }
  std::vector<std::string> found;
  for (std::string& folder : folders) {
    struct stat st;
    if (!folder.empty() && folder != sharedTemp && stat(folder.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      found.push_back(std::move(folder));
  }
  return found;
}

bool Below(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// 1 when the real path lies below an allowed folder (itself not one).
int RealPathAllowed(const std::string& resolved) {
  if (resolved.empty()) return 0;
  for (const std::string& folder : AllowedFolders())
    if (Below(resolved, folder) && resolved != folder) return 1;
  return 0;
}

// Removes everything inside the open folder fd (not the folder itself),
// never following a link.
void EmptyFolder(int fd) {
  const int copy = dup(fd);
  if (copy < 0) return;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  closedir(dir);
  for (const std::string& name : names) {
    if (unlinkat(fd, name.c_str(), 0) == 0 || errno != EISDIR) continue;
    const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      EmptyFolder(sub);
      close(sub);
    }
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void CgiDrainInput() {
  char block[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

int CgiReadParam(const char* name, char* buf, size_t size) {
  if (!buf || size == 0) return CGI_PARAM_MISSING;
  buf[0] = 0;
  if (!name) return CGI_PARAM_MISSING;
  const char* value = getenv(name);
  if (!value) {
    const size_t len = strlen(name);
    for (char** entry = environ; entry && *entry; ++entry) {
      if (strncasecmp(*entry, name, len) == 0 && (*entry)[len] == '=') {
        value = *entry + len + 1;
        break;
      }
    }
  }
  if (!value || !*value) return CGI_PARAM_MISSING;
  return StrLCopy(buf, value, size) >= size ? CGI_PARAM_TOO_LONG : CGI_PARAM_OK;
}

int CgiPathAllowed(const char* path) {
  if (!path || !*path) return 0;
  std::string target = path;
  struct stat st;
  std::string resolved;
  if (lstat(target.c_str(), &st) == 0) {
    resolved = RealPath(target);
    if (resolved.empty() || stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  } else {
    // A file yet to be made: its folder must exist and lie inside, and its
    // name must be a plain one.
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return 0;
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    if (folder.empty()) folder = "/";
    resolved = RealPath(folder);
    if (resolved.empty()) return 0;
    resolved += (resolved == "/" ? "" : "/") + name;
  }
  return RealPathAllowed(resolved);
}

int CgiOpenInput(const char* path) {
  if (!path || !*path) return CGI_INPUT_MISSING;
  // Not blocking: a FIFO opens at once and is then refused.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? CGI_INPUT_REFUSED : CGI_INPUT_MISSING;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !RealPathAllowed(RealPathOf(fd))) {
    close(fd);
    return CGI_INPUT_REFUSED;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int CgiOutputOpen(const char* path, const char* prefix, CgiOutput* out) {
  if (!out) return CGI_OUTPUT_FAILED;
  *out = CgiOutput{};
  if (!path || !*path || !prefix) return CGI_OUTPUT_REFUSED;
  const std::string target = path;
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
  if (folder.empty()) folder = "/";
  if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return CGI_OUTPUT_REFUSED;
  out->folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->folder < 0) return CGI_OUTPUT_REFUSED;
  // The folder actually opened is checked, wherever its path led.
  const std::string real = RealPathOf(out->folder);
  if (real.empty() || !RealPathAllowed(real + (real == "/" ? "" : "/") + name)) {
    CgiOutputClose(out);
    return CGI_OUTPUT_REFUSED;
  }
  out->name = name;
  for (int tries = 0; tries < 100 && out->work < 0; ++tries) {
    uint32_t n = 0;
    RandomBytes(&n, sizeof n);
    char work[64];
    snprintf(work, sizeof work, ".%s-%08X", prefix, n);
    if (mkdirat(out->folder, work, 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    out->workName = work;
    out->work = openat(out->folder, work, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out->work < 0 || mkdirat(out->work, "out", 0700) != 0) break;
    out->out = openat(out->work, "out", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (out->out < 0) {
    CgiOutputClose(out);
    return CGI_OUTPUT_FAILED;
  }
  return CGI_OUTPUT_OK;
}

int CgiOutputPlace(const CgiOutput* out, const char* name) {
  if (!out || out->out < 0 || !name || !*name || strchr(name, '/')) return 0;
  struct stat st;
  if (fstatat(out->out, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The finished file is the product's group's, whatever the umask.
  fchmodat(out->out, name, kSharedFileMode, 0);
  // A link or a FIFO at the name is replaced, never followed.
  return renameat(out->out, name, out->folder, name) == 0;
}

int CgiOutputLock(const CgiOutput* out, int lock) {
  if (!out || out->folder < 0) return 0;
  if (!lock) return flock(out->folder, LOCK_UN) == 0 ? 1 : 0;
  const int locked = PlatformLockWait(out->folder, PLATFORM_LOCK_EXCLUSIVE, kPlatformLockPatienceMs);
  if (locked == 0)
    Log("error: the folder of %s stayed locked by another process for %u ms", out->name.c_str(),
        unsigned(kPlatformLockPatienceMs));
  return locked == 1 ? 1 : 0;
}

void CgiOutputClose(CgiOutput* out) {
  if (!out) return;
  if (out->work >= 0) {
    EmptyFolder(out->work);
    close(out->work);
  }
  if (out->out >= 0) close(out->out);
  if (out->folder >= 0) {
    if (!out->workName.empty()) unlinkat(out->folder, out->workName.c_str(), AT_REMOVEDIR);
    close(out->folder);
  }
  *out = CgiOutput{};
}
