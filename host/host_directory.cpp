/*
 * Answers directory lookups from the table directory in the dialog's database, one row per
 * attribute of an object. Each function finds the database through the context's HostDialog,
 * builds SQL with every value passed through SqlQuote, reads rows through HostDb handles and
 * closes each handle it opened.
 */
#include "host_directory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "host_db.h"
#include "host_dialog_state.h"
#include "sqlquote.h"

namespace {
// A null context or one without a dialog gives null; unlike DatabaseOf, nothing is logged.
HostDb* DbOf(DialogContext* ctx) {
  HostDialog* dialog = HostDialogOf(ctx);
  return dialog ? dialog->db : nullptr;
}

// The first column of the first row of sql, or false; *failed when the
// query itself failed.
bool FirstValue(HostDb* db, const std::string& sql, const char* column, std::string* out, bool* failed = nullptr) {
  int h = HostDbQuery(db, sql.c_str());
  // failed is false when the query ran, even if it returned no rows.
  if (failed) *failed = h == -1;
  if (h == -1) return false;
  bool found = false;
  if (HostDbFetch(h)) {
    // Only the first row is read; a null field counts as not found.
    const char* v = HostDbGetField(h, column);
    if (v) {
      *out = v;
      found = true;
    }
  }
  HostDbCloseHandle(h);
  return found;
}
}  // namespace

int HostDirOpen(DialogContext* ctx) {
  HostDb* db = DbOf(ctx);
  if (!db) return -1;
  // The count is never fetched: the query only probes whether the table can be read.
  int h = HostDbQuery(db, "SELECT COUNT(*) AS n FROM directory");
  if (h == -1) return 0;
  HostDbCloseHandle(h);
  return 1;
}

int HostDirGetAttribute(DialogContext* ctx, const char* sid, const char* attribute, char* out,
                        int outSize) {
  if (!out || outSize <= 0) return 0;
  // out is cleared before any other check, so every return of 0 leaves it empty.
  out[0] = 0;  // nothing stale is left behind on a miss
  HostDb* db = DbOf(ctx);
  // A null or empty sid or attribute returns 0 without touching errno.
  if (!db || !sid || !*sid || !attribute || !*attribute) return 0;
  std::string value;
  bool found, failed = false;
  // The attribute name is matched without case; the SID is returned for any object that has at
  // least one row.
  if (strcasecmp(attribute, "objectSid") == 0) {
    found = FirstValue(db, "SELECT sid FROM directory WHERE sid = '" + SqlQuote(sid) + "'", "sid", &value, &failed);
  } else {
    found = FirstValue(db,
                       "SELECT value FROM directory WHERE sid = '" + SqlQuote(sid) +
                           "' AND attribute = '" + SqlQuote(attribute) + "'",
                       "value", &value, &failed);
  }
  if (!found) {
    // A directory that failed is told from a missing entry by errno.
    errno = failed ? EIO : 0;
    return 0;
  }
  snprintf(out, static_cast<size_t>(outSize), "%s", value.c_str());
  return 1;
}

int HostDirSearch(DialogContext* ctx, char* slots, int mostSlots, const char* attribute,
                  const char* value) {
  HostDb* db = DbOf(ctx);
  if (!db || !slots || mostSlots <= 0 || !attribute || !*attribute || !value) return 0;
  // GROUP BY lists each SID once, and ORDER BY returns them sorted.
  std::string sql = "SELECT sid FROM directory WHERE attribute = '" + SqlQuote(attribute) +
                    "' AND value = '" + SqlQuote(value) + "' GROUP BY sid ORDER BY sid";
  int h = HostDbQuery(db, sql.c_str());
  if (h == -1) return 0;
  int n = 0;
  // Fetching stops once mostSlots are filled, leaving further rows unread.
  while (n < mostSlots && HostDbFetch(h)) {
    const char* sid = HostDbGetField(h, "sid");
    // A row with an empty SID is skipped and takes no slot.
    if (!sid || !*sid) continue;
    // Slot n starts n * kDirSidSlotSize bytes in; snprintf cuts a longer SID to fit and
    // zero-terminates it.
    snprintf(slots + n * kDirSidSlotSize, kDirSidSlotSize, "%s", sid);
    ++n;
  }
  HostDbCloseHandle(h);
  return n;
}
