#include "fax_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "contacts.h"
#include "convert.h"
#include "db_settings.h"
#include "faxqueue.h"
#include "files.h"
#include "host_rows.h"
#include "job_notify.h"
#include "log.h"
#include "notification_mail.h"
#include "recording.h"
#include "report.h"
#include "request_packet.h"
#include "sqlquote.h"
#include "strhelpers.h"
#include "timetext.h"
#include "vpath.h"

namespace {

constexpr int kPathMax = 260;
constexpr int kBaseNameMax = 128;

// A packet text read no further than its field's width, quoted for SQL.
template <size_t N>
std::string Q(const char (&field)[N]) {
  return SqlQuote(std::string_view(field, strnlen(field, N)));
}

std::string Hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The values every txpage row starts with, up to [phone_remote].
std::string RowValues(DialogContext* ctx, const AccountRecord* account, uint32_t sortid,
                      const char* datetime) {
  const RequestPacket* p = ctx->Request;
  return "'" + SqlQuote(account->userid) + "', '" + Hex8(sortid) + "', '" + SqlQuote(datetime) +
         "', '" + Q(ctx->CallerNumber) + "', '" + SqlQuote(account->account) + "', '" + Q(p->Clip) +
         "', '" + Q(p->Tsid) + "', '" + Q(p->TargetId) + "', ";
}

// How long a write that must not be lost is tried again after a failure:
// the database's busy time-out.
constexpr uint32_t kWriteRetryPauseMs = 500;

// Writes an archive row; a row that still cannot be written is logged by the
// fax it stands for (the statement's log line is cut before its values).
void InsertArchiveRow(DialogContext* ctx, const std::string& sql, const std::string& base) {
  if (FaxExecRetried(ctx, sql) >= 0) return;
  const RequestPacket* p = ctx->Request;
  Log("%s: error: archive row of the fax to %.*s lost (record \"%s\")", ctx->DialogName, int(sizeof p->TargetId),
      p->TargetId, base.c_str());
}

// The document path "/fax.out/<base>.pdf" resolved; "" when it cannot be.
std::string ArchivePath(const char* base) {
  char vpath[kPathMax * 2];
  char path[kPathMax];
  if (snprintf(vpath, sizeof vpath, "/fax.out/%s.pdf", base) >= int(sizeof vpath)) return "";
  return ResolveVirtualPath(path, sizeof path, vpath) ? path : "";
}

std::string WithExtension(const std::string& path, const char* ext) {
  char out[kPathMax + 16];
  StrLCopy(out, path.c_str(), sizeof out);
  return ReplaceExtension(out, sizeof out, ext) ? out : "";
}

// Converts the packet's document next to path asking for wanted (PDF, TIFF,
// PNG bits); logs each format not made and returns the bits made. When none
// of the three came out, the document is kept as it is (raw).
int ConvertDocument(DialogContext* ctx, const std::string& path, int wanted) {
  const RequestPacket* p = ctx->Request;
  const int made = ctx->FaxConvertDocument(p->ContentData, p->ContentSize, path.c_str(), wanted, nullptr);
  int bits = wanted;
  const struct {
    int bit;
    const char* what;
  } kinds[] = {{FAXARCH_PDF, "PDF"}, {FAXARCH_TIF, "TIFF"}, {FAXARCH_PNG, "PNG"}};
  for (const auto& k : kinds) {
    if ((wanted & k.bit) && !(made & k.bit)) {
      Log("%s: warning: can't convert data to %s file", ctx->DialogName, k.what);
      bits &= ~k.bit;
    }
  }
  if (!(made & (FAXARCH_PDF | FAXARCH_TIF | FAXARCH_PNG)))
    ctx->FaxConvertDocument(p->ContentData, p->ContentSize, path.c_str(), FAXDOC_RAW, nullptr);
  return bits;
}

// Mail contact of the sender: email of the request, phone_int "<sender>
// (<client address>)".
void SenderContact(DialogContext* ctx, const AccountRecord* account, ContactRecord* c) {
  const RequestPacket* p = ctx->Request;
  memset(c, 0, sizeof *c);
  snprintf(c->email, sizeof c->email, "%.*s", int(sizeof p->Email), p->Email);
  char address[64];
  RequestClientAddressText(p, address, sizeof address);
  const std::string sender = RequestHasQueueFields(p) ? std::string(account->account)
                                                      : std::string(p->User, strnlen(p->User, sizeof p->User));
  StrLCopy(c->phone_int, (sender + " (" + address + ")").c_str(), sizeof c->phone_int);
}

void TargetAsCaller(DialogContext* ctx) {
  const RequestPacket* p = ctx->Request;
  snprintf(ctx->CallerNumber, sizeof ctx->CallerNumber, "%.*s", int(sizeof p->TargetId), p->TargetId);
}

// The name the caller gave, or the default one for now.
std::string BaseName(DialogContext* ctx, const char* baseName, int32_t now) {
  char name[kBaseNameMax + 1];
  if (baseName && *baseName) {
    StrLCopy(name, baseName, sizeof name);
  } else {
    const RequestPacket* p = ctx->Request;
    const std::string target(p->TargetId, strnlen(p->TargetId, sizeof p->TargetId));
    FaxArchiveBaseName(name, sizeof name, now, target.c_str());
  }
  return name;
}

// Archive steps 1 to 3 shared by the sent and the not-sent archive: the row
// values, the path and the documents. Returns false when "/fax.out/" cannot
// be resolved (the row without a record is then written by the caller).
struct ArchiveStart {
  uint32_t sortid;
  char datetime[32];
  std::string base, path;
  int bits = 0;
};

ArchiveStart BeginArchive(DialogContext* ctx, const char* baseName) {
  ArchiveStart a;
  const int32_t now = TimeNow();
  DateTimeText(now, a.datetime, sizeof a.datetime);
  a.sortid = LogfileNextSortId();
  a.base = BaseName(ctx, baseName, now);
  a.path = ArchivePath(a.base.c_str());
  return a;
}

}  // namespace

