#include "faxqueue.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "host_rows.h"
#include "log.h"
#include "profile.h"
#include "request_packet.h"
#include "sqlquote.h"

namespace {

std::string N(int64_t v) { return std::to_string(v); }

std::string Guid(const std::string& guid) { return "[guid]='" + SqlQuote(guid) + "'"; }

std::string Me() { return "'" + SqlQuote(FaxQueueWorkerId()) + "'"; }

// A row that no lease holds now: not in a working status, or its lease ran
// out (or was never written: a row of an earlier version or a dead worker).
std::string NotHeld(int64_t now) {
  return "([status]<" + N(kFaxQueueWorkingLow) + " OR [status]>" + N(kFaxQueueWorkingHigh) +
         " OR [lease_until] IS NULL OR [lease_until]<" + N(now) + ")";
}

std::string NotFinished() { return "[repeat_count]<" + N(REPEAT_FINISHED); }

std::string Due(int64_t now) {
  return NotFinished() + " AND ([nexttry] IS NULL OR [nexttry]<NOW()) AND " + NotHeld(now);
}

// A new lease for this worker from now.
std::string Lease(int64_t now) {
  return "[lease_until]=" + N(now + FaxQueueLeaseSeconds()) + ", [worker]=" + Me();
}

std::string AsRead(const FaxQueueRowState& r) {
  return std::string(r.statusNull ? "[status] IS NULL" : "[status]=" + N(r.status)) + " AND " +
         (r.countNull ? "[repeat_count] IS NULL" : "[repeat_count]=" + N(r.repeatCount));
}

std::string SetEnd(uint32_t repeatCount, JobwireStatus status, const std::string& nexttry) {
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(uint32_t(status)) +
         ", [changed]=NOW(), [nexttry]=" + nexttry + " WHERE ";
}

// The process's start time in clock ticks since boot (field 22 of
// /proc/self/stat), so that a process id used again makes a new worker.
unsigned long long ProcessStartTicks() {
  FILE* f = fopen("/proc/self/stat", "re");
  if (!f) return 0;
  char line[1024];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  // The name in parentheses may hold blanks: count fields after its end.
  const char* p = strrchr(line, ')');
  if (!p) return 0;
  for (int field = 2; field < 22 && p; ++field) p = strchr(p + 1, ' ');
  return p ? strtoull(p + 1, nullptr, 10) : 0;
}

}  // namespace

int32_t FaxQueueLeaseSeconds() {
  const int v = ProfileGetInt(kFaxQueueLeaseSection, kFaxQueueLeaseKey);
  return v > 0 ? v : kFaxQueueLeaseDefault;
}

int32_t FaxQueueRenewSeconds() {
  const int32_t quarter = FaxQueueLeaseSeconds() / 4;
  return quarter > 0 ? quarter : 1;
}

int64_t FaxQueueNow() { return ClockNowSeconds(); }

const char* FaxQueueWorkerId() {
  static const std::string id = [] {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    return std::string(host) + ":" + std::to_string(getpid()) + ":" + std::to_string(ProcessStartTicks());
  }();
  return id.c_str();
}

bool FaxQueueInTry(int32_t status) { return status == JOBWIRE_TRANSMITTING || status == JOBWIRE_PROCEEDING; }

std::string FaxQueueResetSql() {
  const int64_t now = FaxQueueNow();
  return "UPDATE pagejobs SET [status]=0 WHERE [status]>=" + N(kFaxQueueWorkingLow) + " AND [status]<=" +
         N(kFaxQueueWorkingHigh) + " AND ([lease_until] IS NULL OR [lease_until]<" + N(now) + ")";
}

std::string FaxQueueDueSql() { return "SELECT * FROM pagejobs WHERE " + Due(FaxQueueNow()); }

std::string FaxQueueClaimSql(const std::string& guid) {
  const int64_t now = FaxQueueNow();
  return "UPDATE pagejobs SET [status]=" + N(JOBWIRE_PREPARING) + ", [changed]=NOW(), " + Lease(now) +
         " WHERE " + Guid(guid) + " AND " + Due(now);
}

std::string FaxQueueUnclaimSql(int32_t status, const std::string& guid) {
  return "UPDATE pagejobs SET [status]=" + N(status) + " WHERE " + Guid(guid) + " AND [status]=" +
         N(JOBWIRE_PREPARING) + " AND [worker]=" + Me();
}

std::string FaxQueueRenewSql() {
  const int64_t until = FaxQueueNow() + FaxQueueLeaseSeconds();
  return "UPDATE pagejobs SET [lease_until]=" + N(until) + " WHERE [worker]=" + Me() + " AND [status]>=" +
         N(kFaxQueueWorkingLow) + " AND [status]<=" + N(kFaxQueueWorkingHigh) + " AND [lease_until]<=" +
         N(until - FaxQueueRenewSeconds());
}

std::string FaxQueueStatelessSql() {
  return "SELECT [guid] FROM pagejobs WHERE ([status] IS NULL OR [repeat_count] IS NULL) AND "
         "([repeat_count] IS NULL OR " + NotFinished() + ")";
}

std::string FaxQueueStatelessFixSql(const std::string& guid) {
  return "UPDATE pagejobs SET [status]=COALESCE([status],0), [repeat_count]=COALESCE([repeat_count],0) WHERE " +
         Guid(guid) + " AND ([status] IS NULL OR [repeat_count] IS NULL)";
}

