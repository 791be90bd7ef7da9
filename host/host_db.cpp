#include "host_db.h"

#include <fcntl.h>
#include <sql.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "clock.h"
#include "log.h"
#include "sharedfile.h"

#ifndef KVHOST_SQLNOW_PATH
#define KVHOST_SQLNOW_PATH ""
#endif

struct HostDb {
  std::string connection;
  SQLHENV env = SQL_NULL_HENV;
  std::mutex lock;
  // Connected, not in use, each with the generation it was made in.
  std::vector<std::pair<SQLHDBC, uint64_t>> idle;
  // A new generation starts when the database file was replaced: the
  // connections of an older one are closed instead of pooled again.
  uint64_t generation = 0;
  // The database file watched for its identity ("" none) and the identity
  // the connections of this generation opened (0, 0: no file).
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
};

namespace {

struct Result {
  std::vector<std::string> names;  // lower case
  std::vector<std::vector<std::optional<std::string>>> rows;
  long current = -1;
};

std::mutex g_handleLock;
std::map<int, std::unique_ptr<Result>> g_results;
int g_nextHandle = 1;

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the last statement of this thread that failed was refused only
// because another connection held the database (SQLite's BUSY or LOCKED).
thread_local bool t_lastFailureBusy = false;

// The first diagnostic record of a handle, as "[state] message"; with native,
// the engine's own error code.
std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle, SQLINTEGER* nativeOut = nullptr) {
  SQLCHAR state[8] = {0};
  SQLCHAR message[512] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (nativeOut) *nativeOut = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length)))
    return "no diagnostic";
  if (nativeOut) *nativeOut = native;
  return std::string("[") + reinterpret_cast<char*>(state) + "] " + reinterpret_cast<char*>(message);
}

// Path of the NOW() extension: beside the running program first, else where
// the build put it.
std::string ExtensionPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + "kvsqlnow.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
  }
  return KVHOST_SQLNOW_PATH;
}

SQLHDBC Connect(HostDb* db) {
  std::string file;
  {
    std::lock_guard<std::mutex> guard(db->lock);
    file = db->file;
  }
  if (!file.empty()) HostDbCreateFile(file);  // made for the group also after it went
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, db->env, &dbc))) {
    Log("error: ODBC: cannot allocate a connection");
    return SQL_NULL_HDBC;
  }
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  SQLRETURN r = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)db->connection.c_str(), SQL_NTS, out,
                                 sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    Log("error: ODBC: connection failed: %s", Diagnostic(SQL_HANDLE_DBC, dbc).c_str());
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return SQL_NULL_HDBC;
  }
  return dbc;
}

void Disconnect(SQLHDBC dbc) {
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// The identity of a file: device and inode, (0, 0) when there is none.
std::pair<dev_t, ino_t> FileIdentity(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Notices a database file that was removed or replaced since the pooled
// connections opened it (they would go on with the old file, unseen by
// anyone else): drops them, so the next statements connect anew. With
// db->lock held.
void CheckFileLocked(HostDb* db) {
  if (db->file.empty()) return;
  const auto [device, inode] = FileIdentity(db->file);
  if (device == db->device && inode == db->inode) return;
  if (inode == 0)
    Log("warning: kvhost: the database file %s is gone; connecting anew", db->file.c_str());
  else
    Log("warning: kvhost: the database file %s was replaced; connecting anew", db->file.c_str());
  db->device = device;
  db->inode = inode;
  ++db->generation;
  for (const auto& [dbc, generation] : db->idle) Disconnect(dbc);
  db->idle.clear();
}

// A pooled connection for the time of one statement. A connection whose
// statement failed is closed instead of pooled again: it may be broken, or
// read-only for good (SQLite opens a file that is read-only at that moment
// read-only, and keeps it so).
class Lease {
 public:
  explicit Lease(HostDb* db) : db_(db) {
    {
      std::lock_guard<std::mutex> guard(db->lock);
      CheckFileLocked(db);
      generation_ = db->generation;
      if (!db->idle.empty()) {
        dbc_ = db->idle.back().first;
        db->idle.pop_back();
      }
    }
    if (dbc_ == SQL_NULL_HDBC) dbc_ = Connect(db);
  }
  ~Lease() {
    if (dbc_ == SQL_NULL_HDBC) return;
    {
      std::lock_guard<std::mutex> guard(db_->lock);
      if (!failed_ && generation_ == db_->generation) {
        db_->idle.emplace_back(dbc_, generation_);
        return;
      }
    }
    Disconnect(dbc_);
  }
  SQLHDBC get() const { return dbc_; }
  // The statement failed: the connection is not pooled again.
  void Failed() { failed_ = true; }

 private:
  HostDb* db_;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  uint64_t generation_ = 0;
  bool failed_ = false;
};

// Reads one column of the current row as text, whatever its length.
std::optional<std::string> ReadColumn(SQLHSTMT st, SQLUSMALLINT column) {
  std::string text;
  char chunk[4096];
  for (;;) {
    SQLLEN indicator = 0;
    SQLRETURN r = SQLGetData(st, column, SQL_C_CHAR, chunk, sizeof chunk, &indicator);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) return std::nullopt;
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    if (r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof chunk))) {
      text.append(chunk, sizeof chunk - 1);  // truncated: the rest follows
      continue;
    }
    text.append(chunk, size_t(indicator));
    break;
  }
  return text;
}

