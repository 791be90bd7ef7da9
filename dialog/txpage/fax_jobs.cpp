#include "fax_jobs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "convert.h"
#include "fax_archive.h"
#include "faxqueue_table.h"
#include "guid.h"
#include "headline.h"
#include "log.h"
#include "sqlquote.h"
#include "strhelpers.h"
#include "timetext.h"
#include "vpath.h"

namespace {

constexpr int kPathMax = 260;

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

template <size_t N>
std::string Q(const char (&field)[N]) {
  return SqlQuote(Text(field));
}

std::string Column(DialogContext* ctx, int h, const char* column) {
  const char* v = ctx->ODBCGetString(h, column);
  return v ? v : "";
}

int ExecLogged(DialogContext* ctx, const std::string& sql) {
  if (ctx->ODBCExec(ctx, sql.c_str())) return 1;
  Log("%s: ODBC error: %s", ctx->DialogName, sql.c_str());
  return 0;
}

std::string SelectJob(const RequestPacket* p) {
  return "SELECT * FROM pagejobs WHERE [guid]='" + Q(p->Guid) + "'";
}

// What a run needs of the job's row.
struct JobRow {
  uint32_t repeatCount = 0;
  int32_t status = 0;
  bool countNull = false, statusNull = false;
  std::string filename, target, userid, account;
};

// 1 row read, 0 no row, -1 the query failed.
int ReadJob(DialogContext* ctx, const RequestPacket* p, JobRow* row) {
  const std::string sql = SelectJob(p);
  const int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return -1;
  int found = 0;
  if (ctx->ODBCFetch(h)) {
    found = 1;
    row->repeatCount = uint32_t(ctx->ODBCGetInt(h, faxqueue::kRepeatCount));
    row->status = ctx->ODBCGetInt(h, faxqueue::kStatus);
    row->countNull = ctx->ODBCGetString(h, faxqueue::kRepeatCount) == nullptr;
    row->statusNull = ctx->ODBCGetString(h, faxqueue::kStatus) == nullptr;
    row->filename = Column(ctx, h, faxqueue::kFilename).substr(0, 259);
    row->target = Column(ctx, h, faxqueue::kTarget);
    row->userid = Column(ctx, h, faxqueue::kUserId);
    row->account = Column(ctx, h, faxqueue::kAccount);
  }
  ctx->ODBCClose(h);
  return found;
}

bool OwnJob(DialogContext* ctx, const RequestPacket* p, const JobRow& row, const AccountRecord* account) {
  if (row.userid == account->userid) return true;
  Log("%s: error: job %s belongs to another user", ctx->DialogName, Text(p->Guid).c_str());
  return false;
}

// Puts an SFF document into the packet for the time of a try and gives the
// client's document back afterwards.
class PacketDocument {
 public:
  explicit PacketDocument(RequestPacket* p) : p_(p), data_(p->ContentData), size_(p->ContentSize) {}
  ~PacketDocument() {
    p_->ContentData = data_;
    p_->ContentSize = size_;
    free(sff_);
  }
  PacketDocument(const PacketDocument&) = delete;
  PacketDocument& operator=(const PacketDocument&) = delete;
  void Take(uint8_t* sff, int len) {
    free(sff_);
    sff_ = sff;
    p_->ContentData = sff;
    p_->ContentSize = uint32_t(len);
  }
  // The packet that gets the client's document back at the end.
  void Follow(RequestPacket* p) { p_ = p; }

