#include "log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <pthread.h>
#include <span>
#include <string>

#include "appdata.h"
#include "binlog.h"
#include "clock.h"
#include "lasterror.h"
#include "logopen.h"
#include "logrotate.h"
#include "namedmutex.h"
#include "sharedfile.h"
#include "strhelpers.h"
#include "sysclock.h"
#include "timetext.h"
#include "tracedlock.h"

namespace {

constexpr uint32_t kLockTimeoutMs = 30000;
constexpr const char* kNoLogMutex = "MutexNoLog";

// After a rotation that could not be made, the next try waits this long
// (archive names are made per minute).
constexpr uint64_t kRotateRetryMs = 60000;

std::atomic<int> g_mode{LOG_MODE_COMMON};
std::atomic<ModuleHandle> g_module{nullptr};
std::atomic<int> g_flags{0};
std::atomic<bool> g_echo{false};

// Set-up state: g_setupDone is published once the whole set-up has run;
// g_path is written under g_setupMutex before that and read-only after.
// Plain pthread objects with static initialisers, so that a line logged
// from another file's static initialiser finds them ready.
pthread_mutex_t g_setupMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
std::atomic<bool> g_setupDone{false};
bool g_pathKnown = false;
char g_path[260];
// The places of the log folder, in the order they are tried.
enum class Place { Module, ProductLog, ModuleLog, Own, None };
// Where the set-up found the log folder, in which mode.
int g_setupMode = LOG_MODE_COMMON;
Place g_setupPlace = Place::None;
// Rotation while the process runs: the limit read at the set-up (-1 never),
// whether a line has taken the log past it, and the earliest next try.
std::atomic<int64_t> g_rotateLimit{-1};
std::atomic<bool> g_rotateDue{false};
std::atomic<uint64_t> g_rotateNotBeforeMs{0};
thread_local bool t_rotating = false;
bool g_lockReady = false;
CriticalSection g_lock;
std::deque<std::string>* g_queue = nullptr;  // guarded by g_lock, made by the set-up
std::atomic<size_t> g_queued{0};  // its length, for a look without the lock
int g_noLogHandle = -1;
pthread_mutex_t g_noLogGuard = PTHREAD_MUTEX_INITIALIZER;

// Set while this thread waits for the log lock, so that the warnings of a
// time-out do not wait for the same lock once more.
thread_local bool t_waitingForLock = false;

// The log file whose shared lock another process kept past the patience:
// later opens of that file only try the lock once.
PlatformLockMemo g_unlockedLog;

const FileAccessPolicy& Policy() {
  return *static_cast<const FileAccessPolicy*>(OpenSecurityAttributes(0)->securityDescriptor);
}

bool EndsWithSlash(const std::string& s) { return !s.empty() && s.back() == '/'; }

// folder + sub + "/", created with the shared folder mode; empty on failure.
std::string MakeSubFolder(std::string folder, const char* sub) {
  if (!EndsWithSlash(folder)) folder += '/';
  folder += sub;
  if (!PlatformMakeFolder(folder, Policy().folderMode)) return {};
  return folder + '/';
}

std::string ProductFolder(int mode) {
  std::string base = mode == LOG_MODE_USER ? PlatformUserAppData() : PlatformCommonAppData();
  if (base.empty()) return {};
  return MakeSubFolder(base, "KOVATEL");
}

std::string ModuleFolder() {
  char dir[260];
  if (!ModuleDir(g_module.load(), dir, sizeof dir)) return {};
  return dir;
}


// The log folder at one place, made when missing; empty when it cannot be
// had there.
std::string FolderAt(Place place, int mode) {
  std::string folder;
  if (place == Place::Module) return ModuleFolder();
  if (place == Place::ProductLog) {
    std::string product = ProductFolder(mode == LOG_MODE_USER ? LOG_MODE_USER : LOG_MODE_COMMON);
    if (!product.empty()) folder = MakeSubFolder(product, "log");
  } else if (place == Place::ModuleLog) {
    std::string module = ModuleFolder();
    if (!module.empty()) folder = MakeSubFolder(module, "log");
  } else if (place == Place::Own) {
    folder = PlatformOwnTempFolder();
    if (!folder.empty()) folder += '/';
  }
  return folder;
}

// The log folder of a mode, made when missing: the product's log folder,
// else "log/" beside the module (mode 3: the module's folder), else the
// account's own folder below the temp folder; empty when none of them can
// be had (the lines then reach only the event log's write-failure report).
// The shared temp folder itself is never the log's: anyone may plant a file
// there, or read one.
std::string LogFolder(int mode, Place* where = nullptr) {
  static constexpr Place kModule[] = {Place::Module, Place::Own};
  static constexpr Place kProduct[] = {Place::ProductLog, Place::ModuleLog, Place::Own};
  const std::span<const Place> places =
      mode == LOG_MODE_MODULE ? std::span<const Place>(kModule) : std::span<const Place>(kProduct);
  for (Place place : places) {
    std::string folder = FolderAt(place, mode);
    if (folder.empty()) continue;
    if (where) *where = place;
    return folder;
  }
  if (where) *where = Place::None;
  return {};
}

std::string LogFolder() { return LogFolder(g_mode.load()); }

std::string LogFileName() {
  char name[260];
  if (!ModuleFileName(g_module.load(), name, sizeof name)) StrLCopy(name, "kova", sizeof name);
  ReplaceExtension(name, sizeof name, "log");
  return name;
}

void Echo(const char* line);

// The log line "[stamp] message\r\n" of a message shorter than 224 bytes.
void StampedLine(const char* message, char (&line)[260]) {
  char stamp[32];
  DateTimeText(0, stamp, sizeof stamp);
  snprintf(line, sizeof line, "[%s] %s\r\n", stamp, message);
}

// Writes text to the log file or standard error (fd): the whole text, or
// nothing when it would take the file past the process's file size limit
// (ERROR_DISK_FULL). A write cut short gives the same code, a failed one
// its own. 1, or 0 with the code in *code.
int WriteWhole(int fd, const char* text, size_t size, uint32_t* code) {
  const int written = PlatformWriteWhole(fd, text, size);
  if (written == 1) return 1;
  *code = written < 0 ? SetLastErrorFromErrno(errno) : ERROR_DISK_FULL;
  return 0;
}

// Notes in the log (fd) that another process kept its lock for waitedMs:
// anyone who may open the file may lock it, so the line is written without
// the lock.
void NoteLockKept(int fd, uint32_t waitedMs) {
  char note[128];
  snprintf(note, sizeof note, "warning: log: the log file stayed locked by another process for %u ms; "
           "writing without its lock", unsigned(waitedMs));
  char line[260];
  StampedLine(note, line);
  uint32_t code;
  WriteWhole(fd, line, strlen(line), &code);
  Echo(line);
}

// Makes the folder of the log again when it has gone since the set-up
// (removed while the process runs); true when the log's path lies in it
// again.
bool RemakeFolder() {
  const std::string folder = FolderAt(g_setupPlace, g_setupMode);
  const char* slash = strrchr(g_path, '/');
  return !folder.empty() && slash && folder == std::string(g_path, size_t(slash - g_path) + 1);
}

// Opens the log file for appending with its shared lock
// (PlatformOpenLockedLogFile: every line written through it ends up in the
// log or in its archive), making the log's folder again once when it has
// gone.
int OpenLogFile(uint32_t* code) {
  uint32_t waited = 0;
  int fd = PlatformOpenLockedLogFile(g_path, Policy().fileMode, &g_unlockedLog, &waited);
  if (fd < 0 && errno == ENOENT && g_path[0] && RemakeFolder())
    fd = PlatformOpenLockedLogFile(g_path, Policy().fileMode, &g_unlockedLog, &waited);
  if (fd < 0) {
    *code = SetLastErrorFromErrno(errno);
    return -1;
  }
  if (waited) NoteLockKept(fd, waited);
  return fd;
}

// Writes a whole line, and notes when it takes the log past its rotation
// limit.
void WriteLine(int fd, const std::string& line) {
  uint32_t code = 0;
  if (!WriteWhole(fd, line.data(), line.size(), &code)) {
    LogReportFileError(code);
    return;
  }
  const int64_t limit = g_rotateLimit.load();
  struct stat st;
  if (limit >= 0 && fstat(fd, &st) == 0 && uint64_t(st.st_size) > uint64_t(limit)) g_rotateDue.store(true);
}

void Echo(const char* line) {
  if (!g_echo.load()) return;
  uint32_t code;
  WriteWhole(STDERR_FILENO, line, strlen(line), &code);
}

// Rotates the log once a line has taken it past its limit, outside the
// log's lock and with the file closed (the rotation waits for the writers
// that hold it open). A rotation that could not be made is tried again a
// minute later at the earliest, so that a log that stays big does not cost
// every line a try.
void RotateWhenDue() {
  if (t_rotating || !g_rotateDue.load() || !g_rotateDue.exchange(false)) return;
  const uint64_t now = PlatformClockMonotonicMs();
  if (now < g_rotateNotBeforeMs.load()) return;
  t_rotating = true;  // a line logged by the rotation does not rotate again
  const int64_t limit = g_rotateLimit.load();
  struct stat st;
  if (!LogRotateAt(g_path, limit) && stat(g_path, &st) == 0 && uint64_t(st.st_size) > uint64_t(limit))
    g_rotateNotBeforeMs.store(now + kRotateRetryMs);
  t_rotating = false;
}

void WriteDirect(const char* line) {
  uint32_t code = 0;
  int fd = OpenLogFile(&code);
  if (fd < 0) {
    LogReportFileError(code);
  } else {
    WriteLine(fd, line);
    close(fd);
  }
  Echo(line);
}

// Takes the oldest queued line; false when the queue is empty or the lock
// could not be had.
bool TakeLine(std::string* line) {
  t_waitingForLock = true;
  int locked = MutexLock(&g_lock, kLockTimeoutMs, __FILE_NAME__, __LINE__);
  t_waitingForLock = false;
  if (!locked) return false;
  bool got = !g_queue->empty();
  if (got) {
    *line = std::move(g_queue->front());
    g_queue->pop_front();
    g_queued.fetch_sub(1);
  }
  MutexUnlock(&g_lock, __FILE_NAME__, __LINE__);
  return got;
}

void Drain() {
  if (!g_setupDone.load(std::memory_order_acquire) || g_queued.load() == 0) return;
  uint32_t code = 0;
  int fd = OpenLogFile(&code);
  if (fd < 0) {
    LogReportFileError(code);
    return;
  }
  std::string line;
  while (TakeLine(&line)) {
    WriteLine(fd, line);
    Echo(line.c_str());
  }
  close(fd);
  RotateWhenDue();
}

// The writer thread runs the code of the library this copy of the log lives
// in (a plug-in, say) for the rest of the process, so that library must stay
// mapped even when its loader lets go of it.
void PinThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LogWriterThread), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void RunSetup() {
  char product[260];
  if (CommonAppDataDir(product, sizeof product) &&
      PlatformNamedMutexExists(product, kNoLogMutex)) {
    g_mode.store(LOG_MODE_OFF);
    return;
  }
  g_setupMode = g_mode.load();
  Place place = Place::None;
  const std::string folder = LogFolder(g_setupMode, &place);
  g_setupPlace = place;
  const std::string path = folder + LogFileName();
  if (folder.empty() || path.size() >= sizeof g_path) {
    // No folder of the log can be had, or the path does not fit: nothing
    // can be written, which the open of every line reports to the event log.
    g_path[0] = 0;
  } else {
    StrLCopy(g_path, path.c_str(), sizeof g_path);
  }
  g_pathKnown = true;
  if (!g_lockReady) {
    CritSecInit(&g_lock);
    g_queue = new std::deque<std::string>;
    g_lockReady = true;
  }
  if (g_path[0]) {
    const int64_t limit = LogRotateLimit();
    LogRotateAt(g_path, limit);
    g_rotateLimit.store(limit);
  }
  if (!(g_flags.load() & LOG_FLAG_QUEUED)) {
    PinThisModule();
    ThreadHandle h = StartThread(LogWriterThread, nullptr, nullptr);
    if (h) {
      PlatformThreadSetIdle(h);
      CloseThreadHandle(h);
    }
  }
  // Standard output is never the invalid handle here (a process without one
  // has "no handle"), so every process echoes.
  g_echo.store(true);
  g_setupDone.store(true, std::memory_order_release);
}

