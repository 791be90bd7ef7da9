#include "host_setup.h"

#include <sys/stat.h>

#include <cerrno>

#include "host_db.h"
#include "host_shim.h"
#include "log.h"

namespace {
// mkdir -p with mode 2775.
bool MakeFolders(const std::string& path) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 02775) != 0 && errno != EEXIST) {
      Log("error: kvhost: cannot create %s", part.c_str());
      return false;
    }
  }
  return true;
}
}  // namespace

int HostSetupFolders() {
  std::string record = ShimResolveRecordPath("/record/x");
  record.erase(record.size() - 1);
  return MakeFolders(ShimProductFolder()) && MakeFolders(record) ? 1 : 0;
}

HostDb* HostSetupDatabase() {
  std::string connection = ShimProfileGet("kvhost", "odbc", "");
  if (!connection.empty()) return HostDbOpen(connection);
  HostDb* db = HostDbOpen(HostDbSqliteConnection(ShimProductFolder() + "kova.db"));
  if (db && !HostDbApplySchema(db)) {
    HostDbClose(db);
    return nullptr;
  }
  return db;
}