long FaxExecCounted(DialogContext* ctx, const std::string& sql, bool logFailure) {
  long rows = HostODBCExecRows(ctx, sql.c_str());
  if (rows == kHostRowsUnknown) rows = ctx->ODBCExec(ctx, sql.c_str()) ? 1 : -1;
  if (rows < 0 && logFailure) Log("%s: ODBC error: %s", ctx->DialogName, sql.c_str());
  FaxQueueNoteWrite(rows >= 0);
  return rows;
}

long FaxExecRetried(DialogContext* ctx, const std::string& sql) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(FaxQueueLeaseSeconds());
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= until;
    const long rows = FaxExecCounted(ctx, sql, last);
    if (rows >= 0 || last) return rows;
    ClockRealSleep(kWriteRetryPauseMs);
  }
}

long FaxExecUntilDone(DialogContext* ctx, const std::string& sql) {
  for (int failures = 0;; ++failures) {
    const long rows = FaxExecCounted(ctx, sql, failures == 0);
    if (rows >= 0) {
      if (failures > 0) Log("%s: written after %d failed tries: %s", ctx->DialogName, failures, sql.c_str());
      return rows;
    }
    if (failures == 0) Log("%s: the database refuses the write; tried again every second until it takes it",
                           ctx->DialogName);
    ClockRealSleep(1000);
  }
}

void FaxArchiveBaseName(char* out, int size, int32_t t, const char* target) {
  if (!out || size <= 0) return;
  const ClockLocal l = ClockLocalTime(t);
  char name[kBaseNameMax + 1];
  snprintf(name, sizeof name, "fax_%04d%02d%02d_%02d%02d%02d_(%s)", l.year, l.month, l.day, l.hour,
           l.minute, l.second, target ? target : "");
  MapFileNameChars(name);
  StrLCopy(out, name, size_t(size));
}

JobwireStatus FaxResultToStatus(uint32_t reason) {
  switch (reason) {
    case 0: case 0x3400: case 0x3480: case 0x349F: return JOBWIRE_DISCONNECTED;
    case 0x3411: case 0x3491: return JOBWIRE_BUSY;
    case 0x3481: case 0x349C: return JOBWIRE_BAD_ADDRESS;
    case 0x3483: return JOBWIRE_SERVER_CONNECTION_ERROR;
    case 0x3490: case 0x3492: case 0x3493: return JOBWIRE_NO_ANSWER;
    case 0x34A2: return JOBWIRE_LINE_UNAVAILABLE;
    case 0x34AC: return JOBWIRE_SERVICE_UNAVAILABLE;
    default: return JOBWIRE_CALL_ERROR;
  }
}