std::string FaxQueueInsertSql(const RequestPacket* p, const char* filename, uint32_t pages, const char* userid,
                              const char* account, const char* clientAddress) {
  // A packet field, bounded by its width; a text.
  auto f = [](const auto& field) { return "'" + SqlQuote(std::string(field, strnlen(field, sizeof field))) + "'"; };
  auto t = [](const char* text) { return "'" + SqlQuote(text ? text : "") + "'"; };
  return "INSERT INTO pagejobs ([guid],[status],[options],[size],[numpages],[filename],[source],[clip],"
         "[sourcename],[target],[targetname],[auth_type],[userid],[account],[email],[clientip],[clientid],"
         "[useragent],[tsid],[created],[repeat_count],[repeat_max],[repeat_timeout]) VALUES(" +
         f(p->Guid) + ",0," + N(p->Options) + "," + N(p->ContentSize) + "," + N(pages) + "," + t(filename) + "," +
         f(p->SourceId) + "," + f(p->Clip) + "," + f(p->SourceName) + "," + f(p->TargetId) + "," +
         f(p->TargetName) + ",'" + N(p->AuthType) + "'," + t(userid) + "," + t(account) + "," + f(p->Email) +
         "," + t(clientAddress) + "," + f(p->ClientId) + "," + f(p->Client) + "," + f(p->Tsid) + ",NOW(),0," +
         N(int32_t(p->RepeatMax)) + "," + N(int32_t(p->RepeatAfter)) + ")";
}

std::string FaxQueueSelectSql(const std::string& guid) { return "SELECT * FROM pagejobs WHERE " + Guid(guid); }

std::string FaxQueueTakeSql(const std::string& guid, const FaxQueueRowState& read, uint32_t repeatCount) {
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(JOBWIRE_PROCEEDING) +
         ", [changed]=NOW(), " + Lease(FaxQueueNow()) + " WHERE " + Guid(guid) + " AND " + AsRead(read) +
         " AND ([status]<>" + N(JOBWIRE_PREPARING) + " OR [worker]=" + Me() + ")";
}

std::string FaxQueueTransmitSql(const std::string& guid, uint32_t repeatCount) {
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(JOBWIRE_TRANSMITTING) +
         ", [changed]=NOW(), " + Lease(FaxQueueNow()) + " WHERE " + Guid(guid) + " AND [status]=" +
         N(JOBWIRE_PROCEEDING) + " AND [worker]=" + Me();
}

std::string FaxQueueEndSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status,
                           const std::string& nexttry, bool unlessCancelled) {
  return SetEnd(repeatCount, status, nexttry) + Guid(guid) + " AND [status]=" + N(JOBWIRE_TRANSMITTING) +
         " AND [worker]=" + Me() + (unlessCancelled ? " AND [cancelled] IS NULL" : "");
}

std::string FaxQueueAbortSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status) {
  return SetEnd(repeatCount | REPEAT_FINISHED, status, "NULL") + Guid(guid) + " AND [status]=" +
         N(JOBWIRE_PROCEEDING) + " AND [worker]=" + Me();
}

std::string FaxQueueFinishSql(const std::string& guid, const FaxQueueRowState& read, JobwireStatus status) {
  return SetEnd(read.repeatCount | REPEAT_FINISHED, status, "NULL") + Guid(guid) + " AND " + AsRead(read) +
         " AND [status]<>" + N(JOBWIRE_TRANSMITTING);
}

std::string FaxQueueReleaseSql(const std::string& guid, JobwireStatus status) {
  return "UPDATE pagejobs SET [worker]=NULL WHERE " + Guid(guid) + " AND [status]=" + N(uint32_t(status)) +
         " AND [worker]=" + Me();
}

std::string FaxQueueCancelMarkSql(const std::string& guid) {
  return "UPDATE pagejobs SET [cancelled]=1 WHERE " + Guid(guid) + " AND [status]=" + N(JOBWIRE_TRANSMITTING) +
         " AND " + NotFinished();
}

std::string FaxQueuePutOffSql(const std::string& guid, JobwireStatus status, const char* when) {
  return "UPDATE pagejobs SET [status]=" + N(uint32_t(status)) + ", [changed]=NOW(), [nexttry]='" +
         SqlQuote(when) + "' WHERE " + Guid(guid) + " AND " + NotFinished() + " AND [status]<>" +
         N(JOBWIRE_TRANSMITTING) + " AND [status]<>" + N(JOBWIRE_PROCEEDING) + " AND ([status]<>" +
         N(JOBWIRE_PREPARING) + " OR [worker]=" + Me() + ")";
}

void FaxQueueReadRow(DialogContext* ctx, int h, FaxQueueRowState* row) {
  *row = FaxQueueRowState{};
  row->repeatCount = uint32_t(ctx->ODBCGetInt(h, faxqueue::kRepeatCount));
  row->status = ctx->ODBCGetInt(h, faxqueue::kStatus);
  row->countNull = ctx->ODBCGetString(h, faxqueue::kRepeatCount) == nullptr;
  row->statusNull = ctx->ODBCGetString(h, faxqueue::kStatus) == nullptr;
  row->cancelled = ctx->ODBCGetString(h, faxqueue::kCancelled) != nullptr;
  const char* worker = ctx->ODBCGetString(h, faxqueue::kWorker);
  row->heldByUs = worker && strcmp(worker, FaxQueueWorkerId()) == 0;
}

long FaxQueueExec(DialogContext* ctx, const std::string& sql) {
  long rows = HostODBCExecRows(ctx, sql.c_str());
  if (rows == kHostRowsUnknown) rows = ctx->ODBCExec(ctx, sql.c_str()) ? 1 : -1;
  if (rows < 0) Log("%s: ODBC error: %s", ctx->DialogName, sql.c_str());
  return rows;
}