 private:
  RequestPacket* p_;
  void* data_;
  uint32_t size_;
  uint8_t* sff_ = nullptr;
};

// When the host moves the request into a new packet during SendFax, the try
// goes on with a private copy of the packet as it was sent (the old packet is
// the host's to free), so the last-try flags and the document reach the
// archive and the mail; at the end the host's new packet gets the result and
// its own document back, never the try's pages, which go with the try.
class MovedRequest {
 public:
  MovedRequest(DialogContext* ctx, RequestPacket*& p, const RequestPacket& asSent, PacketDocument& document)
      : ctx_(ctx), document_(document) {
    if (ctx->Request == p || !ctx->Request) return;
    Log(" warning: jobwire data pointer changed (%p -> %p)", static_cast<void*>(p),
        static_cast<void*>(ctx->Request));
    host_ = ctx->Request;
    copy_ = asSent;
    copy_.ProgressCount = host_->ProgressCount;
    document.Follow(&copy_);
    ctx->Request = &copy_;
    p = &copy_;
  }
  ~MovedRequest() {
    if (!host_) return;
    host_->Status = copy_.Status;
    host_->ProgressCount = copy_.ProgressCount;
    host_->Options = copy_.Options;
    host_->RepeatCount = copy_.RepeatCount;
    document_.Follow(host_);
    ctx_->Request = host_;
  }
  MovedRequest(const MovedRequest&) = delete;
  MovedRequest& operator=(const MovedRequest&) = delete;

 private:
  DialogContext* ctx_;
  PacketDocument& document_;
  RequestPacket* host_ = nullptr;
  RequestPacket copy_{};
};

// Removes the files a conversion made next to path ("<base>.pdf").
void RemoveConverted(const char* path) {
  std::string base(path);
  base.resize(base.size() - 4);
  for (const char* ext : {".pdf", ".tif", ".png"}) unlink((base + ext).c_str());
}

// The end of a try that finishes the job without a transmission: archived
// with its status and reported as the last try (job notification, failure
// mail by the options).
void ReportEnd(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, JobwireStatus status,
               const JobRow& row) {
  p->Options |= REQOPT_LAST_TRY;
  FaxReportFailure(ctx, account, status, row.filename.c_str());
}

// The row's status and count as this run read them, as a condition: the
// update takes the row only when nobody changed it since.
std::string AsRead(const JobRow& row) {
  return std::string(" AND ") +
         (row.statusNull ? "[status] IS NULL" : "[status]=" + std::to_string(row.status)) + " AND " +
         (row.countNull ? "[repeat_count] IS NULL" : "[repeat_count]=" + std::to_string(row.repeatCount));
}

std::string StatusUpdate(uint32_t repeatCount, JobwireStatus status, const std::string& nexttry,
                         const RequestPacket* p) {
  return "UPDATE pagejobs SET [repeat_count]=" + std::to_string(repeatCount) +
         ", [status]=" + std::to_string(uint32_t(status)) + ", [changed]=NOW(), [nexttry]=" + nexttry +
         " WHERE [guid]='" + Q(p->Guid) + "'";
}

}  // namespace

std::string FaxJobInfoJson(int32_t repeatCount, int32_t repeatMax, uint32_t dateChanged, uint32_t status) {
  char text[160];
  snprintf(text, sizeof text, "{\"RepeatCount\": %d, \"RepeatMax\": %d, \"DateChanged\": %u, \"Status\": %u}",
           repeatCount, repeatMax, dateChanged, status);
  return text;
}

int FaxJobSetStatus(DialogContext* ctx, RequestPacket* p, JobwireStatus status, int finished) {
  if (finished) p->RepeatCount |= REPEAT_FINISHED;
  const std::string sql = "UPDATE pagejobs SET [repeat_count]=" + std::to_string(p->RepeatCount) +
                          ", [status]=" + std::to_string(uint32_t(status)) +
                          ", [changed]=NOW() WHERE [guid]='" + Q(p->Guid) + "'";
  return ExecLogged(ctx, sql);
}

int FaxJobFinish(DialogContext* ctx, RequestPacket* p, JobwireStatus status) {
  p->RepeatCount |= REPEAT_FINISHED;
  return ExecLogged(ctx, StatusUpdate(p->RepeatCount, status, "NULL", p));
}

