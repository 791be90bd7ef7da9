#include "host_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "appdata.h"
#include "host_db.h"
#include "log.h"
#include "profile.h"
#include "sharedfile.h"
#include "vpath.h"

namespace {
// Creates path and the folders above it (shared with the product's group).
bool MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (!PlatformMakeFolder(path.substr(0, pos), kSharedFolderMode)) {
      Log("error: kvhost: cannot create %s", path.substr(0, pos).c_str());
      return false;
    }
  }
  return true;
}

// true when a statement that only reads the database runs.
bool Readable(HostDb* db) {
  const int h = HostDbQuery(db, "SELECT count(*) FROM sqlite_master");
  if (h <= 0) return false;
  HostDbCloseHandle(h);
  return true;
}

std::string ProductFolder() {
  char folder[260];
  return CommonAppDataDir(folder, sizeof folder) ? folder : "";
}
}  // namespace

std::string HostSetupProductFolder() {
  std::string common = PlatformCommonAppData();
  if (common.empty() || !MakeFolders(common)) return "";
  std::string product = ProductFolder();
  if (product.empty()) return "";
  // The profile search takes the product folder only when a profile is there.
  int fd = open((product + "kova.kvp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                kSharedFileMode);
  if (fd >= 0) {
    fchmod(fd, kSharedFileMode);
    close(fd);
  }
  return product;
}

int HostSetupFolders() {
  std::string product = ProductFolder();
  if (product.empty()) {
    Log("error: kvhost: no product folder");
    return 0;
  }
  char value[260];
  if (!ProfileGetString("tts", "pcm_record", value, sizeof value)[0])
    ProfileSetString("tts", "pcm_record", (product + "record/").c_str());
  char record[260];
  if (!ResolveVirtualPath(record, sizeof record, "/record/")) return 0;
  // Received faxes go to "/fax.in/", by default fax.in/ in the product folder.
  if (!ProfileGetString("spool", "fax.in", value, sizeof value)[0])
    ProfileSetString("spool", "fax.in", (product + "fax.in/").c_str());
  char faxIn[260];
  if (!ResolveVirtualPath(faxIn, sizeof faxIn, "/fax.in/") || !MakeFolders(faxIn)) return 0;
  return MakeFolders(record) ? 1 : 0;
}

HostDb* HostSetupDatabase(const std::function<bool()>& stopped) {
  char connection[1024];
  if (ProfileGetString("kvhost", "odbc", connection, sizeof connection)[0]) return HostDbOpen(connection);
  std::string product = ProductFolder();
  if (product.empty()) return nullptr;
  const std::string file = product + "kova.db";
  HostDbCreateFile(file);
  HostDb* db = HostDbOpen(HostDbSqliteConnection(file));
  if (!db) return nullptr;
  bool waited = false;
  while (!HostDbApplySchema(db)) {
    // A database that cannot be written now (read-only for a while) serves
    // when it holds the schema already: reads work, and the writes fail
    // (logged) until it can be written again.
    if (access(file.c_str(), W_OK) != 0 && HostDbHasSchema(db)) {
      Log("warning: kvhost: the database %s cannot be written; starting without its schema's seed rows",
          file.c_str());
      break;
    }
    // A file that can be written and read but that the engine refused as
    // busy or locked: another program holds a write transaction past the
    // busy time-out. Any other failure (a file that cannot be read, a
    // schema that cannot be applied to it) ends the start.
    if (!HostDbLastFailureBusy() || access(file.c_str(), W_OK) != 0 || !Readable(db) || (stopped && stopped())) {
      HostDbClose(db);
      return nullptr;
    }
    if (!waited)
      Log("warning: kvhost: the database %s is busy (written by another program); the start waits for it",
          file.c_str());
    waited = true;
    sleep(1);
  }
  if (waited) Log("kvhost: the database %s can be written again; starting", file.c_str());
  HostDbWatchFile(db, file);
  return db;
}
