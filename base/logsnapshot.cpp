#include "logsnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appdata.h"
#include "clock.h"
#include "log.h"
#include "logopen.h"
#include "strhelpers.h"
#include "zip.h"

namespace {

constexpr const char* kCommentFile = "log/_comment.txt";

// Regular files of folder whose names match pattern (null: every file), in
// name order. Links are left out: a link planted in a shared folder must not
// carry another file into the archive.
std::vector<std::string> FilesIn(const std::string& folder, const char* pattern) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    if (pattern && !WildcardMatchNoCase(e->d_name, pattern)) continue;
    struct stat st;
    std::string path = folder + e->d_name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds base + entry as the entry "entry" when it is a regular file of a
// single name. The file is checked as it is opened, and the entry read from
// that descriptor: a name swapped for a link meanwhile carries nothing else
// into the archive.
void AddFile(ZipArchive* zip, const std::string& base, const std::string& entry) {
  ZipAddFileAs(zip, (base + entry).c_str(), entry.c_str());
}

// Adds every matching file of base + sub ("audio/" ...) as sub + its name.
void AddFolder(ZipArchive* zip, const std::string& base, const std::string& sub,
               const char* pattern) {
  for (const std::string& name : FilesIn(base + sub, pattern)) AddFile(zip, base, sub + name);
}

// Writes the comment with CR LF line ends, as a text-mode write does; false
// when the file cannot be created. Only a regular file takes it: the log
// folder is shared, and a FIFO there must not hold up the snapshot.
bool WriteComment(const std::string& path, const char* comment) {
  int fd = PlatformOpenLogFile(path.c_str(), 0600);
  if (fd < 0) return false;
  if (ftruncate(fd, 0) != 0) {
    close(fd);
    return false;
  }
  std::string text;
  for (const char* p = comment; *p; p++) {
    if (*p == '\n') text += '\r';
    text += *p;
  }
  PlatformWriteWhole(fd, text.data(), text.size());
  close(fd);
  return true;
}

}  // namespace

int LogSnapshotPath(char* buf, size_t size, int64_t unixSeconds, uint32_t tick) {
  if (!buf || size == 0) return 0;
  ClockLocal t = ClockLocalTime(unixSeconds);
  std::string folder = PlatformTempDir();
  if (folder.empty() || folder.back() != '/') folder += '/';
  char name[96];
  snprintf(name, sizeof name, "KOVATEL_Logfile_Snapshot_%04d_%02d_%02d_%02d.%02d_%08x.zip", t.year,
           t.month, t.day, t.hour, t.minute, tick);
  std::string path = folder + name;
  if (path.size() >= size) {
    buf[0] = 0;
    return 0;
  }
  StrLCopy(buf, path.c_str(), size);
  return 1;
}

int LogSnapshot(char* buf, size_t size, const char* comment) {
  if (!buf || size == 0) return 0;
  char archive[260];
  if (!LogSnapshotPath(archive, sizeof archive, ClockNowSeconds(), ClockTickCount()) ||
      strlen(archive) >= size)
    return 0;

  // Under a file size limit an archive that would pass it is not made, and
  // does not end the process.
  PlatformFileSizeSignalHeld held;
  // Created new, never through a link, and readable by its owner only: it
  // carries the profile and the logs.
  ZipArchive* zip = ZipCreateMode(archive, 0, 0600);
  if (!zip) return 0;

  // The current folder's files, by relative names.
  AddFile(zip, "", "kova.kvp");
  AddFile(zip, "", "Setup.log");
  AddFolder(zip, "", "audio/", "*.log");
  AddFolder(zip, "", "spool/mail/outgoing/", nullptr);

  // The product folder's, by its full path; without one, the current
  // folder's again.
  char product[260];
  std::string base;
  if (AppDataDir(product, sizeof product, 0)) base = product;
  AddFile(zip, base, "kova.kvp");
  std::string commentPath = base + kCommentFile;
  bool wroteComment = comment && *comment && WriteComment(commentPath, comment);
  AddFolder(zip, base, "log/", nullptr);

  int closed = ZipClose(zip);
  if (wroteComment) unlink(commentPath.c_str());
  if (!closed) {
    // An archive without its directory is no archive: don't hand it out.
    unlink(archive);
    return 0;
  }
  StrLCopy(buf, archive, size);
  return 1;
}
