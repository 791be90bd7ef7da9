#include "fax_jobs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "convert.h"
#include "fax_archive.h"
#include "faxqueue.h"
#include "guid.h"
#include "headline.h"
#include "log.h"
#include "request_move.h"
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

std::string Column(DialogContext* ctx, int h, const char* column) {
  const char* v = ctx->ODBCGetString(h, column);
  return v ? v : "";
}

// What a run needs of the job's row.
struct JobRow {
  FaxQueueRowState state;
  std::string filename, target, userid, account;
};

// 1 row read, 0 no row, -1 the query failed.
int ReadJob(DialogContext* ctx, const RequestPacket* p, JobRow* row) {
  const std::string sql = FaxQueueSelectSql(Text(p->Guid));
  const int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return -1;
  int found = 0;
  if (ctx->ODBCFetch(h)) {
    found = 1;
    FaxQueueReadRow(ctx, h, &row->state);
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

bool Finished(const JobRow& row) { return (row.state.repeatCount & REPEAT_FINISHED) != 0; }

// Removes the files a conversion made next to path ("<base>.pdf").
void RemoveConverted(const char* path) {
  std::string base(path);
  base.resize(base.size() - 4);
  for (const char* ext : {".pdf", ".tif", ".png"}) unlink((base + ext).c_str());
}

// The end of a job without a transmission, reported as its last try:
// archived with its status, job notification, failure mail by the options.
// The packet carries the job's document for it (when it can be read).
void ReportEnd(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, JobwireStatus status,
               const JobRow& row) {
  PacketDocument document(p);
  char vpath[kPathMax + 16], path[kPathMax];
  if (snprintf(vpath, sizeof vpath, kFaxQueueDocumentPath, row.filename.c_str()) < int(sizeof vpath) &&
      ResolveVirtualPath(path, sizeof path, vpath)) {
    FaxSendDocument sff{};
    const int made = FaxSendDocumentMake(&sff, path, nullptr);
    if (made > 0)
      document.Take(&sff);
    else if (made == 0)
      Log("%s: error reading TIFF input data", ctx->DialogName);
  }
  p->Options |= REQOPT_LAST_TRY;
  FaxReportFailure(ctx, account, status, row.filename.c_str());
}

// Finishes a job that is not on the line with status, on the row as read,
// and reports it as its last try. 1 finished, 0 the row changed since, -1
// the write failed (logged).
int FinishAsRead(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, JobwireStatus status,
                 const JobRow& row) {
  const long rows = FaxQueueExec(ctx, FaxQueueFinishSql(Text(p->Guid), row.state, status));
  if (rows <= 0) return rows < 0 ? -1 : 0;
  p->RepeatCount = row.state.repeatCount | REPEAT_FINISHED;
  ReportEnd(ctx, p, account, status, row);
  return 1;
}

// Ends a try before the line with status (from this worker's 105), then
// reports it as the last try.
void AbortTry(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, JobwireStatus status,
              const JobRow& row) {
  p->RepeatCount |= REPEAT_FINISHED;
  const long ended = FaxQueueExec(ctx, FaxQueueAbortSql(Text(p->Guid), p->RepeatCount, status));
  if (ended > 0)
    ReportEnd(ctx, p, account, status, row);
  else if (ended < 0)
    FaxExecRetried(ctx, FaxQueueReleaseSql(Text(p->Guid), JOBWIRE_PROCEEDING));
}

// Whether a failed try is followed by another: while tries are left of a
// job whose failure a later try may mend; else the job is finished with
// this try as its last.
void ChooseNextTry(RequestPacket* p, bool retryable) {
  if (retryable && p->RepeatCount < p->RepeatMax) {
    p->Options |= REQOPT_RETRY_FOLLOWS;
  } else {
    p->RepeatCount |= REPEAT_FINISHED;
    p->Options |= REQOPT_LAST_TRY;
  }
}

// A try whose fax pages cannot be made here now (the temporary folder full
// or closed to us: the file and the reason are logged) is put off as a busy
// line is: it counts, the job is due again after its pause while tries are
// left, and its document stays as it is. Its status is 500, the server's
// failure rather than the document's or the line's.
JobwireStatus PutOffTry(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, const JobRow& row) {
  const JobwireStatus status = JOBWIRE_SERVER_ERROR;
  const std::string guid = Text(p->Guid);
  ChooseNextTry(p, true);
  const bool last = (p->RepeatCount & REPEAT_FINISHED) != 0;
  const int64_t nextTry = last ? 0 : FaxQueueNow() + int64_t(p->RepeatAfter) * 60;
  if (last) {
    Log("%s: job %s: its fax pages can't be made, and it has no try left", ctx->DialogName, guid.c_str());
  } else {
    char when[32];
    DateTimeText(int32_t(nextTry), when, sizeof when);
    Log("%s: job %s: its fax pages can't be made now; tried again at %s", ctx->DialogName, guid.c_str(), when);
  }
  const long ended = FaxQueueExec(ctx, FaxQueueEndBeforeLineSql(guid, p->RepeatCount, status, nextTry));
  if (ended > 0 && last)
    ReportEnd(ctx, p, account, status, row);
  else if (ended > 0)
    FaxReportFailure(ctx, account, status, row.filename.c_str());
  else if (ended < 0)
    FaxExecRetried(ctx, FaxQueueReleaseSql(guid, JOBWIRE_PROCEEDING));
  return status;
}

// A cancel: conditional like every other write of the queue. A job not on
// the line is finished as cancelled (and reported); a job on the line is
// only marked, so its try ends as it ends (sent when the fax went out) and
// a try that fails is not tried again. A row that changed between the read
// and the write is read again.
JobwireStatus Cancel(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, JobRow row) {
  const std::string guid = Text(p->Guid);
  for (int round = 0; round < 5; ++round) {
    if (Finished(row)) return JOBWIRE_USER_ABORT;
    if (row.state.status == JOBWIRE_TRANSMITTING) {
      const long marked = FaxQueueExec(ctx, FaxQueueCancelMarkSql(guid));
      if (marked < 0) return JOBWIRE_SERVER_ERROR;
      if (marked > 0) {
        Log("%s: job %s is on the line: cancelled unless it goes out", ctx->DialogName, guid.c_str());
        return JOBWIRE_TRANSMITTING;
      }
    } else {
      const int done = FinishAsRead(ctx, p, account, JOBWIRE_USER_ABORT, row);
      if (done < 0) return JOBWIRE_SERVER_ERROR;
      if (done > 0) return JOBWIRE_USER_ABORT;
    }
    if (ReadJob(ctx, p, &row) != 1) return JOBWIRE_SERVER_ERROR;
  }
  Log("%s: job %s changed again and again, not cancelled", ctx->DialogName, guid.c_str());
  return JOBWIRE_SERVER_ERROR;
}

// Writes the end of a try on the line (*status), before anything else is
// done with it. A database that cannot be written now is tried again until
// it takes the write: the run holds the job meanwhile, so no other worker
// sends it again. When a cancel came during a try that failed, the job
// ends there as cancelled: *status becomes 201 and the packet carries the
// last try's flags, so that the archive, the report and the request's
// status say what the row says. The rows written (0: the row is no longer
// this try's).
long WriteTryEnd(DialogContext* ctx, RequestPacket* p, JobwireStatus* status, uint32_t delay) {
  const std::string guid = Text(p->Guid);
  for (;;) {
    const bool finished = (p->RepeatCount & REPEAT_FINISHED) != 0;
    const int64_t nextTry = finished ? 0 : FaxQueueNow() + int64_t(delay) * 60;
    const long ended = FaxExecUntilDone(ctx, FaxQueueEndSql(guid, p->RepeatCount, *status, nextTry, !finished));
    if (ended != 0 || finished) return ended;
    JobRow now;
    if (ReadJob(ctx, p, &now) != 1 || !now.state.cancelled || now.state.status != JOBWIRE_TRANSMITTING ||
        !now.state.heldByUs)
      return 0;
    Log("%s: job %s was cancelled during a try that failed: not tried again", ctx->DialogName, guid.c_str());
    p->RepeatCount |= REPEAT_FINISHED;
    p->Options = (p->Options & ~uint32_t(REQOPT_RETRY_FOLLOWS)) | REQOPT_LAST_TRY;
    *status = JOBWIRE_USER_ABORT;
  }
}

}  // namespace

std::string FaxJobInfoJson(int32_t repeatCount, int32_t repeatMax, uint32_t dateChanged, uint32_t status) {
  char text[160];
  snprintf(text, sizeof text, "{\"RepeatCount\": %d, \"RepeatMax\": %d, \"DateChanged\": %u, \"Status\": %u}",
           repeatCount, repeatMax, dateChanged, status);
  return text;
}

int FaxJobFinishRefused(DialogContext* ctx, RequestPacket* p, JobwireStatus status) {
  JobRow row;
  if (ReadJob(ctx, p, &row) != 1) return 0;
  // A job that ended meanwhile (a cancel) or is in a try keeps its state.
  if (Finished(row) || FaxQueueInTry(row.state.status)) return 0;
  // The sender as the row names it: the login that would name it failed.
  AccountRecord owner{};
  StrLCopy(owner.userid, row.userid.c_str(), sizeof owner.userid);
  StrLCopy(owner.account, row.account.c_str(), sizeof owner.account);
  if (!p->TargetId[0]) StrLCopy(p->TargetId, row.target.c_str(), sizeof p->TargetId);
  return FinishAsRead(ctx, p, &owner, status, row) > 0 ? 1 : 0;
}

int FaxJobPutOff(DialogContext* ctx, RequestPacket* p, JobwireStatus status) {
  const int64_t at = FaxQueueNow() + int64_t(p->RepeatAfter) * 60;
  char when[32];
  DateTimeText(int32_t(at), when, sizeof when);
  Log("%s: job %s put off until %s: its login may pass then", ctx->DialogName, Text(p->Guid).c_str(), when);
  return FaxQueueExec(ctx, FaxQueuePutOffSql(Text(p->Guid), status, at)) >= 0 ? 1 : 0;
}

void FaxJobRelease(DialogContext* ctx, const FaxJobClaim& claim) {
  if (!claim.guid.empty()) FaxExecRetried(ctx, FaxQueueReleaseSql(claim.guid, JOBWIRE_PREPARING));
}

int FaxJobExists(DialogContext* ctx, const RequestPacket* p) {
  if (!p->Guid[0]) return 0;
  const std::string sql = FaxQueueSelectSql(Text(p->Guid));
  const int h = ctx->ODBCQuery(ctx, sql.c_str());
  if (h == -1) return -1;
  const int found = ctx->ODBCFetch(h) ? 1 : 0;
  ctx->ODBCClose(h);
  return found;
}

JobwireStatus FaxJobRequest(DialogContext* ctx, RequestPacket* p, const AccountRecord* account,
                            FaxJobClaim* claim) {
  const char* name = ctx->DialogName;
  if (p->Options & REQOPT_RUN_NOW) return FaxJobRun(ctx, p, account, claim);
  if (!p->Guid[0]) {
    Log("%s: error: no job GUID", name);
    return JOBWIRE_BAD_REQUEST;
  }
  // A cancel that did not take says so, instead of the job's state; a job
  // that does not exist is answered below as unknown.
  if ((p->Options & REQOPT_CANCEL) && FaxJobRun(ctx, p, account, nullptr) == JOBWIRE_SERVER_ERROR &&
      FaxJobExists(ctx, p) != 0) {
    Log("%s: job %s: the cancel did not take", name, Text(p->Guid).c_str());
    return JOBWIRE_SERVER_ERROR;
  }

  const std::string select = FaxQueueSelectSql(Text(p->Guid));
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
  const std::string sql = FaxQueueInsertSql(p, base, uint32_t(pages), account->userid, account->account, client);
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

JobwireStatus FaxJobRun(DialogContext* ctx, RequestPacket* p, const AccountRecord* account, FaxJobClaim* claim) {
  const char* name = ctx->DialogName;
  const std::string guid = Text(p->Guid);
  JobRow row;
  const int found = ReadJob(ctx, p, &row);
  if (found < 0) return JOBWIRE_SERVER_ERROR;
  if (found == 0) {
    Log("%s: error: job GUID not found in database", name);
    return JOBWIRE_SERVER_ERROR;
  }
  if (!OwnJob(ctx, p, row, account)) return JOBWIRE_FORBIDDEN;
  if (!p->TargetId[0]) StrLCopy(p->TargetId, row.target.c_str(), sizeof p->TargetId);
  if (p->Options & REQOPT_CANCEL) return Cancel(ctx, p, account, row);
  // A finished job is never sent again; a job in a try is not run a second
  // time.
  if (Finished(row) || FaxQueueInTry(row.state.status)) {
    Log("%s: job %s is %s, not run again", name, guid.c_str(), Finished(row) ? "finished" : "in a try already");
    return JOBWIRE_NOT_MODIFIED;
  }
  // Cancelled while on the line by a worker that died: it ends here.
  if (row.state.cancelled) {
    Log("%s: job %s was cancelled during its last try, not run again", name, guid.c_str());
    return FinishAsRead(ctx, p, account, JOBWIRE_USER_ABORT, row) > 0 ? JOBWIRE_USER_ABORT : JOBWIRE_NOT_MODIFIED;
  }
  // A try before its time (a run submitted for an earlier due time of the
  // job) would shorten the wait between the tries.
  if (row.state.nextTryAt > FaxQueueNow()) {
    char when[32];
    DateTimeText(int32_t(row.state.nextTryAt), when, sizeof when);
    Log("%s: job %s is not due before %s, not run", name, guid.c_str(), when);
    return JOBWIRE_NOT_MODIFIED;
  }
  // The tries are counted from the row, not from the packet. The try takes
  // the row only as this run read it, and only while it is due: a second
  // request for the same job, a try or claim of another worker or a cancel
  // that came since leaves it alone. A row whose 105 cannot be written is
  // not tried; its claim runs out and it comes back.
  p->RepeatCount = row.state.repeatCount;
  const long taken = FaxQueueExec(ctx, FaxQueueTakeSql(guid, row.state, p->RepeatCount));
  if (taken < 0) return JOBWIRE_SERVER_ERROR;
  if (taken == 0) {
    Log("%s: job %s changed meanwhile, not run", name, guid.c_str());
    return JOBWIRE_NOT_MODIFIED;
  }
  if (claim) claim->guid.clear();  // the try's now: a later claim is a later run's

  char vpath[kPathMax + 16], path[kPathMax];
  if (snprintf(vpath, sizeof vpath, kFaxQueueDocumentPath, row.filename.c_str()) >= int(sizeof vpath) ||
      !ResolveVirtualPath(path, sizeof path, vpath)) {
    // No try can ever find the document: the job ends here.
    Log("%s: error: can't resolve %s", name, vpath);
    AbortTry(ctx, p, account, JOBWIRE_BAD_INPUT, row);
    return JOBWIRE_BAD_INPUT;
  }

  ++p->RepeatCount;
  uint32_t delay = p->RepeatAfter;
  const std::string source = Text(p->SourceName), tsid = Text(p->Tsid);
  // Written to a file page by page, not held: the document may be long.
  const HeadlineTexts headline{source.c_str(), tsid.c_str()};
  FaxSendDocument sff{};
  const int made = FaxSendDocumentMake(&sff, path, &headline);
  if (made < 0) return PutOffTry(ctx, p, account, row);
  if (made == 0) {
    // No later try can read it either: the job ends here.
    Log("%s: error reading TIFF input data", name);
    AbortTry(ctx, p, account, JOBWIRE_SERVER_ERROR, row);
    return JOBWIRE_SERVER_ERROR;
  }
  PacketDocument document(p);
  document.Take(&sff);
  // No dial without 103 in the row: a try the row does not show could be
  // sent again by another worker once the lease ends. A cancel since 105
  // stops the try here.
  const long transmitting = FaxQueueExec(ctx, FaxQueueTransmitSql(guid, p->RepeatCount));
  if (transmitting <= 0) {
    Log("%s: job %s not sent: %s", name, guid.c_str(),
        transmitting < 0 ? "its status cannot be written" : "it changed meanwhile");
    if (transmitting < 0) {
      // The try left at 105 is due again once it is let go: here, or by the
      // next pass when this write fails for good.
      FaxExecRetried(ctx, FaxQueueReleaseSql(guid, JOBWIRE_PROCEEDING));
      return JOBWIRE_SERVER_ERROR;
    }
    return JOBWIRE_NOT_MODIFIED;
  }
  const std::string target = Text(p->TargetId);
  ctx->CallResult = 0;
  JobwireStatus result;
  const RequestPacket asSent = *p;
  const bool sent = ctx->SendFax(ctx, target.c_str(), 0, p) != 0;
  RequestMove moved(ctx, p, asSent, &document);
  if (sent) {
    if (ctx->CallResult == REASON_FAX_REMOTE_ABORT)
      Log("%s: fax send failed: %04x (to %s), but no retry allowed", name, ctx->CallResult, target.c_str());
    else
      Log("%s: fax send OK (to %s)", name, target.c_str());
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
    ChooseNextTry(p, JobwireStatusIsRetryable(result));
  }
  // The end of the try goes into the row first: what the archive and the
  // mails do after it cannot make the job go out again.
  const long ended = WriteTryEnd(ctx, p, &result, delay);
  if (ended == 0) {
    JobRow now;
    if (ReadJob(ctx, p, &now) == 1 && Finished(now) && now.state.status == JOBWIRE_USER_ABORT)
      Log("%s: job %s was cancelled during the try; the cancel stands", name, guid.c_str());
    else
      Log("%s: job %s changed during the try; its end (status %u) is not written", name, guid.c_str(),
          uint32_t(result));
  }
  if (sent)
    FaxArchiveSent(ctx, account, row.filename.c_str());
  else
    FaxReportFailure(ctx, account, result, row.filename.c_str());
  return result;
}