// Runs sql; with result, reads the whole result into *result; with rows,
// stores the number of rows the statement changed. 1 / 0.
int Run(HostDb* db, const char* sql, Result* result, long* rows = nullptr) {
  if (!db || !sql) return 0;
  Lease lease(db);
  if (lease.get() == SQL_NULL_HDBC) return 0;
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, lease.get(), &st))) {
    Log("error: ODBC: cannot allocate a statement");
    lease.Failed();
    return 0;
  }
  std::unique_ptr<void, void (*)(void*)> guard(st, [](void* h) { SQLFreeHandle(SQL_HANDLE_STMT, h); });
  SQLRETURN r = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
  if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA) {
    SQLINTEGER native = 0;
    const std::string diagnostic = Diagnostic(SQL_HANDLE_STMT, st, &native);
    // The SQLite driver gives SQLite's result code: 5 busy, 6 locked.
    t_lastFailureBusy = (native & 0xFF) == 5 || (native & 0xFF) == 6;
    Log("error: ODBC: statement failed: %s", diagnostic.c_str());
    guard.reset();  // before the connection is closed
    lease.Failed();
    return 0;
  }
  if (rows) {
    // An UPDATE or DELETE that matched nothing ends with SQL_NO_DATA.
    SQLLEN count = 0;
    if (r != SQL_NO_DATA && !SQL_SUCCEEDED(SQLRowCount(st, &count))) {
      Log("error: ODBC: no row count: %s", Diagnostic(SQL_HANDLE_STMT, st).c_str());
      guard.reset();
      lease.Failed();
      return 0;
    }
    *rows = count < 0 ? 0 : long(count);
  }
  if (!result) return 1;
  SQLSMALLINT columns = 0;
  if (r == SQL_NO_DATA || !SQL_SUCCEEDED(SQLNumResultCols(st, &columns)) || columns <= 0) return 1;
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLCHAR name[256] = {0};
    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeCol(st, SQLUSMALLINT(c), name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
    result->names.push_back(Lower(reinterpret_cast<char*>(name)));
  }
  for (;;) {
    r = SQLFetch(st);
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) {
      Log("error: ODBC: fetch failed: %s", Diagnostic(SQL_HANDLE_STMT, st).c_str());
      guard.reset();
      lease.Failed();
      return 0;
    }
    std::vector<std::optional<std::string>> row;
    row.reserve(size_t(columns));
    for (SQLSMALLINT c = 1; c <= columns; ++c) row.push_back(ReadColumn(st, SQLUSMALLINT(c)));
    result->rows.push_back(std::move(row));
  }
  return 1;
}

Result* Find(int handle) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  auto it = g_results.find(handle);
  return it == g_results.end() ? nullptr : it->second.get();
}

const std::optional<std::string>* Cell(int handle, const char* column) {
  Result* r = Find(handle);
  if (!r || !column || r->current < 0 || size_t(r->current) >= r->rows.size()) return nullptr;
  std::string want = Lower(column);
  for (size_t i = 0; i < r->names.size(); ++i)
    if (r->names[i] == want) return &r->rows[size_t(r->current)][i];
  return nullptr;
}