// Runs the set-up once; false when the log is off for this line.
bool EnsureSetup() {
  if (g_setupDone.load(std::memory_order_acquire)) return true;
  pthread_mutex_lock(&g_setupMutex);
  // A line logged by the set-up itself (rotation) finds the path known.
  if (!g_pathKnown) RunSetup();
  bool on = g_mode.load() != LOG_MODE_OFF && g_pathKnown;
  pthread_mutex_unlock(&g_setupMutex);
  return on;
}

}  // namespace

void Log(const char* format, ...) {
  if (g_mode.load() == LOG_MODE_OFF) return;

  char msg[224];
  memset(msg, 0, sizeof msg);
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(msg, sizeof msg, format ? format : "", ap);
  va_end(ap);
  if (n < 0 || n >= int(sizeof msg)) {
    size_t keep = strnlen(msg, 219);
    memcpy(msg + keep, " ...", 5);
  }
  for (char* p = msg; *p; p++) {
    unsigned char u = static_cast<unsigned char>(*p);
    if (u >= 0x01 && u <= 0x1F) *p = ' ';
  }
  char line[260];
  StampedLine(msg, line);

  if (!EnsureSetup()) return;

  if (t_waitingForLock) {
    // A warning about the log's own lock while this thread waits for it:
    // write it only if the lock is free by now, never wait for it again.
    if (CritSecTryEnter(&g_lock)) {
      WriteDirect(line);
      CritSecLeave(&g_lock);
    } else {
      Echo(line);
    }
    return;
  }

  t_waitingForLock = true;
  int locked = MutexLock(&g_lock, kLockTimeoutMs, __FILE_NAME__, __LINE__);
  t_waitingForLock = false;
  if (!locked) {
    Echo(line);
    return;
  }
  if (g_flags.load() & LOG_FLAG_QUEUED) {
    bool queued = true;
    try {
      g_queue->emplace_back(line);
      g_queued.fetch_add(1);
    } catch (...) {
      queued = false;
    }
    if (!queued) WriteDirect(line);  // no memory for the copy: write it now
  } else {
    WriteDirect(line);
  }
  MutexUnlock(&g_lock, __FILE_NAME__, __LINE__);
  RotateWhenDue();
}