int FaxJobFinishRefused(DialogContext* ctx, RequestPacket* p, JobwireStatus status) {
  JobRow row;
  if (ReadJob(ctx, p, &row) != 1) return 0;
  // A job that ended meanwhile (a cancel) or is in a try keeps its state.
  if ((row.repeatCount & REPEAT_FINISHED) || row.status == JOBWIRE_TRANSMITTING || row.status == JOBWIRE_PROCEEDING)
    return 0;
  // The sender as the row names it: the login that would name it failed.
  AccountRecord owner{};
  StrLCopy(owner.userid, row.userid.c_str(), sizeof owner.userid);
  StrLCopy(owner.account, row.account.c_str(), sizeof owner.account);
  if (!p->TargetId[0]) StrLCopy(p->TargetId, row.target.c_str(), sizeof p->TargetId);
  p->RepeatCount = row.repeatCount;
  PacketDocument document(p);
  char vpath[kPathMax + 16], path[kPathMax];
  int len = 0, pages = 0;
  if (snprintf(vpath, sizeof vpath, kFaxQueueDocumentPath, row.filename.c_str()) < int(sizeof vpath) &&
      ResolveVirtualPath(path, sizeof path, vpath)) {
    if (uint8_t* sff = TIFFFileToSFF(path, &len, &pages)) document.Take(sff, len);
  }
  ReportEnd(ctx, p, &owner, status, row);
  return FaxJobFinish(ctx, p, status);
}

int FaxJobPutOff(DialogContext* ctx, RequestPacket* p, JobwireStatus status) {
  char when[32];
  DateTimeText(TimeNow() + int32_t(p->RepeatAfter) * 60, when, sizeof when);
  Log("%s: job %s put off until %s: its login may pass then", ctx->DialogName, Text(p->Guid).c_str(), when);
  // Not a row that ended meanwhile or is in a try.
  return ExecLogged(ctx, "UPDATE pagejobs SET [status]=" + std::to_string(uint32_t(status)) +
                             ", [changed]=NOW(), [nexttry]='" + when + "' WHERE [guid]='" + Q(p->Guid) +
                             "' AND [repeat_count]<" + std::to_string(REPEAT_FINISHED) +
                             " AND [status]<>103 AND [status]<>105");
}

int FaxJobExists(DialogContext* ctx, const RequestPacket* p) {
  if (!p->Guid[0]) return 0;
  const std::string sql = "SELECT [guid] FROM pagejobs WHERE [guid]='" + Q(p->Guid) + "'";
  const int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return -1;
  const int found = ctx->ODBCFetch(h) ? 1 : 0;
  ctx->ODBCClose(h);
  return found;
}

