#include "db_settings.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_interface.h"
#include "sqlquote.h"
#include "strhelpers.h"

namespace {

// Longest SELECT the settings run, and the room a write statement has beside
// its value. A statement that would not fit is not run at all.
constexpr size_t kSelectMax = 259;
constexpr size_t kWriteRoom = 259;

// An open query, closed when it goes out of scope.
struct Query {
  DialogContext* ctx;
  int handle;
  Query(DialogContext* c, const std::string& sql, size_t limit)
      : ctx(c), handle(sql.size() <= limit ? c->ODBCQuery(c, sql.c_str()) : -1) {}
  ~Query() {
    if (handle != -1) ctx->ODBCClose(handle);
  }
  bool ok() const { return handle != -1; }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
};

std::string S1(const char* label) {
  return "SELECT * FROM config WHERE config.label = '" + SqlQuote(label) + "'";
}
std::string S2(const char* userid, const char* contactid, const char* label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + SqlQuote(userid) +
         "' AND config_local.contactid = '" + SqlQuote(contactid) +
         "' AND config_local.label = '" + SqlQuote(label) + "'";
}
std::string S3(const char* userid, const char* label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + SqlQuote(userid) +
         "' AND config_local.contactid = '*' AND config_local.label = '" + SqlQuote(label) + "'";
}

// The "value" column of the first row of a successful query, or "" when
// there is none (no row or SQL NULL).
std::string FirstValue(Query& q) {
  if (!q.ok() || !q.ctx->ODBCFetch(q.handle)) return {};
  const char* v = q.ctx->ODBCGetField(q.handle, "value");
  return v ? v : "";
}

// Runs a SELECT and gives the first row's value ("" for every failure).
std::string ReadValue(DialogContext* ctx, const std::string& sql) {
  Query q(ctx, sql, kSelectMax);
  return FirstValue(q);
}

bool IsTrueText(const std::string& v) {
  return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0;
}

// The decimal number at the start of a text, clamped to the int range.
int LeadingInt(const char* text) {
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace

int ConfigGetInt(DialogContext* ctx, const char* label) {
  if (!label || !*label) return -1;
  const std::string v = ReadValue(ctx, S1(label));
  return v.empty() ? -1 : LeadingInt(v.c_str());
}

int ConfigGetBool(DialogContext* ctx, const char* label) {
  if (!label || !*label) return 0;
  return IsTrueText(ReadValue(ctx, S1(label))) ? 1 : 0;
}

void ConfigGetString(DialogContext* ctx, char* out, int size, const char* label) {
  if (!out || size <= 0) return;
  out[0] = 0;
  if (!label || !*label) return;
  StrLCopy(out, ReadValue(ctx, S1(label)).c_str(), size);
}

char* ConfigLocalGet(DialogContext* ctx, const char* userid, const char* contactid,
                     const char* label) {
  if (!label || !*label) return nullptr;
  std::string v;
  if (userid && contactid) v = ReadValue(ctx, S2(userid, contactid, label));
  if (v.empty() && userid) v = ReadValue(ctx, S3(userid, label));
  if (v.empty()) v = ReadValue(ctx, S1(label));
  return v.empty() ? nullptr : strdup(v.c_str());
}

int ConfigLocalGetInt(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label) {
  char* v = ConfigLocalGet(ctx, userid, contactid, label);
  if (!v) return -1;
  const int n = LeadingInt(v);
  free(v);
  return n;
}

int64_t ConfigLocalGetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                            const char* label) {
  char* v = ConfigLocalGet(ctx, userid, contactid, label);
  if (!v) return -1;
  const int64_t n = strtoll(v, nullptr, 10);
  free(v);
  return n;
}

int ConfigLocalGetBool(DialogContext* ctx, const char* userid, const char* contactid,
                       const char* label) {
  char* v = ConfigLocalGet(ctx, userid, contactid, label);
  if (!v) return 0;
  const int b = IsTrueText(v) ? 1 : 0;
  free(v);
  return b;
}

void ConfigLocalGetString(DialogContext* ctx, char* out, int size, const char* userid,
                          const char* contactid, const char* label) {
  if (!out || size <= 0) return;
  out[0] = 0;
  char* v = ConfigLocalGet(ctx, userid, contactid, label);
  if (!v) return;
  StrLCopy(out, v, size);
  free(v);
}

int ConfigLocalSet(DialogContext* ctx, const char* userid, const char* contactid,
                   const char* label, const char* value) {
  if (!label || !*label) return 0;
  const std::string val = SqlQuote(value ? value : "");
  const std::string lab = SqlQuote(label);
  const size_t writeMax = val.size() + kWriteRoom;

  // Runs the level's SELECT; on success writes UPDATE or INSERT and gives the
  // exec result through *result. False when the level's query failed.
  auto level = [&](const std::string& select, const std::string& update,
                   const std::string& insert, int* result) {
    if (select.size() > kSelectMax) {  // refused, not cut: nothing is written
      *result = 0;
      return true;
    }
    Query q(ctx, select, kSelectMax);
    if (!q.ok()) return false;
    const std::string& sql = ctx->ODBCFetch(q.handle) ? update : insert;
    *result = sql.size() <= writeMax ? (ctx->ODBCExec(ctx, sql.c_str()) ? 1 : 0) : 0;
    return true;
  };

  int result = 0;
  if (userid && contactid) {
    const std::string uid = SqlQuote(userid), cid = SqlQuote(contactid);
    const std::string where = " WHERE config_local.userid = '" + uid +
                              "' AND config_local.contactid = '" + cid +
                              "' AND config_local.label = '" + lab + "'";
    if (level(S2(userid, contactid, label), "UPDATE config_local SET [value]='" + val + "'" + where,
              "INSERT INTO config_local ([userid], [contactid], [label], [value]) VALUES ('" + uid +
                  "','" + cid + "','" + lab + "','" + val + "')",
              &result))
      return result;
  }
  if (userid) {
    const std::string uid = SqlQuote(userid);
    if (level(S3(userid, label),
              "UPDATE config_local SET [value]='" + val + "' WHERE config_local.userid = '" + uid +
                  "' AND config_local.contactid = '*' AND config_local.label = '" + lab + "'",
              "INSERT INTO config_local ([userid], [contactid], [label], [value]) VALUES ('" + uid +
                  "','*','" + lab + "','" + val + "')",
              &result))
      return result;
  }
  if (level(S1(label), "UPDATE config SET [value]='" + val + "' WHERE config.label = '" + lab + "'",
            "INSERT INTO config ([desc], [label], [value]) VALUES ('','" + lab + "','" + val + "')",
            &result))
    return result;
  return 0;
}

int ConfigLocalSetInt64(DialogContext* ctx, const char* userid, const char* contactid,
                        const char* label, int64_t n) {
  return ConfigLocalSet(ctx, userid, contactid, label, std::to_string(n).c_str());
}

int ConfigLocalSetInt(DialogContext* ctx, const char* userid, const char* contactid,
                      const char* label, int n) {
  return ConfigLocalSet(ctx, userid, contactid, label, std::to_string(n).c_str());
}

int ConfigLocalSetBool(DialogContext* ctx, const char* userid, const char* contactid,
                       const char* label, int flag) {
  return ConfigLocalSet(ctx, userid, contactid, label, flag ? "yes" : "");
}
