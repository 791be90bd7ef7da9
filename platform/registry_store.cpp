// The registry stand-in over one SQLite file per root.
//
// Schema: keys(id, parent, name) with the root as the implicit key 0, and
// vals(key, name, type, data). Every call opens the file, works in one
// transaction and closes it again, so processes and threads share a store
// through SQLite's file locks alone.
#include "registry_store.h"

#include "appdata.h"
#include "lasterror.h"
#include "sharedfile.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kRegistryCorrupt = 1015;
constexpr uint32_t kRegistryIoFailed = 1016;

constexpr int kBusyTimeoutMs = 10000;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, name));";

struct RootPlace {
  std::string folder;  // product folder holding the file
  std::string file;
  bool machine = false;
  std::string prefix;  // key path prefix inside the file (HKEY_CLASSES_ROOT)
};

bool Place(HKEY root, RootPlace* p) {
  switch (root) {
    case HKEY_LOCAL_MACHINE:
    case HKEY_CLASSES_ROOT:
      p->folder = PlatformCommonAppData() + "/KOVATEL";
      p->file = p->folder + "/registry-machine.db";
      p->machine = true;
      if (root == HKEY_CLASSES_ROOT) p->prefix = "SOFTWARE\\Classes";
      return true;
    case HKEY_CURRENT_USER: {
      std::string user = PlatformUserAppData();
      if (user.empty()) return false;
      p->folder = user + "/KOVATEL";
      p->file = p->folder + "/registry-user.db";
      return true;
    }
    default:
      return false;
  }
}

// Codes without a Windows number stand for a failed store.
uint32_t ErrnoCode(int e) { return WinErrorFromErrnoOr(e, kRegistryIoFailed); }

uint32_t SqliteCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return kOk;
    case SQLITE_READONLY: case SQLITE_PERM: case SQLITE_AUTH: return kAccessDenied;
    case SQLITE_FULL: return kDiskFull;
    case SQLITE_CORRUPT: case SQLITE_NOTADB: return kRegistryCorrupt;
    case SQLITE_CANTOPEN: return errno == EACCES || errno == EPERM ? kAccessDenied : kRegistryIoFailed;
    default: return kRegistryIoFailed;
  }
}