// Reads n decimal digits at p; -1 when one is missing.
int Digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Splits a script at ";" that ends a line, keeping CREATE TRIGGER ... END; whole.
std::vector<std::string> SplitScript(const std::string& script) {
  std::vector<std::string> out;
  std::string current;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t eol = script.find('\n', pos);
    std::string line = script.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? script.size() : eol + 1;
    std::string trimmed = line;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
    size_t first = trimmed.find_first_not_of(" \t");
    if (current.empty() && (first == std::string::npos || trimmed.compare(first, 2, "--") == 0)) continue;
    current += line;
    current += '\n';
    if (trimmed.empty() || trimmed.back() != ';') continue;
    std::string upper = current;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    bool trigger = upper.find("CREATE TRIGGER") != std::string::npos;
    std::string tail = upper.substr(0, upper.find_last_not_of(" \t\r\n;") + 1);
    bool ended = tail.size() >= 3 && tail.compare(tail.size() - 3, 3, "END") == 0;
    if (trigger && !ended) continue;
    out.push_back(current);
    current.clear();
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

}  // namespace

std::string HostDbSqliteConnection(const std::string& file) {
  // A ";" would end the file name early and add options of its own.
  if (file.find_first_of(";{}") != std::string::npos) {
    Log("error: ODBC: the database path %s holds one of ';{}'", file.c_str());
    return "";
  }
  std::string s = "DRIVER=";
  s += kHostSqliteDriver;
  s += ";Database=" + file + ";JournalMode=WAL;Timeout=10000;StepAPI=0;SyncPragma=NORMAL";
  std::string ext = ExtensionPath();
  if (!ext.empty()) s += ";LoadExt=" + ext;
  return s;
}

void HostDbCreateFile(const std::string& file) {
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kSharedFileMode);
  if (fd < 0) return;  // there already, or the driver meets the trouble and says so
  fchmod(fd, kSharedFileMode);
  close(fd);
}

HostDb* HostDbOpen(const std::string& connection) {
  auto db = std::make_unique<HostDb>();
  db->connection = connection;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &db->env))) {
    Log("error: ODBC: cannot allocate the environment");
    return nullptr;
  }
  SQLSetEnvAttr(db->env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC first = Connect(db.get());
  if (first == SQL_NULL_HDBC) {
    SQLFreeHandle(SQL_HANDLE_ENV, db->env);
    return nullptr;
  }
  db->idle.emplace_back(first, db->generation);
  return db.release();
}

void HostDbWatchFile(HostDb* db, const std::string& file) {
  if (!db) return;
  std::lock_guard<std::mutex> guard(db->lock);
  db->file = file;
  std::tie(db->device, db->inode) = FileIdentity(file);
}

void HostDbClose(HostDb* db) {
  if (!db) return;
  for (const auto& [dbc, generation] : db->idle) Disconnect(dbc);
  db->idle.clear();
  SQLFreeHandle(SQL_HANDLE_ENV, db->env);
  delete db;
}

int HostDbRunScript(HostDb* db, const std::string& script) {
  for (const std::string& statement : SplitScript(script))
    if (!Run(db, statement.c_str(), nullptr)) return 0;
  return 1;
}

namespace {
// A table made by an earlier version lacks the columns added since: each
// plain column line of the schema's CREATE TABLE statements ("name TYPE
// ...," with no NOT NULL, which an added column could not fill) is added
// when a probe cannot read it. 1 when every column is there, 0 when one
// could not be added.
int AddMissingColumns(HostDb* db, const std::string& schema) {
  static const std::string kCreate = "CREATE TABLE IF NOT EXISTS ";
  int ok = 1;
  for (size_t at = schema.find(kCreate); at != std::string::npos; at = schema.find(kCreate, at + 1)) {
    const size_t from = at + kCreate.size();
    const size_t open = schema.find('(', from), close = schema.find("\n);", from);
    if (open == std::string::npos || close == std::string::npos) break;
    const std::string table = schema.substr(from, schema.find_first_of(" (\n", from) - from);
    std::istringstream lines(schema.substr(open + 1, close - open - 1));
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == ',' || std::isspace(static_cast<unsigned char>(line.back()))))
        line.pop_back();
      const size_t nameAt = line.find_first_not_of(" \t");
      if (nameAt == std::string::npos || line.find("NOT NULL") != std::string::npos ||
          line.find('(') != std::string::npos)
        continue;
      const std::string column = line.substr(nameAt, line.find_first_of(" \t", nameAt) - nameAt);
      if (column.empty() || !std::isalpha(static_cast<unsigned char>(column[0]))) continue;
      Result probe;
      if (Run(db, ("SELECT [" + column + "] FROM " + table + " WHERE 0").c_str(), &probe)) continue;
      if (!Run(db, ("ALTER TABLE " + table + " ADD COLUMN " + line.substr(nameAt)).c_str(), nullptr)) ok = 0;
    }
  }
  return ok;
}
}  // namespace