void FaxArchiveSent(DialogContext* ctx, const AccountRecord* account, const char* baseName) {
  RequestPacket* p = ctx->Request;
  ArchiveStart a = BeginArchive(ctx, baseName);
  const std::string head =
      "INSERT INTO txpage ([userid],[sortid],[datetime],[client],[account],[clip],[tsid],"
      "[phone_remote],[record])";
  if (a.path.empty()) {
    InsertArchiveRow(ctx, head + " VALUES(" + RowValues(ctx, account, a.sortid, a.datetime) + "'')", "");
    return;
  }
  ++p->ProgressCount;
  a.bits = ConvertDocument(ctx, a.path, FAXARCH_PDF | FAXARCH_TIF | FAXARCH_PNG);

  ++p->ProgressCount;
  FaxReportInfo info;
  memset(&info, 0, sizeof info);
  info.StartTime = ctx->CallStartTime;
  info.EndTime = uint32_t(TimeNow());
  snprintf(info.Source, sizeof info.Source, "%.*s", int(sizeof p->SourceId), p->SourceId);
  snprintf(info.Clip, sizeof info.Clip, "%.*s", int(sizeof p->Clip), p->Clip);
  snprintf(info.Target, sizeof info.Target, "%.*s", int(sizeof p->TargetId), p->TargetId);
  info.Result = ctx->CallResult;
  if (ctx->RemoteStationId[0])
    snprintf(info.StationId, sizeof info.StationId, "%.31s", ctx->RemoteStationId);
  info.Rate = ctx->FaxInfo0;
  info.Resolution = ctx->FaxInfo1;
  info.Format = ctx->FaxInfo2;
  info.Pages = ctx->FaxInfo3;
  // The report is drawn on the pages that were sent. A document it cannot
  // read (a PDF) is taken as the TIFF of it that the archive just made.
  const void* pages = p->ContentData;
  uint32_t pagesSize = p->ContentSize;
  std::string tiff;
  if (pages && pagesSize >= 4 && FaxDataKind(pages, pagesSize > uint32_t(INT_MAX) ? INT_MAX : int(pagesSize)) == 0 &&
      (a.bits & FAXARCH_TIF) && FileReadString(WithExtension(a.path, ".tif"), &tiff) && !tiff.empty()) {
    pages = tiff.data();
    pagesSize = uint32_t(tiff.size());
  }
  if (ctx->FaxCreateReport(&info, pages, pagesSize, a.path.c_str())) a.bits |= FAXARCH_REPORT;

  ++p->ProgressCount;
  InsertArchiveRow(ctx, head + "VALUES(" + RowValues(ctx, account, a.sortid, a.datetime) + "'" +
                            SqlQuote(a.base) + "')",
                   a.base);
  JobNotify(ctx, a.sortid, account->userid, 0);

  if (!p->Email[0]) return;
  if (p->Version >= 18 && p->Options != 0 && !(p->Options & REQOPT_SUCCESS_MAIL)) return;
  ++p->ProgressCount;
  if (ConfigGetBool(ctx, "boolNoPDFMail")) a.bits &= ~FAXARCH_PDF;
  if (ConfigGetBool(ctx, "boolNoTIFFMail")) a.bits &= ~FAXARCH_TIF;
  if (ConfigGetBool(ctx, "boolNoPNGMail")) a.bits &= ~FAXARCH_PNG;
  if (ConfigGetBool(ctx, "boolNoReportMail")) a.bits &= ~FAXARCH_REPORT;
  const std::string pdf = WithExtension(a.path, ".pdf"), tif = WithExtension(a.path, ".tif"),
                    report = WithExtension(a.path, ".report.pdf"), png = WithExtension(a.path, ".png");
  const char* attachments[3] = {(a.bits & FAXARCH_PDF) ? pdf.c_str() : nullptr,
                                (a.bits & FAXARCH_TIF) ? tif.c_str() : nullptr,
                                (a.bits & FAXARCH_REPORT) ? report.c_str() : nullptr};
  const char* preview = (a.bits & FAXARCH_PNG) ? png.c_str() : nullptr;
  ContactRecord contact;
  SenderContact(ctx, account, &contact);
  TargetAsCaller(ctx);
  SendNotificationMail(ctx, &contact, 1, attachments, 3, preview, MailTypeFaxSent, 0);
}