JobwireStatus FaxJobRequest(DialogContext* ctx, RequestPacket* p, const AccountRecord* account) {
  const char* name = ctx->DialogName;
  if (p->Options & REQOPT_RUN_NOW) return FaxJobRun(ctx, p, account);
  if (!p->Guid[0]) {
    Log("%s: error: no job GUID", name);
    return JOBWIRE_BAD_REQUEST;
  }
  if (p->Options & REQOPT_CANCEL) FaxJobRun(ctx, p, account);

  const std::string select = SelectJob(p);
  const int h = ctx->ODBCQuery(ctx, select.c_str());
  if (h == -1) return JOBWIRE_SERVER_ERROR;
  if (ctx->ODBCFetch(h)) {
    if (Column(ctx, h, faxqueue::kUserId) != account->userid) {
      ctx->ODBCClose(h);
      Log("%s: error: job %s belongs to another user", name, Text(p->Guid).c_str());
      return JOBWIRE_FORBIDDEN;
    }
    const int32_t count = ctx->ODBCGetInt(h, faxqueue::kRepeatCount);
    const int32_t most = ctx->ODBCGetInt(h, faxqueue::kRepeatMax);
    uint32_t changed = ctx->ODBCGetTime(h, faxqueue::kChanged);
    if (changed == 0) changed = ctx->ODBCGetTime(h, faxqueue::kCreated);
    uint32_t status = uint32_t(ctx->ODBCGetInt(h, faxqueue::kStatus));
    if (status == 0) status = JOBWIRE_JOB_QUEUED;
    const std::string json = FaxJobInfoJson(count, most, changed, status);
    p->ResponseData = ctx->HostStrDup(json.c_str());
    p->ResponseSize = p->ResponseData ? uint32_t(json.size() + 1) : 0;
    p->ResponseType = "application/json";
    ctx->ODBCClose(h);
    return JOBWIRE_JOB_INFO;
  }
  ctx->ODBCClose(h);
  if (!p->ContentData) {
    Log("%s: error: unknown job GUID", name);
    return JOBWIRE_BAD_REQUEST;
  }
  if (!p->TargetId[0]) {
    Log("%s: error: no target number", name);
    return JOBWIRE_BAD_ADDRESS;
  }
  char base[64];
  NewGuidText(base, sizeof base);
  char vpath[kPathMax], path[kPathMax];
  snprintf(vpath, sizeof vpath, "/fax.out/%s.pdf", base);
  // A folder that cannot be resolved is refused: the bare virtual path would
  // write below the root folder.
  if (!ResolveVirtualPath(path, sizeof path, vpath)) {
    Log("%s: error: can't resolve %s", name, vpath);
    return JOBWIRE_SERVER_ERROR;
  }
  int pages = 0;
  const int made = ctx->FaxConvertDocument(p->ContentData, p->ContentSize, path, FAXDOC_PDF | FAXDOC_TIF | FAXDOC_PNG,
                                           &pages);
  if (!(made & FAXDOC_PDF)) Log("%s: warning: can't convert data to PDF file", name);
  if (!(made & FAXDOC_PNG)) Log("%s: warning: can't convert data to PNG file", name);
  if (!(made & FAXDOC_TIF)) {
    Log("%s: error: can't convert data to TIFF file", name);
    RemoveConverted(path);
    return JOBWIRE_BAD_REQUEST;
  }
  char client[64];
  RequestClientAddressText(p, client, sizeof client);
  // A new job starts at status 0 (queued), whatever the client sent.
  const std::string sql =
      "INSERT INTO pagejobs ([guid],[status],[options],[size],[numpages],[filename],[source],[clip],"
      "[sourcename],[target],[targetname],[auth_type],[userid],[account],[email],[clientip],[clientid],"
      "[useragent],[tsid],[created],[repeat_count],[repeat_max],[repeat_timeout]) VALUES('" +
      Q(p->Guid) + "',0," + std::to_string(p->Options) + "," + std::to_string(p->ContentSize) + "," +
      std::to_string(uint32_t(pages)) + ",'" + SqlQuote(base) + "','" + Q(p->SourceId) + "','" + Q(p->Clip) +
      "','" + Q(p->SourceName) + "','" + Q(p->TargetId) + "','" + Q(p->TargetName) + "','" +
      std::to_string(p->AuthType) + "','" + SqlQuote(account->userid) + "','" + SqlQuote(account->account) +
      "','" + Q(p->Email) + "','" + SqlQuote(client) + "','" + Q(p->ClientId) + "','" + Q(p->Client) + "','" +
      Q(p->Tsid) + "',NOW(),0," + std::to_string(int32_t(p->RepeatMax)) + "," +
      std::to_string(int32_t(p->RepeatAfter)) + ")";
  if (!ctx->ODBCExec(ctx, sql.c_str())) {
    Log("%s: error inserting fax job into output queue", name);
    RemoveConverted(path);
    return JOBWIRE_SERVER_ERROR;
  }
  if (p->TargetName[0])
    Log("%s: fax to %s (%s) queued for sending", name, Text(p->TargetName).c_str(), Text(p->TargetId).c_str());
  else
    Log("%s: fax to %s queued for sending", name, Text(p->TargetId).c_str());
  return JOBWIRE_JOB_QUEUED;
}