// Creates the folders of path that are missing, with the given mode; 0 or
// the error code.
uint32_t MakeFolders(const std::string& path, unsigned mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? kOk : uint32_t(ERROR_PATH_NOT_FOUND);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    uint32_t e = MakeFolders(path.substr(0, slash), mode);
    if (e) return e;
  }
  if (PlatformMakeFolder(path, mode) == 1) return kOk;
  uint32_t e = GetLastError();
  return e & kErrnoCodeBit ? kRegistryIoFailed : e;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepareResult() const { return rc_; }
  sqlite3_stmt* get() { return st_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* d, uint32_t n) {
    sqlite3_bind_blob(st_, i, n ? d : "", int(n), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// One open store for the length of a call; a write call holds the write
// transaction from Open to Commit.
class Store {
 public:
  ~Store() {
    if (db_) {
      if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
    }
  }

  // Opens the store of root; a reader finds a missing file as a missing key.
  uint32_t Open(HKEY root, bool write) {
    RootPlace p;
    if (!Place(root, &p)) return ERROR_INVALID_HANDLE;
    prefix_ = p.prefix;
    if (!write) {
      struct stat st;
      if (stat(p.file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kNotFound : ErrnoCode(errno);
    } else {
      if (uint32_t e = MakeFolders(p.folder, p.machine ? kSharedFolderMode : 0700)) return e;
      // Create the file ourselves so that it gets the mode of its root,
      // whatever the umask; the journal files take the same mode from it.
      const unsigned mode = p.machine ? kSharedFileMode : 0600;
      int fd = open(p.file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) {
        fchmod(fd, mode);
      } else if (errno == EEXIST) {
        fd = open(p.file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      }
      if (fd < 0) return ErrnoCode(errno);
      close(fd);
    }
    int flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(p.file.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return SqliteCode(rc);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (write) {
      rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return SqliteCode(rc);
      inTransaction_ = true;
      rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return SqliteCode(rc);
    }
    return kOk;
  }

  uint32_t Commit() {
    int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return SqliteCode(rc);
    inTransaction_ = false;
    return kOk;
  }

  sqlite3* db() { return db_; }

  // Splits prefix + subkey into its names; empty parts are skipped.
  std::vector<std::string> Names(const char* subkey) const {
    std::vector<std::string> out;
    std::string all = prefix_;
    if (subkey && *subkey) all += std::string("\\") + subkey;
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find('\\', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Finds the key id of subkey: 0 for the root, -1 when missing, -2 on an error.
  int64_t Find(const char* subkey, uint32_t* err) {
    int64_t id = 0;
    for (const auto& n : Names(subkey)) {
      id = Child(id, n, err);
      if (id < 0) return id;
    }
    return id;
  }

  // Finds or makes the key id of subkey; -2 on an error.
  int64_t Make(const char* subkey, bool* created, uint32_t* err) {
    int64_t id = 0;
    for (const auto& n : Names(subkey)) {
      const int64_t child = Child(id, n, err);
      if (child == -2) return child;
      if (child >= 0) {
        id = child;
        continue;
      }
      Statement ins(db_, "INSERT INTO keys(parent, name) VALUES(?, ?)");
      if (!ins.ok()) return Fail(ins.prepareResult(), err);
      ins.Bind(1, id);
      ins.Bind(2, n);
      int rc = ins.Step();
      if (rc != SQLITE_DONE) return Fail(rc, err);
      id = sqlite3_last_insert_rowid(db_);
      if (created) *created = true;
    }
    return id;
  }

 private:
  // The id of the key name below parent, -1 when there is none, -2 on an
  // error.
  int64_t Child(int64_t parent, const std::string& name, uint32_t* err) {
    Statement s(db_, "SELECT id FROM keys WHERE parent=? AND name=?");
    if (!s.ok()) return Fail(s.prepareResult(), err);
    s.Bind(1, parent);
    s.Bind(2, name);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return -1;
    if (rc != SQLITE_ROW) return Fail(rc, err);
    return sqlite3_column_int64(s.get(), 0);
  }

  static int64_t Fail(int rc, uint32_t* err) {
    // A store file without tables (made by a failed first write) holds no key.
    *err = (rc & 0xff) == SQLITE_ERROR ? kNotFound : SqliteCode(rc);
    return -2;
  }

  sqlite3* db_ = nullptr;
  bool inTransaction_ = false;
  std::string prefix_;
};

// Opens the store for reading and finds a key; 0 with *id set, else a code.
uint32_t OpenForRead(Store& st, HKEY root, const char* subkey, int64_t* id) {
  uint32_t e = st.Open(root, false);
  if (e) return e;
  *id = st.Find(subkey, &e);
  if (*id == -1) return kNotFound;
  return *id < 0 ? e : kOk;
}

// Opens the store for writing and finds an existing key.
uint32_t OpenForWrite(Store& st, HKEY root, const char* subkey, int64_t* id) {
  uint32_t e = st.Open(root, true);
  if (e) return e;
  *id = st.Find(subkey, &e);
  if (*id == -1) return kNotFound;
  return *id < 0 ? e : kOk;
}

std::string ValueName(const char* name) { return name ? name : ""; }

}  // namespace

std::string RegStoreFile(HKEY root) {
  RootPlace p;
  return Place(root, &p) ? p.file : std::string();
}

uint32_t RegStoreOpenKey(HKEY root, const char* subkey) {
  Store st;
  int64_t id;
  return OpenForRead(st, root, subkey, &id);
}

uint32_t RegStoreCreateKey(HKEY root, const char* subkey, bool* created) {
  if (created) *created = false;
  Store st;
  uint32_t e = st.Open(root, true);
  if (e) return e;
  bool made = false;
  if (st.Make(subkey, &made, &e) < 0) return e;
  e = st.Commit();
  if (e == kOk && created) *created = made;
  return e;
}

// Writes one value of key id inside an open write transaction.
static uint32_t PutValue(Store& st, int64_t id, const char* name, uint32_t type, const void* data,
                         uint32_t size) {
  Statement s(st.db(), "INSERT OR REPLACE INTO vals(key, name, type, data) VALUES(?, ?, ?, ?)");
  if (!s.ok()) return SqliteCode(s.prepareResult());
  s.Bind(1, id);
  s.Bind(2, ValueName(name));
  s.Bind(3, int64_t(type));
  s.BindBlob(4, data, size);
  int rc = s.Step();
  return rc == SQLITE_DONE ? kOk : SqliteCode(rc);
}

uint32_t RegStoreCreateKeyWithValues(HKEY root, const char* subkey, const RegStoreValue* values,
                                     size_t count, bool* created) {
  if (created) *created = false;
  for (size_t i = 0; i < count; ++i) {
    if (values[i].size && !values[i].data) return kInvalidParameter;
  }
  Store st;
  uint32_t e = st.Open(root, true);
  if (e) return e;
  bool made = false;
  int64_t id = st.Make(subkey, &made, &e);
  if (id < 0) return e;
  if (!made) return kOk;  // the transaction is rolled back: nothing was written
  for (size_t i = 0; i < count; ++i) {
    e = PutValue(st, id, values[i].name, values[i].type, values[i].data, values[i].size);
    if (e) return e;
  }
  e = st.Commit();
  if (e == kOk && created) *created = true;
  return e;
}

uint32_t RegStoreSetValue(HKEY root, const char* subkey, const char* name, uint32_t type,
                          const void* data, uint32_t size) {
  if (size && !data) return kInvalidParameter;
  Store st;
  int64_t id;
  uint32_t e = OpenForWrite(st, root, subkey, &id);
  if (e) return e;
  e = PutValue(st, id, name, type, data, size);
  return e ? e : st.Commit();
}

uint32_t RegStoreQueryValue(HKEY root, const char* subkey, const char* name, uint32_t* type,
                            void* buf, uint32_t* size) {
  if (buf && !size) return kInvalidParameter;
  Store st;
  int64_t id;
  uint32_t e = OpenForRead(st, root, subkey, &id);
  if (e) return e;
  Statement s(st.db(), "SELECT type, data FROM vals WHERE key=? AND name=?");
  if (!s.ok()) return kNotFound;
  s.Bind(1, id);
  s.Bind(2, ValueName(name));
  int rc = s.Step();
  if (rc == SQLITE_DONE) return kNotFound;
  if (rc != SQLITE_ROW) return SqliteCode(rc);
  uint32_t n = uint32_t(sqlite3_column_bytes(s.get(), 1));
  const void* d = sqlite3_column_blob(s.get(), 1);
  if (type) *type = uint32_t(sqlite3_column_int64(s.get(), 0));
  uint32_t room = size ? *size : 0;
  if (size) *size = n;
  if (!buf) return kOk;
  if (n > room) return kMoreData;
  if (n) memcpy(buf, d, n);
  return kOk;
}

uint32_t RegStoreDeleteValue(HKEY root, const char* subkey, const char* name) {
  Store st;
  int64_t id;
  uint32_t e = OpenForWrite(st, root, subkey, &id);
  if (e) return e;
  Statement s(st.db(), "DELETE FROM vals WHERE key=? AND name=?");
  if (!s.ok()) return SqliteCode(s.prepareResult());
  s.Bind(1, id);
  s.Bind(2, ValueName(name));
  int rc = s.Step();
  if (rc != SQLITE_DONE) return SqliteCode(rc);
  if (sqlite3_changes(st.db()) == 0) return kNotFound;
  return st.Commit();
}

namespace {

// The index-th entry, in name order, of a key's subkeys or values: sql
// selects the name (and, when type is wanted, the type) of the entries of the
// key bound first, one row at the offset bound second.
uint32_t EnumEntry(HKEY root, const char* subkey, uint32_t index, const char* sql,
                   std::string* name, uint32_t* type) {
  Store st;
  int64_t id;
  uint32_t e = OpenForRead(st, root, subkey, &id);
  if (e) return e;
  Statement s(st.db(), sql);
  if (!s.ok()) return kNoMoreItems;  // a store without tables has no entries
  s.Bind(1, id);
  s.Bind(2, int64_t(index));
  int rc = s.Step();
  if (rc == SQLITE_DONE) return kNoMoreItems;
  if (rc != SQLITE_ROW) return SqliteCode(rc);
  if (name) name->assign(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  if (type) *type = uint32_t(sqlite3_column_int64(s.get(), 1));
  return kOk;
}

}  // namespace

uint32_t RegStoreEnumKey(HKEY root, const char* subkey, uint32_t index, std::string* name) {
  return EnumEntry(root, subkey, index,
                   "SELECT name FROM keys WHERE parent=? ORDER BY name LIMIT 1 OFFSET ?", name,
                   nullptr);
}

uint32_t RegStoreEnumValue(HKEY root, const char* subkey, uint32_t index, std::string* name,
                           uint32_t* type) {
  return EnumEntry(root, subkey, index,
                   "SELECT name, type FROM vals WHERE key=? ORDER BY name LIMIT 1 OFFSET ?", name,
                   type);
}

uint32_t RegStoreDeleteKey(HKEY root, const char* subkey) {
  Store st;
  int64_t id;
  uint32_t e = OpenForWrite(st, root, subkey, &id);
  if (e) return e;
  if (id == 0) return kAccessDenied;
  {
    Statement s(st.db(), "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
    if (!s.ok()) return SqliteCode(s.prepareResult());
    s.Bind(1, id);
    int rc = s.Step();
    if (rc == SQLITE_ROW) return kAccessDenied;
    if (rc != SQLITE_DONE) return SqliteCode(rc);
  }
  for (const char* sql : {"DELETE FROM vals WHERE key=?", "DELETE FROM keys WHERE id=?"}) {
    Statement s(st.db(), sql);
    if (!s.ok()) return SqliteCode(s.prepareResult());
    s.Bind(1, id);
    int rc = s.Step();
    if (rc != SQLITE_DONE) return SqliteCode(rc);
  }
  return st.Commit();
}
