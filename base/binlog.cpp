#include "binlog.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "appdata.h"
#include "clock.h"
#include "lasterror.h"
#include "log.h"
#include "logopen.h"
#include "sharedfile.h"
#include "strhelpers.h"
#include "systhread.h"

namespace {

// One set per copy of the module. The mutex guards the queue and the set-up;
// the writer holds it during a whole drain.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_started = false;
char g_path[260];
std::deque<std::string>* g_queue = nullptr;
size_t g_queuedBytes = 0;
size_t g_dropped = 0;  // records refused on a full queue
pid_t g_owner = 0;     // the process that set the log up (not a forked child)

struct Guard {
  Guard() { pthread_mutex_lock(&g_mutex); }
  ~Guard() { pthread_mutex_unlock(&g_mutex); }
};

const FileAccessPolicy& Policy() {
  return *static_cast<const FileAccessPolicy*>(OpenSecurityAttributes(0)->securityDescriptor);
}

// folder + "log/", created when missing; empty on failure.
std::string LogBelow(std::string folder) {
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  folder += "log";
  if (!PlatformMakeFolder(folder, Policy().folderMode)) return {};
  return folder + '/';
}

// The places of the file's folder, in the order they are tried.
enum class Place { ProductLog, ModuleLog, Own, None };

// The folder at one place, made when missing; empty when it cannot be had
// there.
std::string FolderAt(Place place) {
  char buf[260];
  if (place == Place::ProductLog) return AppDataDir(buf, sizeof buf, LOG_MODE_COMMON) ? LogBelow(buf) : "";
  if (place == Place::ModuleLog) return ModuleDir(nullptr, buf, sizeof buf) ? LogBelow(buf) : "";
  if (place != Place::Own) return {};
  // The last resort is the account's own folder, never the shared temp
  // folder itself; without it there is no file.
  std::string folder = PlatformOwnTempFolder();
  return folder.empty() ? folder : folder + '/';
}

std::string Folder(Place* where = nullptr) {
  for (Place place : {Place::ProductLog, Place::ModuleLog, Place::Own}) {
    std::string folder = FolderAt(place);
    if (folder.empty()) continue;
    if (where) *where = place;
    return folder;
  }
  if (where) *where = Place::None;
  return {};
}

Place g_place = Place::None;  // where the set-up found the folder

// Makes the file's folder again when it has gone since the set-up (removed
// while the process runs); true when the path lies in it again.
bool RemakeFolder() {
  const std::string folder = FolderAt(g_place);
  const char* slash = strrchr(g_path, '/');
  return !folder.empty() && slash && folder == std::string(g_path, size_t(slash - g_path) + 1);
}

void Drain();
void ReportAtExit();

// The writer thread runs this library's code for the rest of the process,
// so the library must stay mapped even when its loader lets go of it.
void PinThisModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&BinlogWriterThread), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// At the process's first record (g_mutex held): the path, the queue and the
// writer thread.
void StartUp() {
  if (g_started) return;
  if (!BinlogGetFilePath(g_path, sizeof g_path, nullptr)) g_path[0] = 0;
  Folder(&g_place);
  g_queue = new std::deque<std::string>;
  g_started = true;
  g_owner = getpid();
  PinThisModule();
  atexit(ReportAtExit);
  ThreadHandle h = StartThread(BinlogWriterThread, nullptr, nullptr);
  if (h) {
    PlatformThreadSetIdle(h);
    CloseThreadHandle(h);
  }
}

// Takes the file's lock for one append, so that a cut record can be taken
// back before another process appends behind it. Tried for about a second:
// a lock that another process keeps longer must not hold up this process's
// records (and the callers waiting for the queue) for ever.
bool LockFile(int fd) { return PlatformLockWait(fd, PLATFORM_LOCK_EXCLUSIVE, 1000) == 1; }