int HostDbApplySchema(HostDb* db) {
  const std::string schema = HostDbSchemaText();
  return HostDbRunScript(db, schema) && AddMissingColumns(db, schema) ? 1 : 0;
}

int HostDbHasSchema(HostDb* db) {
  static const std::string kCreate = "CREATE TABLE IF NOT EXISTS ";
  const std::string schema = HostDbSchemaText();
  int tables = 0;
  for (size_t at = schema.find(kCreate); at != std::string::npos; at = schema.find(kCreate, at + 1)) {
    const size_t from = at + kCreate.size();
    const size_t end = schema.find_first_of(" (\n", from);
    if (end == std::string::npos) return 0;
    const std::string probe = "SELECT * FROM " + schema.substr(from, end - from) + " WHERE 0";
    Result result;
    if (!Run(db, probe.c_str(), &result)) return 0;
    ++tables;
  }
  return tables > 0 ? 1 : 0;
}

int HostDbQuery(HostDb* db, const char* sql) {
  auto result = std::make_unique<Result>();
  if (!Run(db, sql, result.get())) return -1;
  std::lock_guard<std::mutex> guard(g_handleLock);
  int handle = g_nextHandle++;
  if (g_nextHandle <= 0) g_nextHandle = 1;
  g_results[handle] = std::move(result);
  return handle;
}

int HostDbExec(HostDb* db, const char* sql) { return Run(db, sql, nullptr); }

int HostDbLastFailureBusy() { return t_lastFailureBusy ? 1 : 0; }

long HostDbExecRows(HostDb* db, const char* sql) {
  long rows = 0;
  return Run(db, sql, nullptr, &rows) ? rows : -1;
}

int HostDbFetch(int handle) {
  Result* r = Find(handle);
  if (!r) return 0;
  long count = long(r->rows.size());
  if (r->current + 1 >= count) {
    r->current = count;  // past the end: no current row
    return 0;
  }
  ++r->current;
  return 1;
}

const char* HostDbGetField(int handle, const char* column) {
  const std::optional<std::string>* cell = Cell(handle, column);
  return cell && *cell ? (*cell)->c_str() : nullptr;
}

int HostDbGetInt(int handle, const char* column) {
  const char* text = HostDbGetField(handle, column);
  if (!text) return 0;
  long long v = std::strtoll(text, nullptr, 10);
  return int(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

uint32_t HostDbGetTime(int handle, const char* column) {
  const char* text = HostDbGetField(handle, column);
  if (!text) return 0;
  while (*text == ' ') ++text;
  size_t n = std::strlen(text);
  int year, month, day, hour = 0, minute = 0, second = 0;
  const char* time = nullptr;
  if (n >= 10 && text[4] == '-' && text[7] == '-') {
    year = Digits(text, 4), month = Digits(text + 5, 2), day = Digits(text + 8, 2);
    time = text + 10;
  } else if (n >= 10 && text[2] == '.' && text[5] == '.') {
    day = Digits(text, 2), month = Digits(text + 3, 2), year = Digits(text + 6, 4);
    time = text + 10;
  } else {
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end || v <= 0 || v > int64_t(UINT32_MAX)) return 0;
    return uint32_t(v);
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
  if (*time == ' ' || *time == 'T') {
    ++time;
    hour = Digits(time, 2);
    minute = time[2] == ':' ? Digits(time + 3, 2) : -1;
    if (minute >= 0 && time[5] == ':') second = Digits(time + 6, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return 0;
  } else if (*time) {
    return 0;
  }
  int64_t t = ClockFromLocal(year, month, day, hour, minute, second);
  return t <= 0 || t > int64_t(UINT32_MAX) ? 0 : uint32_t(t);
}

const char* HostDbColumnName(int handle, int index) {
  Result* r = Find(handle);
  if (!r || index < 0 || size_t(index) >= r->names.size()) return nullptr;
  return r->names[size_t(index)].c_str();
}

const char* HostDbGetColumn(int handle, int index) {
  Result* r = Find(handle);
  if (!r || index < 0 || size_t(index) >= r->names.size() || r->current < 0 ||
      size_t(r->current) >= r->rows.size())
    return nullptr;
  const std::optional<std::string>& cell = r->rows[size_t(r->current)][size_t(index)];
  return cell ? cell->c_str() : nullptr;
}

int HostDbCloseHandle(int handle) {
  std::lock_guard<std::mutex> guard(g_handleLock);
  return g_results.erase(handle) ? 1 : 0;
}

int HostDbOpenHandles() {
  std::lock_guard<std::mutex> guard(g_handleLock);
  return int(g_results.size());
}
