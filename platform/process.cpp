#include "process.h"

#include "sysclock.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "lasterror.h"

extern char** environ;

struct ProcessRecord {
  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel has no process descriptors
  bool ended = false;
  uint32_t exitCode = 0;
};

namespace {

uint32_t CodeOf(int status) {
  if (WIFEXITED(status)) return uint32_t(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + uint32_t(WTERMSIG(status));
  return 0;
}

// Collects the process when it has ended; block waits for that. True when
// it is collected (or was collected by someone else).
bool Collect(ProcessRecord* r, bool block) {
  if (r->ended) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(r->pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == r->pid) {
    r->exitCode = CodeOf(status);
  } else if (!(got < 0 && errno == ECHILD)) {
    return false;  // still running
  }
  // ECHILD: collected already (children of a process that ignores SIGCHLD
  // collect themselves); the exit code is gone.
  r->ended = true;
  return true;
}

void Free(ProcessRecord* r) {
  if (r->pidfd >= 0) close(r->pidfd);
  delete r;
}

void* Reaper(void* arg) {
  auto* r = static_cast<ProcessRecord*>(arg);
  Collect(r, true);
  Free(r);
  return nullptr;
}

// The reaper threads run this library's code, so it must stay mapped even
// when its loader lets go of it.
void PinThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Reaper), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> PlatformSplitCommandLine(const char* commandLine) {
  std::vector<std::string> args;
  if (!commandLine) return args;
  const char* p = commandLine;
  while (IsBlank(*p)) p++;
  if (!*p) return args;

  // The program name: quotes group, nothing escapes.
  std::string name;
  bool quoted = false;
  for (; *p && (quoted || !IsBlank(*p)); p++) {
    if (*p == '"')
      quoted = !quoted;
    else
      name += *p;
  }
  args.push_back(name);

  quoted = false;
  for (;;) {
    while (IsBlank(*p)) p++;
    if (!*p) break;
    std::string arg;
    for (;;) {
      size_t slashes = 0;
      while (*p == '\\') {
        p++;
        slashes++;
      }
      bool copy = true;
      if (*p == '"') {
        if (slashes % 2 == 0) {
          if (quoted && p[1] == '"') {
            p++;  // "" inside quotes: a quote, and the quotes go on
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        slashes /= 2;
      }
      arg.append(slashes, '\\');
      if (!*p || (!quoted && IsBlank(*p))) break;
      if (copy) arg += *p;
      p++;
    }
    args.push_back(arg);
  }
  return args;
}

int PlatformSpawn(const std::vector<std::string>& args, const PlatformSpawnOptions& options,
                  pid_t* pid) {
  if (args.empty()) return EINVAL;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  if (options.nullStdio) {
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && options.folder && *options.folder)
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.folder);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0 && options.ownGroup) {
    rc = posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  char* const* envp = options.envp ? options.envp : environ;
  pid_t child = -1;
  if (rc == 0)
    rc = options.searchPath ? posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), envp)
                            : posix_spawn(&child, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && pid) *pid = child;
  return rc;
}

int PlatformStartProcess(const std::vector<std::string>& args, const char* folder,
                         ProcessHandle* handle) {
  if (handle) *handle = nullptr;
  if (!handle || args.empty() || args[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  PlatformSpawnOptions options;
  options.folder = folder;
  options.searchPath = true;
  pid_t pid = -1;
  const int rc = PlatformSpawn(args, options, &pid);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return 0;
  }
  auto* r = new ProcessRecord;
  r->pid = pid;
  r->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  *handle = r;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int PlatformWaitProcess(ProcessHandle r, uint32_t ms, uint32_t* exitCode) {
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  uint64_t deadline = PlatformClockMonotonicMs() + ms;
  for (;;) {
    if (Collect(r, false)) break;
    uint64_t now = PlatformClockMonotonicMs();
    if (ms != PROCESS_WAIT_INFINITE && now >= deadline) {
      SetLastError(ERROR_WAIT_TIMEOUT);
      return 0;
    }
    int slice = ms == PROCESS_WAIT_INFINITE ? -1 : int(std::min<uint64_t>(deadline - now, INT_MAX));
    if (r->pidfd >= 0) {
      pollfd p{r->pidfd, POLLIN, 0};
      if (poll(&p, 1, slice) < 0 && errno != EINTR) {
        SetLastErrorFromErrno(errno);
        return 0;
      }
    } else {
      // No process descriptor: look again every 5 ms.
      timespec pause{0, 5000000L};
      if (slice >= 0 && slice < 5) pause.tv_nsec = long(slice) * 1000000L;
      nanosleep(&pause, nullptr);
    }
  }
  if (exitCode) *exitCode = r->exitCode;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void PlatformCloseProcess(ProcessHandle r) {
  if (!r) return;
  if (Collect(r, false)) {
    Free(r);
    return;
  }
  PinThisModule();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, Reaper, r) != 0) {
    // No thread for it: the process stays unclaimed until this one ends.
    if (r->pidfd >= 0) close(r->pidfd);
    delete r;
  }
  pthread_attr_destroy(&attr);
}

int PlatformProcessId(ProcessHandle r) { return r ? int(r->pid) : 0; }

std::string PlatformExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, size_t(n));
}

int PlatformProcessElevated() { return geteuid() == 0 ? 1 : 0; }