// One drain: every queued record in one write. Records stay queued when the
// file cannot be opened or nothing could be written. A write cut short (a
// full disk, a file size limit) never leaves a cut record behind: the file
// is cut back to the end of the last whole record, and the records from
// there on stay queued for a later drain.
void Drain() {
  Guard guard;
  if (!g_started || !g_queue || g_queue->empty() || !g_path[0]) return;
  int fd = PlatformOpenLogFile(g_path, Policy().fileMode);
  if (fd < 0 && errno == ENOENT && RemakeFolder()) fd = PlatformOpenLogFile(g_path, Policy().fileMode);
  if (fd < 0) return;
  struct stat st;
  if (!LockFile(fd) || fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  const off_t start = st.st_size;  // appends of others wait for the lock
  std::string all;
  all.reserve(g_queuedBytes);
  for (const std::string& r : *g_queue) all += r;
  // A write that starts at the file size limit raises SIGXFSZ, whose
  // default action ends the process before the cut-back below: no write
  // goes past the limit (the process's own, whatever it does with the
  // signal), and what does not fit stays queued. The hold covers a file
  // that another process took to the limit in between.
  PlatformFileSizeSignalHeld held;
  uint64_t limit = 0;
  const bool limited = PlatformFileSizeLimit(&limit);
  size_t done = 0;
  while (done < all.size()) {
    size_t want = all.size() - done;
    if (limited) {
      struct stat now;
      if (fstat(fd, &now) != 0 || uint64_t(now.st_size) >= limit) break;
      want = size_t(std::min<uint64_t>(want, limit - uint64_t(now.st_size)));
    }
    ssize_t n = write(fd, all.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The records that reached the file whole leave the queue.
  size_t whole = 0;
  while (!g_queue->empty() && whole + g_queue->front().size() <= done) {
    whole += g_queue->front().size();
    g_queuedBytes -= g_queue->front().size();
    g_queue->pop_front();
  }
  if (whole < done) {
    while (ftruncate(fd, start + off_t(whole)) != 0 && errno == EINTR) {
    }
  }
  close(fd);
}

// At the end of the process that set the log up: one more drain, then a
// line that says how many records never reached the file (those that did
// not fit below the file size limit or found no file, and those refused
// on a full queue).
void ReportAtExit() {
  if (getpid() != g_owner) return;  // a forked child's copy of the queue is not its own
  Drain();
  size_t lost = 0;
  {
    Guard guard;
    lost = g_dropped + (g_queue ? g_queue->size() : 0);
  }
  if (lost == 0) return;
  Log("warning: binlog: %zu records dropped, not written to %s", lost, g_path[0] ? g_path : "(no file)");
  LogDrainQueue();
}

}  // namespace

int64_t BinlogLocalTimeMs(int64_t unixMs) {
  int64_t seconds = unixMs >= 0 ? unixMs / 1000 : -((-unixMs + 999) / 1000);
  return unixMs + int64_t(ClockLocalTime(seconds).utcOffset) * 1000;
}

int BinlogWrite(void* record) {
  if (!record) return 0;
  auto* header = static_cast<BinlogHeader*>(record);
  uint16_t length;
  memcpy(&length, &header->length, sizeof length);
  if (length < sizeof(BinlogHeader)) return 0;

  uint64_t stamp = uint64_t(BinlogLocalTimeMs(ClockNowMs()));
  for (int i = 0; i < 6; i++) header->time[i] = uint8_t(stamp >> (8 * i));

  Guard guard;
  StartUp();
  if (g_queuedBytes + length > BINLOG_QUEUE_BYTES) {
    g_dropped++;
    return 0;
  }
  try {
    g_queue->emplace_back(static_cast<const char*>(record), length);
  } catch (...) {
    g_dropped++;
    return 0;  // no memory for the copy: the record is dropped
  }
  g_queuedBytes += length;
  return 1;
}

int BinlogWriteInt(int32_t value) {
  BinlogValueRecord r{};
  r.header.length = sizeof r;
  r.value = value;
  return BinlogWrite(&r);
}

int BinlogAppendText(BinlogTextArea* area, const char* text) {
  if (!area) return 0;
  if (!text) return BinlogAppendEmpty(area);
  size_t used = area->used < sizeof area->text ? area->used : sizeof area->text;
  size_t room = sizeof area->text - used;
  if (room == 0) return 0;
  size_t len = strlen(text);
  size_t take = len < room ? len : room - 1;
  memcpy(area->text + used, text, take);
  area->text[used + take] = 0;
  area->used = uint16_t(used + take + 1);
  return take == len ? 1 : 0;
}

int BinlogAppendEmpty(BinlogTextArea* area) { return BinlogAppendText(area, ""); }

int BinlogWriteEntry(int32_t a, int32_t b, int32_t c, const BinlogTexts* texts) {
  BinlogEntryRecord r{};
  r.header.length = sizeof r;
  r.a = a;
  r.b = b;
  r.c = c;
  r.area.used = 0;
  for (int i = 0; i < 5; i++) {
    const char* t = texts && texts->text[i] ? texts->text[i] : "";
    // Keep one byte for the 0 of each text still to come.
    size_t later = size_t(4 - i);
    size_t room = sizeof r.area.text - r.area.used - later;
    size_t len = strnlen(t, room);
    if (len >= room) len = room - 1;
    memcpy(r.area.text + r.area.used, t, len);
    r.area.text[r.area.used + len] = 0;
    r.area.used = uint16_t(r.area.used + len + 1);
  }
  return BinlogWrite(&r);
}

void BinlogFlush() { Drain(); }

int BinlogGetFolder(char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::string folder = Folder();
  if (folder.empty() || folder.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  StrLCopy(buf, folder.c_str(), size);
  return 1;
}

int BinlogGetFilePath(char* buf, size_t size, const char* name) {
  if (!buf || size == 0) return 0;
  std::string path = Folder();
  if (path.empty()) {
    buf[0] = 0;
    return 0;
  }
  if (name) {
    path += name;
  } else {
    char file[260];
    if (!ModuleFileName(nullptr, file, sizeof file)) StrLCopy(file, "kova", sizeof file);
    ReplaceExtension(file, sizeof file, "binlog");
    path += file;
  }
  if (path.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  StrLCopy(buf, path.c_str(), size);
  return 1;
}

uint32_t BinlogWriterThread(void*) {
  for (;;) {
    ClockSleep(100);
    Drain();
  }
  return 0;
}
