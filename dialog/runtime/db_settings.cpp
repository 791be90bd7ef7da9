/*
 * Reads and writes the settings tables config and config_local by building SQL texts, with every
 * value passed through SqlQuote, and running them through the host's query functions. Every getter
 * goes through ReadValue, which turns each failure, missing row and NULL into "", and then parses
 * that text. LeadingInt parses leniently, WholeInt strictly, and IsTrueText reads flags.
 * ConfigLocalGet falls from the contact row to the user's "*" row to config and returns a strdup'd
 * copy, which its typed wrappers free. ConfigLocalSet picks one level from the ids given and
 * writes there, moving to a coarser level only when a level's query fails.
 */
#include "db_settings.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db_records.h"
#include "host_interface.h"
#include "log.h"
#include "sqlquote.h"
#include "strhelpers.h"

namespace {

// The config row of a label.
std::string S1(const char* label) {
  return "SELECT * FROM config WHERE config.label = '" + SqlQuote(label) + "'";
}
// The contact-level row of a user and a contact.
std::string S2(const char* userid, const char* contactid, const char* label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + SqlQuote(userid) +
         "' AND config_local.contactid = '" + SqlQuote(contactid) +
         "' AND config_local.label = '" + SqlQuote(label) + "'";
}
// The user's row for every contact: contactid is the literal '*'.
std::string S3(const char* userid, const char* label) {
  return "SELECT * FROM config_local WHERE config_local.userid = '" + SqlQuote(userid) +
         "' AND config_local.contactid = '*' AND config_local.label = '" + SqlQuote(label) + "'";
}

// Runs a SELECT and gives the "value" column of its first row: "" for every
// failure, no row and SQL NULL.
std::string ReadValue(DialogContext* ctx, const std::string& sql) {
  DbQuery q(ctx, sql);
  if (!q.Fetch()) return {};
  const char* v = q.Field("value");
  return v ? v : "";
}

bool IsTrueText(const std::string& v) {
  return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0;
}

// The decimal number at the start of a text, clamped to the int range.
int LeadingInt(const char* text) {
  // strtoll stops at the first non-digit and saturates on overflow, so "60s" gives 60, "abc" gives
  // 0 and "3000000000" is clamped to INT_MAX.
  const long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The whole text (blanks around it allowed) as a decimal number; false for
// anything else, a number outside the int range included.
bool WholeInt(const std::string& text, int* out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // A blank-only text is refused here, before any parse.
  if (*p == '\0') return false;
  char* end = nullptr;
  // Cleared so that an ERANGE seen below comes from this call alone.
  errno = 0;
  const long long v = strtoll(p, &end, 10);
  // end == p catches text without digits such as "x"; " 42 " passes, while "60s" fails at the
  // trailing-text check.
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int ConfigGetIntInRange(DialogContext* ctx, const char* label, int fallback, int lowest,
                        int highest, const char* fallbackMeans) {
  if (!label || !*label) return fallback;
  const std::string v = ReadValue(ctx, S1(label));
  if (v.empty()) return fallback;
  int n = 0;
  // For example "500" with the range 1 to 400, "0x10" or "60s" all go on to the warning and return
  // fallback.
  if (WholeInt(v, &n) && n >= lowest && n <= highest) return n;
  // The value is cut in the line, so that a long one cannot crowd it out.
  const int nameLength = static_cast<int>(strnlen(ctx->DialogName, sizeof ctx->DialogName));
  std::string range;  // every int is no range worth naming
  if (lowest != INT_MIN || highest != INT_MAX)
    range = " from " + std::to_string(lowest) + " to " + std::to_string(highest);
  const std::string outcome = fallbackMeans ? fallbackMeans : std::to_string(fallback) + " is used";
  // %.40s prints at most 40 characters of the value.
  Log("%.*s: warning: setting %s='%.40s' is not a number%s; %s", nameLength, ctx->DialogName, label,
      v.c_str(), range.c_str(), outcome.c_str());
  return fallback;
}

int ConfigGetInt(DialogContext* ctx, const char* label) {
  if (!label || !*label) return -1;
  const std::string v = ReadValue(ctx, S1(label));
  // No range or whole-text check here: "abc" gives 0, not -1.
  return v.empty() ? -1 : LeadingInt(v.c_str());
}

int ConfigGetBool(DialogContext* ctx, const char* label) {
  if (!label || !*label) return 0;
  // ReadValue's "" for a failure is neither "yes" nor "true", so failures give 0.
  return IsTrueText(ReadValue(ctx, S1(label))) ? 1 : 0;
}

void ConfigGetString(DialogContext* ctx, char* out, int size, const char* label) {
  if (!out || size <= 0) return;
  // Emptied first so that every early return leaves "".
  out[0] = 0;
  if (!label || !*label) return;
  StrLCopy(out, ReadValue(ctx, S1(label)).c_str(), size);
}

char* ConfigLocalGet(DialogContext* ctx, const char* userid, const char* contactid,
                     const char* label) {
  if (!label || !*label) return nullptr;
  std::string v;
  // Each coarser level is asked only while v is still empty. A stored "" therefore counts as
  // missing and never hides a coarser value.
  if (userid && contactid) v = ReadValue(ctx, S2(userid, contactid, label));
  if (v.empty() && userid) v = ReadValue(ctx, S3(userid, label));
  if (v.empty()) v = ReadValue(ctx, S1(label));
  // The caller owns the copy and must free() it.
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
  // Not clamped: strtoll itself saturates at the int64 limits.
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
  // The quoted value is built once and reused in every UPDATE and INSERT below.
  const std::string val = SqlQuote(value ? value : "");
  const std::string lab = SqlQuote(label);
  // A write statement has the room of a SELECT beside its value.
  const size_t writeMax = val.size() + kDbStatementMax;

  // Runs the level's SELECT; on success writes UPDATE or INSERT and gives the
  // exec result through *result. False when the level's query failed.
  auto level = [&](const std::string& select, const std::string& update,
                   const std::string& insert, int* result) {
    // A SELECT too long to run counts as a finished level with result 0, so no coarser level is
    // tried.
    if (!StatementFits(select, kDbStatementMax)) {  // nothing is written
      *result = 0;
      return true;
    }
    DbQuery q(ctx, select);
    // Only a failed query returns false, and that sends ConfigLocalSet on to the next coarser
    // level.
    if (!q.ok()) return false;
    // An existing row is updated; otherwise a new one is inserted.
    const std::string& sql = q.Fetch() ? update : insert;
    *result = StatementFits(sql, writeMax) ? (ctx->ODBCExec(ctx, sql.c_str()) ? 1 : 0) : 0;
    return true;
  };

  int result = 0;
  // Once the contact level's query runs, its outcome is final, even when the write fails.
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
  // Reached with userid alone, or when the contact level's query failed.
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
  // The server-wide level; an inserted row gets an empty [desc].
  if (level(S1(label), "UPDATE config SET [value]='" + val + "' WHERE config.label = '" + lab + "'",
            "INSERT INTO config ([desc], [label], [value]) VALUES ('','" + lab + "','" + val + "')",
            &result))
    return result;
  // Reached only when every level tried had a failed query.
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
  // A zero flag stores "", which the readers treat as unset, so ConfigLocalGet falls through to
  // the coarser level.
  return ConfigLocalSet(ctx, userid, contactid, label, flag ? "yes" : "");
}