void LogSetMode(int mode) {
  if (mode == LOG_MODE_OFF) {
    pthread_mutex_lock(&g_noLogGuard);
    char product[260];
    if (g_noLogHandle < 0 && CommonAppDataDir(product, sizeof product))
      g_noLogHandle = PlatformNamedMutexCreate(product, kNoLogMutex);
    pthread_mutex_unlock(&g_noLogGuard);
  }
  g_mode.store(mode);
}

int LogGetMode() { return g_mode.load(); }

int AppDataDir(char* buf, size_t size, int mode) {
  if (!buf || size == 0) return 0;
  if (mode == 0) mode = g_mode.load();
  std::string folder = ProductFolder(mode == LOG_MODE_USER ? LOG_MODE_USER : LOG_MODE_COMMON);
  if (folder.empty() || folder.size() >= size) return 0;
  StrLCopy(buf, folder.c_str(), size);
  return 1;
}

int CommonAppDataDir(char* buf, size_t size) { return AppDataDir(buf, size, LOG_MODE_COMMON); }

void LogSetModule(ModuleHandle module) { g_module.store(module); }

void LogSetFlags(int flags) { g_flags.store(flags); }

int LogGetFolder(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::string folder = LogFolder();
  if (folder.empty() || folder.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  StrLCopy(buf, folder.c_str(), size);
  return 1;
}

int LogGetFilePath(char* buf, size_t size, const char* name) {
  const std::string folder = LogFolder();
  std::string path = folder + (name ? std::string(name) : LogFileName());
  if (!buf || size == 0) return !folder.empty() && path.size() < 260;
  if (folder.empty() || path.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  StrLCopy(buf, path.c_str(), size);
  return 1;
}

void LogFlush() {
  LogDrainQueue();
  BinlogFlush();
}

void LogDrainQueue() { Drain(); }

uint32_t LogWriterThread(void*) {
  for (;;) {
    ClockSleep(100);
    Drain();
  }
  return 0;
}
