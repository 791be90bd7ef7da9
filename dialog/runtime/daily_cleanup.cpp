// Daily clean-up of the spool folders and their database rows.
#include "daily_cleanup.h"

#include <climits>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "log.h"
#include "db_records.h"
#include "db_settings.h"
#include "profile.h"
#include "sqlquote.h"

namespace {

constexpr int64_t kDay = 86400;
constexpr int kSortidSize = 16;
constexpr int kRecordSize = 128;
constexpr int kFolderSize = 260;

const char* const kFaxFiles[] = {".pdf", ".tif", ".sff", ".png"};
const char* const kVoiceFiles[] = {".wav", ".pcm", ".mp3"};

struct Counters {
  int entries = 0;
  int files = 0;
};

std::string Folder(const char* section, const char* key) {
  char buf[kFolderSize];
  ProfileGetFolder(section, key, buf, sizeof buf);
  return buf;
}

// A record names files inside one spool folder: a plain, non-empty name.
bool PlainFileName(const char* record) {
  return record[0] && !strchr(record, '/') && !strchr(record, '\\') && strcmp(record, ".") != 0 &&
         strcmp(record, "..") != 0;
}

template <size_t N>
void DeleteFiles(const std::string& folder, const char* record, const char* const (&exts)[N],
                 Counters* c) {
  if (folder.empty()) return;  // never relative to the current folder
  for (const char* ext : exts) {
    std::string path = folder + record + ext;
    if (unlink(path.c_str()) == 0) ++c->files;
  }
}

// Marks the row of record deleted with statement (one '%s'); counts it.
void MarkDeleted(DialogContext* ctx, const char* before, const char* record, Counters* c) {
  std::string sql = std::string(before) + SqlQuote(record) + "'";
  ctx->ODBCExec(ctx, sql.c_str());
  ++c->entries;
}

// One kind of rows older than days: mark each and delete its files.
template <size_t N>
void ExpireRows(DialogContext* ctx, int days, const char* query, const char* update,
                const std::string& folder, const char* const (&exts)[N], Counters* c) {
  if (days < 1) return;
  // Without its folder no file can be deleted (never relative to the current
  // folder): the rows stay as they are, to expire once the folder is set.
  if (folder.empty()) return;
  int64_t cutoff = ClockNowSeconds() - int64_t(days) * kDay;
  if (cutoff <= 0) return;  // nothing can be that old
  int h = ctx->ODBCQuery(ctx, query);
  if (h == -1) return;
  while (ctx->ODBCFetch(h)) {
    char sortid[kSortidSize] = "";
    char record[kRecordSize] = "";
    CopyDbField(sortid, sizeof sortid, ctx->ODBCGetField(h, "sortid"));
    uint32_t t = ~static_cast<uint32_t>(strtoul(sortid, nullptr, 16));
    if (int64_t(t) >= cutoff) continue;
    CopyDbField(record, sizeof record, ctx->ODBCGetField(h, "record"));
    if (!PlainFileName(record)) continue;
    MarkDeleted(ctx, update, record, c);
    DeleteFiles(folder, record, exts, c);
  }
  ctx->ODBCClose(h);
}

}  // namespace

void DatabaseCleanup(DialogContext* ctx) {
  uint32_t day = static_cast<uint32_t>(ClockNowSeconds()) / kDay;
  int next = ConfigGetInt(ctx, "nextCleanup");
  if (static_cast<uint32_t>(next) > day) return;

  std::string sql = "UPDATE config SET [value] = '" + std::to_string(day + 1) +
                    "' WHERE config.label = 'nextCleanup'";
  ctx->ODBCExec(ctx, sql.c_str());

  // Below 1 (and missing) means never; a value that is no number too, with a
  // log line.
  const char* never = "nothing is deleted";
  int inFaxDays = ConfigGetIntInRange(ctx, "delInFaxDays", -1, INT_MIN, INT_MAX, never);
  int msgDays = ConfigGetIntInRange(ctx, "delInMsgDays", -1, INT_MIN, INT_MAX, never);
  int outFaxDays = ConfigGetIntInRange(ctx, "delOutFaxDays", -1, INT_MIN, INT_MAX, never);
  Counters c;
  const char* markLog = "UPDATE logfile SET rec_ext = 'del' WHERE record = '";
  ExpireRows(ctx, inFaxDays, "SELECT * FROM logfile WHERE rec_ext='pdf'", markLog,
             Folder("spool", "fax.in"), kFaxFiles, &c);
  // Voice rows are kept as 'mp3' by default, as 'pcm' when both conversions
  // failed, and as 'wav': all of them expire.
  ExpireRows(ctx, msgDays, "SELECT * FROM logfile WHERE rec_ext IN ('wav','mp3','pcm')", markLog,
             Folder("tts", "pcm_record"), kVoiceFiles, &c);
  ExpireRows(ctx, outFaxDays, "SELECT * FROM txpage WHERE record <> 'del'",
             "UPDATE txpage SET record = 'del' WHERE record = '", Folder("spool", "fax.out"),
             kFaxFiles, &c);

  int h = ctx->ODBCQuery(ctx, "SELECT * FROM logfile WHERE rec_ext='todel'");
  if (h != -1) {
    while (ctx->ODBCFetch(h)) {
      char record[kRecordSize] = "";
      CopyDbField(record, sizeof record, ctx->ODBCGetField(h, "record"));
      if (!PlainFileName(record)) continue;
      // A marked row's files lie in either folder: with one of them unset
      // the row waits, marked, for a run that can delete them.
      const std::string faxFolder = Folder("spool", "fax.in");
      const std::string voiceFolder = Folder("tts", "pcm_record");
      if (faxFolder.empty() || voiceFolder.empty()) continue;
      MarkDeleted(ctx, markLog, record, &c);
      DeleteFiles(faxFolder, record, kFaxFiles, &c);
      DeleteFiles(voiceFolder, record, kVoiceFiles, &c);
    }
    ctx->ODBCClose(h);
  }
  Log("database cleanup: %d entries updated, %d files deleted", c.entries, c.files);
}
