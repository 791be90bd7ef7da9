// Rotation of an over-grown log file into a zip archive, and reports of
// failures to write the log to the event log.
#include "logrotate.h"

#include "clock.h"
#include "eventlog.h"
#include "files.h"
#include "log.h"
#include "logopen.h"
#include "message_table.h"
#include "profile.h"
#include "sharedfile.h"
#include "systhread.h"
#include "zip.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kDefaultLimit = 2097152;  // 2 MiB

// The code of the last write failure reported to the event log.
std::atomic<uint32_t> lastReported{0};

// Longest wait for the writers that still hold the claimed log open.
constexpr uint32_t kWriterWaitMs = 10000;

// Takes fd's exclusive lock once every writer holding the file open (each
// with a shared lock, see the log's open) has closed it; false after
// kWriterWaitMs (of real time: rotation may run on a dialog thread whose
// clock is the host's).
bool WaitForWriters(int fd) {
  const int locked = PlatformLockWait(fd, PLATFORM_LOCK_EXCLUSIVE, kWriterWaitMs);
  // A file system without such locks has no writers to wait for either
  // (their open takes no lock there): rotate as without them.
  return locked == 1 || (locked < 0 && (errno == ENOLCK || errno == EOPNOTSUPP));
}

}  // namespace

int64_t LogRotateLimit() {
  const int limit = ProfileGetInt("main", "maxlogfilesize");
  if (limit < 0) return -1;
  return limit == 0 ? int64_t(kDefaultLimit) : int64_t(limit);
}

int LogRotate(const char* path) {
  if (!path || !*path) return 0;
  return LogRotateAt(path, LogRotateLimit());
}

int LogRotateAt(const char* path, int64_t limit) {
  if (!path || !*path || limit < 0) return 0;
  // The size in 64 bits: a log past 4 GiB must not pass for a small one.
  struct stat st;
  if (stat(path, &st) != 0 || uint64_t(st.st_size) <= uint64_t(limit)) return 0;

  ClockLocal t = ClockLocalTime(ClockNowSeconds());
  char archive[300];
  int n = snprintf(archive, sizeof archive, "%s.%04d_%02d_%02d_%02d_%02d.zip", path, t.year, t.month,
                   t.day, t.hour, t.minute);
  if (n < 0 || size_t(n) >= sizeof archive) return 0;
  if (lstat(archive, &st) == 0) return 0;  // rotated in this minute already

  // Claim the log by renaming it: lines written from now on start a new
  // file, and no other process can zip the same one.
  std::string claimed(archive, size_t(n) - 4);
  if (!FileRenameNoReplace(path, claimed.c_str())) return 0;

  // Writers that opened the log before the rename may still be writing into
  // the claimed file (a drain of queued lines keeps it open): zip it only
  // once they are done, and hold them off until it is removed. What goes
  // into the archive is read from this descriptor, the file checked here:
  // the claimed name lies in a shared folder and may lead elsewhere by then.
  const int hold = PlatformOpenPlainFile(claimed.c_str());
  ZipArchive* zip = nullptr;
  bool ok = hold >= 0 && WaitForWriters(hold);
  if (ok) {
    // The entry carries the log's bare file name; the current folder stays.
    // An archive that would pass the process's file size limit is not made
    // (the log stays), and does not end the process.
    PlatformFileSizeSignalHeld held;
    zip = ZipCreate(archive, 0);
    ok = zip != nullptr;
    if (zip) {
      ok = ZipAddOpenFile(zip, hold, BaseName(path)) == 1;
      ok = ZipClose(zip) == 1 && ok;
    }
  }
  if (ok && unlink(claimed.c_str()) == 0) {
    close(hold);
    return 1;
  }

  // Keep the log: drop the archive (when it is ours) and put the log back.
  // When a new log has been started meanwhile, the claimed file stays beside
  // it under the archive's name without ".zip".
  if (zip) unlink(archive);
  FileRenameNoReplace(claimed.c_str(), path);
  if (hold >= 0) close(hold);
  return 0;
}

void LogReportFileError(uint32_t code) {
  if (lastReported.exchange(code) == code) return;
  char path[260] = "";
  LogGetFilePath(path, sizeof path, nullptr);
  char text[256] = "";
  SystemErrorText(code, text, sizeof text);
  char insertion[320];
  snprintf(insertion, sizeof insertion, "\n'%s'\n(%u) %s\n", path, code, text);
  ReportSystemEvent(1, NOTECAT_CATEGORY_GENERIC, NOTECAT_EVENT_LOGFILE_ERROR, insertion);
}
