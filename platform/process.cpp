#include "process.h"

#include "sysclock.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// What the child of PlatformSpawn does between fork and exec.
struct SpawnPlan {
  char* const* argv = nullptr;
  const char* const* programs = nullptr;  // the paths to try in turn, null-terminated
  char* const* envp = nullptr;
  const char* folder = nullptr;
  bool nullStdio = false;
  bool ownGroup = false;
  int deathSignal = 0;
  pid_t parent = -1;
  int maxFd = 0;   // descriptors from 3 below this are closed where close_range is missing
  int report = -1;  // the pipe that takes the errno of a failure
};

// Closes every descriptor from first to last (inclusive).
void CloseRange(int first, int last, int maxFd) {
  if (first > last) return;
  if (syscall(SYS_close_range, unsigned(first), unsigned(last), 0u) == 0) return;
  for (int fd = first; fd <= last && fd < maxFd; ++fd) close(fd);
}

// The child's side: system calls only. Reports the errno of the step that
// failed and ends; on success the exec does not return.
[[noreturn]] void StartChild(const SpawnPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);  // the C library's own signals refuse: no matter
  }
  int err = 0;
  if (plan.ownGroup && setpgid(0, 0) != 0) err = errno;
  if (!err && plan.deathSignal) {
    if (prctl(PR_SET_PDEATHSIG, plan.deathSignal) != 0) err = errno;
    // The parent may have ended before the request was made: then nobody
    // is left to send the signal, and nobody waits for this child.
    else if (getppid() != plan.parent) _exit(127);
  }
  if (!err && plan.nullStdio) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) err = errno;
    if (in > 2) close(in);
    if (out > 2) close(out);
  }
  if (!err && plan.folder && chdir(plan.folder) != 0) err = errno;
  if (!err) {
    CloseRange(3, plan.report - 1, plan.maxFd);
    CloseRange(plan.report + 1, INT_MAX, plan.maxFd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As a search of PATH goes: a program found but not to be run is
    // remembered, a missing one passed over, any other failure (a file that
    // is no program) ends the search. No shell runs a file that is none.
    bool denied = false;
    err = ENOENT;
    for (const char* const* program = plan.programs; *program; ++program) {
      execve(*program, plan.argv, plan.envp);
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        break;
      }
    }
    if (err == ENOENT && denied) err = EACCES;
  }
  while (write(plan.report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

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
  // Everything the child needs is made here: between fork and exec it calls
  // nothing but system calls (another thread may hold the allocator's lock).
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program itself, or where PATH (the caller's, as execvp takes it)
  // may hold a name without "/".
  std::vector<std::string> paths;
  if (options.searchPath && args[0].find('/') == std::string::npos && !args[0].empty()) {
    const char* search = getenv("PATH");
    std::string list = search ? search : "/bin:/usr/bin";
    for (size_t start = 0;;) {
      const size_t colon = list.find(':', start);
      const std::string folder = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      paths.push_back((folder.empty() ? "." : folder) + "/" + args[0]);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    paths.push_back(args[0]);
  }
  std::vector<const char*> programs;
  for (const std::string& p : paths) programs.push_back(p.c_str());
  programs.push_back(nullptr);
  SpawnPlan plan;
  plan.argv = argv.data();
  plan.programs = programs.data();
  plan.envp = options.envp ? options.envp : environ;
  plan.folder = options.folder && *options.folder ? options.folder : nullptr;
  plan.nullStdio = options.nullStdio;
  plan.ownGroup = options.ownGroup;
  plan.deathSignal = options.parentDeathSignal;
  plan.parent = getpid();
  rlimit files{};
  plan.maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                   ? int(std::min<rlim_t>(files.rlim_cur, 65536))
                   : 65536;
  // The child tells why its exec failed through a pipe that the exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  for (int& end : report) {
    if (end > 2) continue;  // clear of the standard descriptors the child sets
    const int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      const int err = errno;
      close(report[0]);
      close(report[1]);
      return err;
    }
    close(end);
    end = moved;
  }
  plan.report = report[1];

  // No handler of this process may run in the child before it has set every
  // signal back to its default.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  const pid_t child = fork();
  if (child == 0) StartChild(plan);
  int rc = child < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(report[1]);
  if (child > 0) {
    int code = 0;
    ssize_t n;
    do {
      n = read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof code)) {
      rc = code;
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  close(report[0]);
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
