// pagejobs: the fax-queue worker. Each Start makes one pass over the queue
// table, submits every due row to the host as a new request for txpage, and
// pauses one second; the host starts it again and again.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "faxqueue.h"
#include "host_holds.h"
#include "host_interface.h"
#include "host_rows.h"
#include "log.h"
#include "request_packet.h"
#include "strhelpers.h"
#include "vpath.h"

namespace {

constexpr uint32_t kFirstRunFlag = 0x20000000;
constexpr int32_t kFlagWord = 0x2810;
constexpr uint32_t kPassPauseMs = 1000;
constexpr size_t kPathMax = 260;

// Copies a column into a packet field when the column is not NULL.
template <size_t N>
void CopyColumn(DialogContext* ctx, int h, const char* column, char (&field)[N]) {
  if (const char* v = ctx->ODBCGetString(h, column)) StrLCopy(field, v, N);
}

// Fills a zeroed packet from the current row.
void FillPacket(DialogContext* ctx, int h, RequestPacket* p) {
  using namespace faxqueue;
  CopyColumn(ctx, h, kSource, p->SourceId);
  CopyColumn(ctx, h, kClip, p->Clip);
  CopyColumn(ctx, h, kTarget, p->TargetId);
  CopyColumn(ctx, h, kEmail, p->Email);
  CopyColumn(ctx, h, kUserAgent, p->Client);
  CopyColumn(ctx, h, kClientId, p->ClientId);
  CopyColumn(ctx, h, kSourceName, p->SourceName);
  CopyColumn(ctx, h, kTargetName, p->TargetName);
  CopyColumn(ctx, h, kGuid, p->Guid);
  p->Options = static_cast<uint32_t>(ctx->ODBCGetInt(h, kOptions)) & ~uint32_t(REQOPT_CLEARED_BY_QUEUE);
  p->RepeatAfter = static_cast<uint32_t>(ctx->ODBCGetInt(h, kRepeatTimeout));
  p->RepeatMax = static_cast<uint32_t>(ctx->ODBCGetInt(h, kRepeatMax));
  p->RepeatCount = static_cast<uint32_t>(ctx->ODBCGetInt(h, kRepeatCount));
  CopyColumn(ctx, h, kTsid, p->Tsid);
  p->AuthType = ctx->ODBCGetInt(h, kAuthType);
  if (p->AuthType == 2) {
    CopyColumn(ctx, h, kUserId, p->IwaSid);
    if (const char* account = ctx->ODBCGetString(h, kAccount)) {
      // "domain/name": the part before the first "/" is the domain; without
      // a "/" the whole text is the name.
      if (const char* slash = strchr(account, '/')) {
        const std::string domain(account, slash - account);
        StrLCopy(p->IwaDomain, domain.c_str(), sizeof p->IwaDomain);
        StrLCopy(p->IwaName, slash + 1, sizeof p->IwaName);
      } else {
        StrLCopy(p->IwaName, account, sizeof p->IwaName);
      }
    }
  } else if (p->AuthType == 1) {
    CopyColumn(ctx, h, kUserId, p->User);
  }
}

// Claims the current row: 1 when this pass took it, 0 when it is no longer
// due (another worker claimed it, a try finished it, a client cancelled it),
// -1 when the claim failed (logged).
int ClaimRow(DialogContext* ctx, const std::string& guid, bool takeOthers) {
  const std::string claim = FaxQueueClaimSql(guid, takeOthers);
  const long rows = HostODBCExecRows(ctx, claim.c_str());
  if (rows == kHostRowsUnknown) {
    // A host without row counts: the claim cannot tell a lost race.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      Log("%s: warning: the host gives no row counts; a claim cannot see a lost race", ctx->DialogName);
    if (ctx->ODBCExec(ctx, claim.c_str())) {
      FaxQueueNoteWrite(true);
      return 1;
    }
  } else if (rows >= 0) {
    FaxQueueNoteWrite(true);
    return rows > 0 ? 1 : 0;
  }
  FaxQueueNoteWrite(false);
  Log("%s: ODBC error: %s", ctx->DialogName, claim.c_str());
  return -1;
}

// Gives a claimed row back when its request never started: due again, held
// by no worker. A give-back that cannot be written now is done by the next
// pass, which lets go of every hold without a live run.
void UnclaimRow(DialogContext* ctx, int status, const std::string& guid) {
  FaxQueueExec(ctx, FaxQueueUnclaimSql(status, guid));
}

// The holds of this process: with the host's list of the jobs its live runs
// hold, every other hold of the process is let go (a run that ended without
// letting go of its job, or could not write it); the host renews the
// listed ones. A host without the list gets the renewal of every row this
// process holds.
void KeepHolds(DialogContext* ctx) {
  bool complete = false;
  const std::vector<std::string> held = FaxQueueHeldJobs(&complete);
  if (complete) {
    const long rows = FaxQueueExec(ctx, FaxQueueLetGoSql(held));
    if (rows > 0) Log("%s: %ld job(s) held without a live run let go", ctx->DialogName, rows);
  } else {
    FaxQueueExec(ctx, FaxQueueRenewAllSql());
  }
}

// Submits the current row, once: the row is claimed (status 106) first, and
// only a row this pass claimed becomes a packet; *submitted counts the rows
// the host took. false when the claim failed (the database cannot be
// written now) or the host refused the request (it has no room now).
bool SubmitRow(DialogContext* ctx, int h, bool takeOthers, int* submitted) {
  const char* filename = ctx->ODBCGetString(h, faxqueue::kFilename);
  char vpath[kPathMax * 2];
  char path[kPathMax];
  if (snprintf(vpath, sizeof vpath, kFaxQueueDocumentPath, filename ? filename : "") >=
          static_cast<int>(sizeof vpath) ||
      !ResolveVirtualPath(path, sizeof path, vpath))
    return true;  // skipped without a log line

  const char* guid = ctx->ODBCGetString(h, faxqueue::kGuid);
  const std::string guidText = guid ? guid : "";
  // This pass holds the job from its claim until the host has taken the
  // request over (which holds it until the request has ended).
  struct Hold {
    std::string guid;
    explicit Hold(const std::string& g) : guid(g) { FaxQueueHoldTake(guid); }
    ~Hold() { FaxQueueHoldDrop(guid); }
  } hold(guidText);
  const int claimed = ClaimRow(ctx, guidText, takeOthers);
  if (claimed <= 0) return claimed == 0;
  const int formerStatus = ctx->ODBCGetInt(h, faxqueue::kStatus);

  auto* packet = static_cast<RequestPacket*>(ctx->HostAlloc(kRequestPacketSize));
  if (!packet) {
    Log("%s: error: no memory for the request packet", ctx->DialogName);
    UnclaimRow(ctx, formerStatus, guidText);
    return true;
  }
  memset(reinterpret_cast<char*>(packet) + 4, 0, kRequestPacketSize - 4);
  packet->Version = kRequestPacketVersion;
  FillPacket(ctx, h, packet);
  const char* clientip = ctx->ODBCGetString(h, faxqueue::kClientIp);
  // From here on the packet is the host's. A host that refuses the request
  // runs no try: the row goes back to wait for a later pass.
  const std::string origin = clientip ? clientip : "pagejobs.kvd";
  if (const KovaHostHoldsTable* host = HostHoldsPass()) host->NoteClaim(guidText.c_str(), formerStatus);
  if (!ctx->SubmitRequest(origin.c_str(), "txpage.kvd", packet)) {
    Log("%s: error: the host refused the job %s", ctx->DialogName, guid ? guid : "");
    UnclaimRow(ctx, formerStatus, guidText);
    return false;
  }
  ++*submitted;
  return true;
}

// Takes rows without a status or a try count as queued (logged per row), so
// that the due query of the next pass sees them.
void TakeUpStatelessRows(DialogContext* ctx) {
  const int h = ctx->ODBCQuery(ctx, FaxQueueStatelessSql().c_str());
  if (h == -1) return;
  while (ctx->ODBCFetch(h)) {
    const char* guid = ctx->ODBCGetString(h, faxqueue::kGuid);
    if (!guid) continue;
    const std::string fix = FaxQueueStatelessFixSql(guid);
    if (ctx->ODBCExec(ctx, fix.c_str()))
      Log("%s: job %s had no status or try count: taken as queued", ctx->DialogName, guid);
    else
      Log("%s: ODBC error: %s", ctx->DialogName, fix.c_str());
  }
  ctx->ODBCClose(h);
}

}  // namespace

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags) *flags = kFlagWord;
  return "KOVATEL Faxwarteschlange";
}