JobwireStatus FaxJobRun(DialogContext* ctx, RequestPacket* p, const AccountRecord* account) {
  const char* name = ctx->DialogName;
  const bool cancel = (p->Options & REQOPT_CANCEL) != 0;
  JobRow row;
  const int found = ReadJob(ctx, p, &row);
  if (found < 0) return JOBWIRE_SERVER_ERROR;
  if (found == 0) {
    Log("%s: error: job GUID not found in database", name);
    return JOBWIRE_SERVER_ERROR;
  }
  if (!OwnJob(ctx, p, row, account)) return JOBWIRE_FORBIDDEN;
  if (!p->TargetId[0]) StrLCopy(p->TargetId, row.target.c_str(), sizeof p->TargetId);
  const bool finished = (row.repeatCount & REPEAT_FINISHED) != 0;
  // A finished job is left as it is: cancelling it changes nothing, and it
  // is never sent again. A job in a try (103, 105) is not run a second time.
  if (cancel && finished) return JOBWIRE_USER_ABORT;
  if (!cancel && (finished || row.status == JOBWIRE_TRANSMITTING || row.status == JOBWIRE_PROCEEDING)) {
    Log("%s: job %s is %s, not run again", name, Text(p->Guid).c_str(),
        finished ? "finished" : "in a try already");
    return JOBWIRE_NOT_MODIFIED;
  }
  // The tries are counted from the row, not from the packet.
  p->RepeatCount = row.repeatCount;
  if (cancel) {
    FaxJobSetStatus(ctx, p, JOBWIRE_PROCEEDING, 0);
  } else {
    // The try takes the row only as this run read it: a second request for
    // the same job, a try of another worker or a cancel that came since
    // leaves it alone. A row whose 105 cannot be written is not tried; its
    // claim runs out and it comes back.
    const long taken = FaxExecCounted(ctx, "UPDATE pagejobs SET [repeat_count]=" + std::to_string(p->RepeatCount) +
                                            ", [status]=" + std::to_string(uint32_t(JOBWIRE_PROCEEDING)) +
                                            ", [changed]=NOW() WHERE [guid]='" + Q(p->Guid) + "'" + AsRead(row));
    if (taken < 0) return JOBWIRE_SERVER_ERROR;
    if (taken == 0) {
      Log("%s: job %s changed meanwhile, not run", name, Text(p->Guid).c_str());
      return JOBWIRE_NOT_MODIFIED;
    }
  }

  char vpath[kPathMax + 16], path[kPathMax];
  if (snprintf(vpath, sizeof vpath, kFaxQueueDocumentPath, row.filename.c_str()) >= int(sizeof vpath) ||
      !ResolveVirtualPath(path, sizeof path, vpath)) {
    // No try can ever find the document: the job ends here.
    Log("%s: error: can't resolve %s", name, vpath);
    ReportEnd(ctx, p, account, JOBWIRE_BAD_INPUT, row);
    FaxJobFinish(ctx, p, JOBWIRE_BAD_INPUT);
    return JOBWIRE_BAD_INPUT;
  }
  PacketDocument document(p);

  if (cancel) {
    p->Options |= REQOPT_LAST_TRY;
    int len = 0, pages = 0;
    if (uint8_t* sff = TIFFFileToSFF(path, &len, &pages))
      document.Take(sff, len);
    else
      Log("%s: error reading TIFF input data", name);
    FaxReportFailure(ctx, account, JOBWIRE_USER_ABORT, row.filename.c_str());
    ExecLogged(ctx, StatusUpdate(row.repeatCount | REPEAT_FINISHED, JOBWIRE_USER_ABORT, "NULL", p));
    return JOBWIRE_USER_ABORT;
  }

  ++p->RepeatCount;
  uint32_t delay = p->RepeatAfter;
  const std::string source = Text(p->SourceName), tsid = Text(p->Tsid);
  int len = 0, pages = 0;
  uint8_t* sff = TIFFFileToSFFWithHeadline(path, &len, &pages, source.c_str(), tsid.c_str());
  if (!sff) {
    Log("%s: error reading TIFF input data", name);
    ReportEnd(ctx, p, account, JOBWIRE_SERVER_ERROR, row);
    FaxJobFinish(ctx, p, JOBWIRE_SERVER_ERROR);
    return JOBWIRE_SERVER_ERROR;
  }
  document.Take(sff, len);
  // No dial without 103 in the row: a try the row does not show could be
  // sent again by another worker once the lease ends. A cancel since 105
  // stops the try here.
  const long transmitting =
      FaxExecCounted(ctx, "UPDATE pagejobs SET [repeat_count]=" + std::to_string(p->RepeatCount) + ", [status]=" +
                           std::to_string(uint32_t(JOBWIRE_TRANSMITTING)) + ", [changed]=NOW() WHERE [guid]='" +
                           Q(p->Guid) + "' AND [status]=" + std::to_string(uint32_t(JOBWIRE_PROCEEDING)));
  if (transmitting <= 0) {
    Log("%s: job %s not sent: %s", name, Text(p->Guid).c_str(),
        transmitting < 0 ? "its status cannot be written" : "it changed meanwhile");
    return transmitting < 0 ? JOBWIRE_SERVER_ERROR : JOBWIRE_NOT_MODIFIED;
  }
  const std::string target = Text(p->TargetId);
  ctx->CallResult = 0;
  JobwireStatus result;
  const RequestPacket asSent = *p;
  const bool sent = ctx->SendFax(ctx, target.c_str(), 0, p) != 0;
  MovedRequest moved(ctx, p, asSent, document);
  if (sent) {
    if (ctx->CallResult == REASON_FAX_REMOTE_ABORT)
      Log("%s: fax send failed: %04x (to %s), but no retry allowed", name, ctx->CallResult, target.c_str());
    else
      Log("%s: fax send OK (to %s)", name, target.c_str());
    FaxArchiveSent(ctx, account, row.filename.c_str());
    p->RepeatCount |= REPEAT_FINISHED;
    result = JOBWIRE_OK;
  } else {
    if (ctx->CallResult)
      Log("%s: fax send failed: %04x (to %s)", name, ctx->CallResult, target.c_str());
    else
      Log("%s: fax send failed (to %s)", name, target.c_str());
    result = FaxResultToStatus(ctx->CallResult);
    if (JobwireStatusIsNoLine(result)) {
      --p->RepeatCount;
      delay = 0;
    }
    if (JobwireStatusIsRetryable(result) && p->RepeatCount < p->RepeatMax) {
      p->Options |= REQOPT_RETRY_FOLLOWS;
    } else {
      p->RepeatCount |= REPEAT_FINISHED;
      p->Options |= REQOPT_LAST_TRY;
    }
    FaxReportFailure(ctx, account, result, row.filename.c_str());
  }
  std::string nexttry = "NULL";
  if (!(p->RepeatCount & REPEAT_FINISHED)) {
    char when[32];
    DateTimeText(TimeNow() + int32_t(delay) * 60, when, sizeof when);
    nexttry = std::string("'") + when + "'";
  }
  // The row takes the try's end only while it still shows this try (103): a
  // cancel that came while the fax was on the line stands with its 201 and
  // finished bit.
  const long ended =
      FaxExecRetried(ctx, StatusUpdate(p->RepeatCount, result, nexttry, p) + " AND [status]=" +
                                  std::to_string(uint32_t(JOBWIRE_TRANSMITTING)));
  if (ended < 0) {
    Log("%s: error: the end of the try of job %s (status %u) is lost; the job comes back when its lease ends",
        name, Text(p->Guid).c_str(), uint32_t(result));
  } else if (ended == 0) {
    JobRow now;
    if (ReadJob(ctx, p, &now) == 1 && (now.repeatCount & REPEAT_FINISHED) && now.status == JOBWIRE_USER_ABORT)
      Log("%s: job %s was cancelled during the try; the cancel stands", name, Text(p->Guid).c_str());
    else
      Log("%s: job %s changed during the try; its end (status %u) is not written", name, Text(p->Guid).c_str(),
          uint32_t(result));
  }
  return result;
}
