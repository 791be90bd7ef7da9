#include "faxservice.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "doctype.h"
#include "lasterror.h"
#include "log.h"
#include "process.h"

namespace {

constexpr uint32_t kErrorBadNetPath = 53;

// The variables the renderer keeps of the caller's environment: its folders
// and locale. A CGI environment carries the request's headers, which are
// none of the renderer's business (Ghostscript reads GS_OPTIONS, for one).
constexpr const char* kKeptVariables[] = {
    "KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME", "LANG", "LC_ALL",
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
};

// How long a renderer asked to stop may take to clean up before it is killed.
constexpr uint32_t kStopGraceMs = 3000;

std::atomic<uint32_t> g_nextJobId{1};
// The renderer process of each job started here.
std::mutex g_jobsGuard;
std::map<uint32_t, pid_t> g_jobs;
// The same renderers for FaxStopJobsOnSignal, which cannot take the guard:
// a free slot is 0. A job beyond the slots is still stopped by FaxStopJob.
constexpr size_t kSignalSlots = 16;
std::atomic<pid_t> g_running[kSignalSlots];

void Remember(pid_t pid) {
  for (auto& slot : g_running) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

void Forget(pid_t pid) {
  for (auto& slot : g_running) {
    pid_t same = pid;
    slot.compare_exchange_strong(same, 0);
  }
}

// Blocks every signal that can be blocked in the calling thread (1), or
// puts the mask back (0): a signal's handler must find each renderer either
// not started or remembered, and never one reaped whose number may be
// another process's by then.
void HoldSignals(int hold, sigset_t* saved) {
  sigset_t all;
  sigfillset(&all);
  if (hold)
    pthread_sigmask(SIG_BLOCK, &all, saved);
  else
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

// Milliseconds of the monotonic clock (a system call: usable in a signal
// handler).
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Collects the process when it has ended (or at once with block); 1 when it
// has.
bool Reaped(pid_t pid, bool block) {
  for (;;) {
    const pid_t done = waitpid(pid, nullptr, block ? 0 : WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno == EINTR) continue;
    return done < 0;  // not ours (any more)
  }
}

}  // namespace

struct FaxServer {
  std::string renderer;
};

std::string FaxRendererPath() {
  std::string self = PlatformExecutablePath();
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + "docpost-render";
}

int FaxConnectFaxServerA(const char* machineName, FaxHandle* handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *handle = nullptr;
  if (machineName && *machineName) {
    SetLastError(kErrorBadNetPath);
    return 0;
  }
  std::string renderer = FaxRendererPath();
  if (renderer.empty() || access(renderer.c_str(), X_OK) != 0) {
    Log("fax service: renderer '%s' not found", renderer.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  *handle = new FaxServer{std::move(renderer)};
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int FaxCompleteJobParamsA(FaxJobParam** jobParams, FaxCoverPageInfo** coverInfo) {
  if (!jobParams || !coverInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *jobParams = static_cast<FaxJobParam*>(calloc(1, sizeof(FaxJobParam)));
  *coverInfo = static_cast<FaxCoverPageInfo*>(calloc(1, sizeof(FaxCoverPageInfo)));
  if (!*jobParams || !*coverInfo) {
    free(*jobParams);
    free(*coverInfo);
    *jobParams = nullptr;
    *coverInfo = nullptr;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  (*jobParams)->sizeOfStruct = sizeof(FaxJobParam);
  (*jobParams)->scheduleAction = JSA_NOW;
  (*jobParams)->recipientNumber = "";
  (*jobParams)->recipientName = "";
  (*jobParams)->tsid = "";
  (*jobParams)->senderName = "";
  (*jobParams)->documentName = "";
  (*coverInfo)->sizeOfStruct = sizeof(FaxCoverPageInfo);
  (*coverInfo)->coverPageName = "";
  (*coverInfo)->senderName = "";
  (*coverInfo)->note = "";
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int FaxSendDocumentA(FaxHandle handle, const char* fileName, const FaxJobParam* jobParams,
                     const FaxCoverPageInfo* coverInfo, uint32_t* jobId) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (!fileName || !*fileName || !jobParams || !jobParams->recipientNumber ||
      !*jobParams->recipientNumber || coverInfo) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (access(fileName, R_OK) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  // A document type with no program to render it is refused at once, as the
  // service refuses a type without a registered application.
  const DocType type = DocTypeOf(fileName);
  if (!DocTypeRenderable(type)) {
    Log("fax service: no renderer for '%s' (type %s)", fileName, DocTypeName(type));
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }

  std::vector<std::string> env;
  for (const char* name : kKeptVariables)
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.emplace_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& program = handle->renderer;
  const std::string dest = jobParams->recipientNumber;

  // The renderer outlives this call: none of the caller's descriptors go
  // with it (a CGI program's standard output is its reply, which the web
  // server reads to its end). A group of its own: a signal meant for the web
  // server's CGI child does not end the job. But it does not outlive this
  // process: a caller killed outright (SIGKILL, which no handler sees) ends
  // it with SIGTERM, on which it stops the program it runs and cleans up.
  PlatformSpawnOptions options;
  options.nullStdio = true;
  options.ownGroup = true;
  options.envp = envp.data();
  options.parentDeathSignal = SIGTERM;
  pid_t pid = -1;
  sigset_t saved;
  HoldSignals(1, &saved);
  const int rc = PlatformSpawn({program, dest, fileName}, options, &pid);
  if (rc == 0) Remember(pid);
  HoldSignals(0, &saved);
  if (rc != 0) {
    Log("fax service: can't start renderer '%s' (errno %d)", program.c_str(), rc);
    SetLastErrorFromErrno(rc);
    return 0;
  }
  const uint32_t id = g_nextJobId++;
  if (jobId) *jobId = id;
  {
    std::lock_guard<std::mutex> lock(g_jobsGuard);
    g_jobs[id] = pid;
  }
  Log("fax service: job %u renders '%s' (%s) to '%s' (process %d)", id, fileName,
      DocTypeName(type), dest.c_str(), int(pid));
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void FaxFreeBuffer(void* buffer) { free(buffer); }

int FaxClose(FaxHandle handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  delete handle;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int FaxStopJob(uint32_t jobId) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(g_jobsGuard);
    auto it = g_jobs.find(jobId);
    if (it == g_jobs.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    pid = it->second;
    g_jobs.erase(it);
  }
  sigset_t saved;
  HoldSignals(1, &saved);
  const bool ended = Reaped(pid, false);
  if (!ended) {
    // The renderer stops the program it runs and removes its temporary
    // file on SIGTERM; one that does not end in time is killed with its
    // group.
    kill(-pid, SIGTERM);
    const uint32_t start = ClockRealTickCount();
    while (!Reaped(pid, false)) {
      if (uint32_t(ClockRealTickCount() - start) > kStopGraceMs) {
        kill(-pid, SIGKILL);
        Reaped(pid, true);
        break;
      }
      ClockRealSleep(10);
    }
  }
  Forget(pid);
  HoldSignals(0, &saved);
  if (!ended) Log("fax service: job %u stopped (process %d)", jobId, int(pid));
  SetLastError(ERROR_SUCCESS);
  return 1;
}

void FaxStopJobsOnSignal() {
  pid_t pids[kSignalSlots];
  size_t count = 0;
  for (auto& slot : g_running) {
    const pid_t pid = slot.exchange(0);
    if (pid > 0) {
      pids[count++] = pid;
      kill(-pid, SIGTERM);
    }
  }
  // Waits for them (a renderer that ended already is collected at once),
  // then kills those still running with their groups.
  const int64_t start = MonotonicMs();
  for (size_t done = 0; done < count;) {
    done = 0;
    for (size_t i = 0; i < count; ++i) {
      if (pids[i] > 0 && Reaped(pids[i], false)) pids[i] = 0;
      done += pids[i] == 0;
    }
    if (done == count) break;
    if (MonotonicMs() - start > kStopGraceMs) {
      for (size_t i = 0; i < count; ++i) {
        if (pids[i] <= 0) continue;
        kill(-pids[i], SIGKILL);
        Reaped(pids[i], true);
      }
      break;
    }
    const timespec pause{0, 10 * 1000000L};
    nanosleep(&pause, nullptr);
  }
}
