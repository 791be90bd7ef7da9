#include "cgiinput.h"

#include <signal.h>
#include <pthread.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appdata.h"
#include "files.h"
#include "log.h"
#include "logopen.h"
#include "profile.h"
#include "sharedfile.h"
#include "strhelpers.h"
#include "workfolder.h"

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
      ProfileGetFolder(key[0], key[1], path, sizeof path);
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

// How deep the removal of a work folder goes: the folders of a run are two
// deep ("out" inside the work folder); deeper ones are not ours.
constexpr int kRemoveDepth = 4;

// A work folder's name prefix for the program prefix: ".<prefix>-".
std::string WorkPrefix(const char* prefix) { return "." + std::string(prefix) + "-"; }

// The signals that end a CGI program from outside: a web server that stops
// or restarts (TERM, HUP) and a client that went away (PIPE).
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGPIPE};

// What the handler of those signals cleans up: the work folder of the
// output in use (the checked folder's descriptor, -1 for none, and the work
// folder's name), the function that stops the program's children, and the
// thread that makes the files.
volatile sig_atomic_t g_endFolder = -1;
char g_endWorkName[NAME_MAX + 1];
void (*volatile g_endStop)() = nullptr;
pid_t g_endThread = 0;

void OnEndSignal(int sig) {
  if (gettid() != g_endThread) {
    // The main thread makes the files: the clean-up runs there, so that it
    // stops that thread while it runs.
    tgkill(getpid(), g_endThread, sig);
    return;
  }
  if (g_endStop) g_endStop();
  const int folder = g_endFolder;
  if (folder >= 0) {
    const int work = openat(folder, g_endWorkName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (work >= 0) {
      PlatformFolderEmpty(work, kRemoveDepth);
      close(work);
    }
    unlinkat(folder, g_endWorkName, AT_REMOVEDIR);
  }
  // Ends by the same signal, as it would have without the clean-up.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

// Blocks (1) or unblocks (0) the end signals in the calling thread.
void HoldEndSignals(int hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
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
  // Not blocking: a FIFO opens at once and is then refused, as are a link
  // and a file of a second name (a hard link to a file of somebody else).
  const int fd = PlatformOpenPlainFile(path);
  if (fd < 0)
    return errno == ELOOP || errno == EINVAL || errno == EMLINK ? CGI_INPUT_REFUSED : CGI_INPUT_MISSING;
  if (!RealPathAllowed(RealPathOf(fd))) {
    close(fd);
    return CGI_INPUT_REFUSED;
  }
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
  // A signal that ends the program finds the work folder either not made
  // yet or known to its handler.
  HoldEndSignals(1);
  PlatformWorkFolder work;
  if (PlatformWorkFolderMake(out->folder, WorkPrefix(prefix).c_str(), &work)) {
    out->work = work.fd;
    out->workName = work.name;
    if (mkdirat(out->work, "out", 0700) == 0)
      out->out = openat(out->work, "out", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (out->out < 0) {
    CgiOutputClose(out);
    HoldEndSignals(0);
    return CGI_OUTPUT_FAILED;
  }
  if (out->workName.size() < sizeof g_endWorkName) {
    memcpy(g_endWorkName, out->workName.c_str(), out->workName.size() + 1);
    g_endFolder = out->folder;
  }
  HoldEndSignals(0);
  PlatformWorkFoldersRemoveStale(out->folder, WorkPrefix(prefix).c_str(), out->workName, kRemoveDepth);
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
  // Not cut short by a signal: its handler cleans up only what is still
  // known to it.
  HoldEndSignals(1);
  if (out->folder >= 0 && g_endFolder == out->folder) g_endFolder = -1;
  if (out->work >= 0) {
    PlatformFolderEmpty(out->work, kRemoveDepth);
  }
  if (out->out >= 0) close(out->out);
  if (out->folder >= 0) {
    if (!out->workName.empty()) unlinkat(out->folder, out->workName.c_str(), AT_REMOVEDIR);
    close(out->folder);
  }
  // The lock goes last, with the folder.
  if (out->work >= 0) close(out->work);
  *out = CgiOutput{};
  HoldEndSignals(0);
}

void CgiEndOnSignals(void (*stop)()) {
  g_endStop = stop;
  g_endThread = gettid();
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kEndSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kEndSignals) {
    // A signal that the web server had its CGI programs ignore stays
    // ignored.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

void CgiHoldEndSignals(int hold) { HoldEndSignals(hold); }