void FaxArchiveWithStatus(DialogContext* ctx, const AccountRecord* account, JobwireStatus status,
                          const char* baseName) {
  RequestPacket* p = ctx->Request;
  ArchiveStart a = BeginArchive(ctx, baseName);
  const std::string head =
      "INSERT INTO txpage ([userid],[sortid],[datetime],[client],[account],[clip],[tsid],"
      "[phone_remote],[record],[status]) VALUES(";
  const std::string values = RowValues(ctx, account, a.sortid, a.datetime);
  if (a.path.empty()) {
    InsertArchiveRow(ctx, head + values + "'', " + std::to_string(status) + ")", "");
    return;
  }
  ++p->ProgressCount;
  ConvertDocument(ctx, a.path, FAXARCH_PDF | FAXARCH_TIF | FAXARCH_PNG);
  ++p->ProgressCount;
  InsertArchiveRow(ctx, head + values + "'" + SqlQuote(a.base) + "', " + std::to_string(status) + ")", a.base);
  JobNotify(ctx, a.sortid, account->userid, 0);
}

void FaxReportFailure(DialogContext* ctx, const AccountRecord* account, JobwireStatus status,
                      const char* baseName) {
  RequestPacket* p = ctx->Request;
  if (p->Options & REQOPT_LAST_TRY) FaxArchiveWithStatus(ctx, account, status, baseName);

  if (!p->Email[0]) return;
  if (p->Version >= 18 && p->Options != 0) {
    if (!(p->Options & (REQOPT_FAILURE_MAIL | REQOPT_FAILURE_MAIL_LAST))) return;
    if ((p->Options & REQOPT_FAILURE_MAIL_LAST) && !(p->Options & REQOPT_LAST_TRY)) return;
  }
  // The documents go into a private folder of their own, removed once the
  // mail has been built: names from the time and target would collide, and
  // nothing may stay behind in the temporary folder. A try that had no
  // document to send, or no folder for it, is mailed without documents.
  int wanted = 0;
  if (!ConfigGetBool(ctx, "boolNoPDFMail")) wanted |= FAXARCH_PDF;
  if (!ConfigGetBool(ctx, "boolNoTIFFMail")) wanted |= FAXARCH_TIF;
  if (!ConfigGetBool(ctx, "boolNoPNGMail")) wanted |= FAXARCH_PNG;
  if (!p->ContentData || p->ContentSize == 0) wanted = 0;
  char dir[kPathMax] = "";
  if (wanted && !FaxMakePrivateTempDir(dir, sizeof dir)) {
    Log("%s: error: can't create a temporary folder for the failure mail; it goes without the documents",
        ctx->DialogName);
    wanted = 0;
  }
  char base[kBaseNameMax + 1];
  const std::string target(p->TargetId, strnlen(p->TargetId, sizeof p->TargetId));
  FaxArchiveBaseName(base, sizeof base, TimeNow(), target.c_str());
  const std::string path = std::string(dir) + base + ".pdf";

  ++p->ProgressCount;
  int bits = 0;
  if (wanted) {
    const int made = ctx->FaxConvertDocument(p->ContentData, p->ContentSize, path.c_str(), wanted, nullptr);
    bits = wanted & made;
    const struct {
      int bit;
      const char* what;
    } kinds[] = {{FAXARCH_PDF, "PDF"}, {FAXARCH_TIF, "TIFF"}, {FAXARCH_PNG, "PNG"}};
    for (const auto& k : kinds)
      if ((wanted & k.bit) && !(made & k.bit))
        Log("%s: warning: can't convert data to %s file", ctx->DialogName, k.what);
  }
  ++p->ProgressCount;
  const std::string pdf = WithExtension(path, ".pdf"), tif = WithExtension(path, ".tif"),
                    png = WithExtension(path, ".png");
  const char* attachments[3] = {(bits & FAXARCH_PDF) ? pdf.c_str() : nullptr,
                                (bits & FAXARCH_TIF) ? tif.c_str() : nullptr, nullptr};
  ContactRecord contact;
  SenderContact(ctx, account, &contact);
  TargetAsCaller(ctx);
  SendNotificationMail(ctx, &contact, 1, attachments, 3, (bits & FAXARCH_PNG) ? png.c_str() : nullptr,
                       MailTypeFaxNotSent, status);
  if (dir[0]) FaxRemovePrivateTempDir(dir);
}