KOVA_EXPORT int StartRequest(DialogContext*) { return 0; }

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  // Another worker's holds are not taken as dead until this worker's writes
  // have gone through for a whole lease, since it started and since one
  // failed: their leases may have run out only because their worker could
  // not renew them either.
  FaxQueueWritePass(ctx);
  const bool takeOthers = FaxQueueMayTakeOthersHolds();
  if (ctx->HostFlags & kFirstRunFlag) FaxQueueExec(ctx, FaxQueueResetSql(takeOthers));
  KeepHolds(ctx);

  // A pass takes no more jobs than the host has room for (its lines and a
  // few waiting for one): the rest of a burst stays due for the next pass
  // and for the other workers. The query reads twice that many rows, as
  // some may be claimed by another worker meanwhile.
  const KovaHostHoldsTable* host = HostHoldsPass();
  const int room = host ? host->RequestRoom() : -1;
  std::string due = FaxQueueDueSql(takeOthers);
  if (room >= 0) due += " LIMIT " + std::to_string(room * 2);
  const int h = room == 0 ? -1 : ctx->ODBCQuery(ctx, due.c_str());
  if (h != -1) {
    // A claim that cannot be written ends the pass: the next rows would
    // fail the same way, each after the database's busy time-out. So does
    // a request the host refuses.
    int submitted = 0;
    while ((room < 0 || submitted < room) && ctx->ODBCFetch(h) && SubmitRow(ctx, h, takeOthers, &submitted)) {
    }
    ctx->ODBCClose(h);
    TakeUpStatelessRows(ctx);  // due from the next pass on
  }
  // Also after a failed query, so that a broken database is not asked again
  // and again without a break.
  ClockSleep(kPassPauseMs);
  return 0;
}
