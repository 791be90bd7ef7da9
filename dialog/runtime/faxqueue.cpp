#include "faxqueue.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "host_holds.h"
#include "host_rows.h"
#include "log.h"
#include "profile.h"
#include "request_packet.h"
#include "sqlquote.h"
#include "timetext.h"

namespace {

std::string N(int64_t v) { return std::to_string(v); }

std::string Guid(const std::string& guid) { return "[guid]='" + SqlQuote(guid) + "'"; }

std::string Me() { return "'" + SqlQuote(FaxQueueWorkerId()) + "'"; }

std::string Working() {
  return "([status]>=" + N(kFaxQueueWorkingLow) + " AND [status]<=" + N(kFaxQueueWorkingHigh) + ")";
}

// A local date-time text as NOW() writes it ('yyyy-mm-dd hh:mm:ss').
std::string LocalText(int64_t t) {
  char text[32];
  return TimeFormat(int32_t(t), text, sizeof text, "%Y-%m-%d %H:%M:%S");
}

// A hold whose lease has been over for longer than the clock tolerance. A
// row of an earlier version has no lease: it is held for one lease from its
// last change (its local [changed] text).
std::string Lapsed(int64_t now) {
  const int64_t over = now - FaxQueueToleranceSeconds();
  return "(([lease_until] IS NULL AND ([changed] IS NULL OR [changed]<'" +
         LocalText(over - FaxQueueLeaseSeconds()) + "')) OR [lease_until]<" + N(over) + ")";
}

// A hold that no live holder keeps from this worker: lapsed and held by no
// worker (or, when takeOthers, by another one).
std::string NoLiveHolder(int64_t now, bool takeOthers) {
  return Lapsed(now) + " AND ([worker] IS NULL" + (takeOthers ? " OR [worker]<>" + Me() : std::string()) + ")";
}

// A row that no live hold keeps from this worker: not in a working status,
// or a hold that no live holder keeps.
std::string NotHeld(int64_t now, bool takeOthers) {
  return "([status]<" + N(kFaxQueueWorkingLow) + " OR [status]>" + N(kFaxQueueWorkingHigh) + " OR (" +
         NoLiveHolder(now, takeOthers) + "))";
}

std::string NotFinished() { return "[repeat_count]<" + N(REPEAT_FINISHED); }

// The next try is counted on the lease's clock; a row without [nexttry_at]
// (an earlier version's) by its local text.
std::string NextTryDue(int64_t now) {
  return "(([nexttry_at] IS NULL AND ([nexttry] IS NULL OR [nexttry]<NOW())) OR [nexttry_at]<=" + N(now) + ")";
}

std::string Due(int64_t now, bool takeOthers) {
  return NotFinished() + " AND " + NextTryDue(now) + " AND " + NotHeld(now, takeOthers);
}

// The next try in both columns: 0 none.
std::string NextTry(int64_t when) {
  if (when == 0) return "[nexttry]=NULL, [nexttry_at]=NULL";
  char text[32];
  DateTimeText(int32_t(when), text, sizeof text);
  return "[nexttry]='" + SqlQuote(text) + "', [nexttry_at]=" + N(when);
}

// What letting go of a hold writes: a claim or a try before the line is
// due again; a try on the line keeps its status and lease and comes back
// when the lease is over.
std::string LetGo() {
  const std::string onLine = "[status]=" + N(JOBWIRE_TRANSMITTING);
  return "UPDATE pagejobs SET [status]=CASE WHEN " + onLine + " THEN [status] ELSE 0 END, [lease_until]=CASE WHEN " +
         onLine + " THEN [lease_until] ELSE NULL END, [worker]=NULL WHERE ";
}

std::string GuidList(const std::vector<std::string>& jobs) {
  std::string list;
  for (const std::string& g : jobs) list += (list.empty() ? "'" : ",'") + SqlQuote(g) + "'";
  return "(" + list + ")";
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When a queue write last failed, for a host that keeps no record of it.
std::mutex g_holdLock;
int64_t g_lastWriteFailureMs = -1;
// When this copy's queue worker first looked at the queue (its start), on
// the lease's clock; -1 not yet. When it last wrote its pass (steady
// clock); -1 not yet.
int64_t g_workerStart = -1;
int64_t g_lastPassMs = -1;

// The config row that every pass of a queue worker writes.
constexpr const char* kPassLabel = "queueLastPass";

// A new lease for this worker from now.
std::string Lease(int64_t now) {
  return "[lease_until]=" + N(now + FaxQueueLeaseSeconds()) + ", [worker]=" + Me();
}

std::string AsRead(const FaxQueueRowState& r) {
  return std::string(r.statusNull ? "[status] IS NULL" : "[status]=" + N(r.status)) + " AND " +
         (r.countNull ? "[repeat_count] IS NULL" : "[repeat_count]=" + N(r.repeatCount));
}

std::string SetEnd(uint32_t repeatCount, JobwireStatus status, int64_t nextTry) {
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(uint32_t(status)) +
         ", [changed]=NOW(), " + NextTry(nextTry) + " WHERE ";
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

int32_t FaxQueueToleranceSeconds() {
  char text[32];
  ProfileGetString(kFaxQueueLeaseSection, kFaxQueueToleranceKey, text, sizeof text);
  if (!text[0]) return kFaxQueueToleranceDefault;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  return end != text && v >= 0 && v <= 86400 ? int32_t(v) : kFaxQueueToleranceDefault;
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

void FaxQueueHoldTake(const std::string& guid) {
  if (const KovaHostHoldsTable* host = HostHolds(); host && !guid.empty()) host->Take(guid.c_str());
}

void FaxQueueHoldDrop(const std::string& guid) {
  if (const KovaHostHoldsTable* host = HostHolds(); host && !guid.empty()) host->Drop(guid.c_str());
}

std::vector<std::string> FaxQueueHeldJobs(bool* complete) {
  std::vector<std::string> jobs;
  const KovaHostHoldsTable* host = HostHolds();
  if (complete) *complete = host != nullptr;
  if (host) {
    std::string text(host->List(nullptr, 0) + 1, '\0');
    // The list may grow between the two calls: asked again until it fits.
    for (size_t need; (need = host->List(text.data(), text.size())) >= text.size();) text.assign(need + 64, '\0');
    text.resize(strlen(text.c_str()));
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      jobs.push_back(text.substr(at, end - at));
  }
  return jobs;
}

void FaxQueueNoteWrite(bool ok) {
  if (const KovaHostHoldsTable* host = HostHolds()) return host->NoteWrite(ok ? 1 : 0);
  if (ok) return;
  std::lock_guard<std::mutex> guard(g_holdLock);
  g_lastWriteFailureMs = SteadyMs();
}

bool FaxQueueMayTakeOthersHolds() {
  const int64_t now = FaxQueueNow();
  int64_t since;
  {
    // A clock set back (a test's virtual one) starts the count again.
    std::lock_guard<std::mutex> guard(g_holdLock);
    if (g_workerStart < 0 || now < g_workerStart) g_workerStart = now;
    if (now - g_workerStart < FaxQueueLeaseSeconds()) return false;
  }
  if (const KovaHostHoldsTable* host = HostHolds()) {
    since = host->SinceWriteFailureMs();
  } else {
    std::lock_guard<std::mutex> guard(g_holdLock);
    since = g_lastWriteFailureMs < 0 ? -1 : SteadyMs() - g_lastWriteFailureMs;
  }
  return since < 0 || since >= int64_t(FaxQueueLeaseSeconds()) * 1000;
}

std::string FaxQueueResetSql(bool takeOthers) {
  return "UPDATE pagejobs SET [status]=0, [lease_until]=NULL, [worker]=NULL WHERE " + Working() + " AND " +
         NoLiveHolder(FaxQueueNow(), takeOthers);
}

void FaxQueueWritePass(DialogContext* ctx) {
  // A worker that has not passed for half a lease (stopped, or stalled)
  // cannot know whether the database took writes meanwhile: as after a
  // write that failed. An outage that lets a lease lapse lasts longer.
  bool gap;
  {
    std::lock_guard<std::mutex> guard(g_holdLock);
    const int64_t now = SteadyMs();
    gap = g_lastPassMs >= 0 && now - g_lastPassMs > int64_t(FaxQueueLeaseSeconds()) * 500;
    g_lastPassMs = now;
  }
  if (gap) FaxQueueNoteWrite(false);
  const std::string value = "'" + N(FaxQueueNow()) + " " + SqlQuote(FaxQueueWorkerId()) + "'";
  const std::string label = std::string("'") + kPassLabel + "'";
  if (FaxQueueExec(ctx, "UPDATE config SET [value]=" + value + " WHERE [label]=" + label) == 0)
    FaxQueueExec(ctx, "INSERT INTO config ([desc], [label], [value]) VALUES ('the queue worker that passed last: "
                      "seconds since the epoch and worker', " + label + ", " + value + ")");
}

std::string FaxQueueDueSql(bool takeOthers) {
  return "SELECT * FROM pagejobs WHERE " + Due(FaxQueueNow(), takeOthers);
}

std::string FaxQueueClaimSql(const std::string& guid, bool takeOthers) {
  const int64_t now = FaxQueueNow();
  return "UPDATE pagejobs SET [status]=" + N(JOBWIRE_PREPARING) + ", [changed]=NOW(), " + Lease(now) +
         " WHERE " + Guid(guid) + " AND " + Due(now, takeOthers);
}

std::string FaxQueueUnclaimSql(int32_t formerStatus, const std::string& guid) {
  const bool working = formerStatus >= kFaxQueueWorkingLow && formerStatus <= kFaxQueueWorkingHigh;
  return "UPDATE pagejobs SET [status]=" + N(working ? 0 : formerStatus) + ", [lease_until]=NULL, [worker]=NULL "
         "WHERE " + Guid(guid) + " AND [status]=" + N(JOBWIRE_PREPARING) + " AND [worker]=" + Me();
}

std::string FaxQueueRenewSql(const std::vector<std::string>& jobs) {
  if (jobs.empty()) return "";
  return "UPDATE pagejobs SET [lease_until]=" + N(FaxQueueNow() + FaxQueueLeaseSeconds()) + " WHERE [worker]=" +
         Me() + " AND " + Working() + " AND [guid] IN " + GuidList(jobs);
}

std::string FaxQueueRenewAllSql() {
  const int64_t until = FaxQueueNow() + FaxQueueLeaseSeconds();
  return "UPDATE pagejobs SET [lease_until]=" + N(until) + " WHERE [worker]=" + Me() + " AND " + Working() +
         " AND [lease_until]<=" + N(until - FaxQueueRenewSeconds());
}

std::string FaxQueueLetGoSql(const std::vector<std::string>& held) {
  return LetGo() + "[worker]=" + Me() + " AND " + Working() +
         (held.empty() ? std::string() : " AND [guid] NOT IN " + GuidList(held));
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
  const int64_t now = FaxQueueNow();
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(JOBWIRE_PROCEEDING) +
         ", [changed]=NOW(), " + Lease(now) + " WHERE " + Guid(guid) + " AND " + AsRead(read) + " AND " +
         NextTryDue(now) + " AND ([status]<>" + N(JOBWIRE_PREPARING) + " OR [worker]=" + Me() + ")";
}

std::string FaxQueueTransmitSql(const std::string& guid, uint32_t repeatCount) {
  return "UPDATE pagejobs SET [repeat_count]=" + N(repeatCount) + ", [status]=" + N(JOBWIRE_TRANSMITTING) +
         ", [changed]=NOW(), " + Lease(FaxQueueNow()) + " WHERE " + Guid(guid) + " AND [status]=" +
         N(JOBWIRE_PROCEEDING) + " AND [worker]=" + Me();
}

std::string FaxQueueEndSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status, int64_t nextTry,
                           bool unlessCancelled) {
  return SetEnd(repeatCount, status, nextTry) + Guid(guid) + " AND [status]=" + N(JOBWIRE_TRANSMITTING) +
         " AND [worker]=" + Me() + (unlessCancelled ? " AND [cancelled] IS NULL" : "");
}

std::string FaxQueueAbortSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status) {
  return FaxQueueEndBeforeLineSql(guid, repeatCount | REPEAT_FINISHED, status, 0);
}

std::string FaxQueueEndBeforeLineSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status,
                                     int64_t nextTry) {
  return SetEnd(repeatCount, status, nextTry) + Guid(guid) + " AND [status]=" + N(JOBWIRE_PROCEEDING) +
         " AND [worker]=" + Me();
}

std::string FaxQueueFinishSql(const std::string& guid, const FaxQueueRowState& read, JobwireStatus status) {
  return SetEnd(read.repeatCount | REPEAT_FINISHED, status, 0) + Guid(guid) + " AND " + AsRead(read) +
         " AND [status]<>" + N(JOBWIRE_TRANSMITTING);
}

std::string FaxQueueReleaseSql(const std::string& guid, JobwireStatus status) {
  return LetGo() + Guid(guid) + " AND [status]=" + N(uint32_t(status)) +
         " AND [worker]=" + Me();
}

std::string FaxQueueCancelMarkSql(const std::string& guid) {
  return "UPDATE pagejobs SET [cancelled]=1 WHERE " + Guid(guid) + " AND [status]=" + N(JOBWIRE_TRANSMITTING) +
         " AND " + NotFinished();
}

std::string FaxQueuePutOffSql(const std::string& guid, JobwireStatus status, int64_t when) {
  return "UPDATE pagejobs SET [status]=" + N(uint32_t(status)) + ", [changed]=NOW(), " + NextTry(when) + " WHERE " + Guid(guid) + " AND " + NotFinished() + " AND [status]<>" +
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
  if (const char* next = ctx->ODBCGetString(h, faxqueue::kNextTryAt)) row->nextTryAt = strtoll(next, nullptr, 10);
}

long FaxQueueExec(DialogContext* ctx, const std::string& sql) {
  long rows = HostODBCExecRows(ctx, sql.c_str());
  if (rows == kHostRowsUnknown) rows = ctx->ODBCExec(ctx, sql.c_str()) ? 1 : -1;
  if (rows < 0) Log("%s: ODBC error: %s", ctx->DialogName, sql.c_str());
  FaxQueueNoteWrite(rows >= 0);
  return rows;
}
