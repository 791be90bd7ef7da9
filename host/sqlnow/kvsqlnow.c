/* SQLite extension of the host's database: NOW() gives the local date and
 * time as 'yyyy-mm-dd hh:mm:ss', read from the host's clock table
 * "KovaHostClock" when the process exports one (a dialog thread then sees its
 * dialog's virtual time), else from the real clock. The ODBC driver loads it
 * by its absolute path (connection option LoadExt). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include "civil.h"
#include "clocktable.h"

/* Local calendar text of a Unix time plus its offset east of UTC. */
static void FormatLocal(int64_t local, char out[32]) {
  int64_t days = CivilFloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  struct CivilDate date = CivilDateFromDays(days);
  snprintf(out, 32, "%04d-%02u-%02u %02d:%02d:%02d", (int)date.year, date.month, date.day,
           (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
}

static void NowFunc(sqlite3_context* context, int argc, sqlite3_value** argv) {
  (void)argc;
  (void)argv;
  const struct KovaClockTable* table =
      (const struct KovaClockTable*)dlsym(RTLD_DEFAULT, "KovaHostClock");
  int64_t now;
  int32_t offset;
  if (table && table->version == KOVA_CLOCK_TABLE_VERSION && table->NowMs && table->UtcOffset) {
    now = CivilFloorDiv(table->NowMs(), 1000);
    offset = table->UtcOffset(now);
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
    time_t t = (time_t)now;
    struct tm tmv;
    localtime_r(&t, &tmv);
    offset = (int32_t)tmv.tm_gmtoff;
  }
  char text[32];
  FormatLocal(now + offset, text);
  sqlite3_result_text(context, text, -1, SQLITE_TRANSIENT);
}

__attribute__((visibility("default"))) int sqlite3_kvsqlnow_init(sqlite3* db, char** errMsg,
                                                                 const sqlite3_api_routines* api) {
  (void)errMsg;
  SQLITE_EXTENSION_INIT2(api);
  return sqlite3_create_function(db, "NOW", 0, SQLITE_UTF8, NULL, NowFunc, NULL, NULL);
}

__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** errMsg,
                                                                  const sqlite3_api_routines* api) {
  return sqlite3_kvsqlnow_init(db, errMsg, api);
}
