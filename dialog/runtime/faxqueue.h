// The fax queue: the table pagejobs, one row per queued fax job, and every
// statement that reads or writes it. txpage inserts the rows and runs the
// tries; the queue worker pagejobs claims every due row and hands it back to
// txpage as a new request. Both take their statements from here, so that
// the rules of the queue (what is due, what a lease holds, what a cancel may
// change) are written once.
//
// The lease. A claim (106) and a try (105, 103) hold their row only for a
// lease: the row carries the worker that holds it ([worker], one text per
// process) and the end of its lease ([lease_until], seconds since the
// epoch, so no time zone, summer time or writing process changes it). A
// hold belongs to the run that took it: the process renews the leases of
// the jobs its live runs hold (claimed, waiting for a line, in a try)
// several times per lease, also while it stops and lets its tries end, and
// its queue worker lets go of any other hold of the process at its next
// pass. So the lease itself is short: a row whose worker died comes back
// within the lease, also when nothing starts that worker again. A fax that
// was on the line when its worker died may have gone out; it is sent again.
//
// A hold that lapsed while the database refused writes is no dead
// worker's: its holder renews it about a second after writes come back. So
// a worker takes another worker's lapsed hold only once its own queue
// writes have gone through for a whole lease, counted from its start and
// from its last write that failed; every pass writes a row of its own (the
// config row "queueLastPass"), so that an outage shows as it happens, also
// to a worker with nothing to do. A worker started during or after an
// outage cannot know of it and waits the same way, as does one that made
// no pass for half a lease (stopped or stalled meanwhile). The workers share
// nothing but the database, and compare no time that another one wrote.
//
// One clock. The lease and the next try ([nexttry_at], also seconds since
// the epoch; [nexttry] keeps the local text for its readers) are counted on
// the clocks of the workers, which may differ by up to the clock tolerance:
// a row is taken as no longer held only once its lease has been over for
// that long.
//
// Library of its own: pagejobs links it with the base library alone.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host_interface.h"
#include "jobwire_util.h"
#include "request_packet.h"

constexpr const char* kFaxQueueTable = "pagejobs";

// Columns, as the statements write them in square brackets.
namespace faxqueue {
constexpr const char* kGuid = "guid";                    // key: the client's job GUID (39 chars)
constexpr const char* kStatus = "status";                // JobwireStatus of the job
constexpr const char* kOptions = "options";              // the request's option bits
constexpr const char* kSize = "size";                    // ContentSize
constexpr const char* kNumPages = "numpages";
constexpr const char* kFilename = "filename";            // base name under "/fax.out/"
constexpr const char* kSource = "source";                // SourceId
constexpr const char* kClip = "clip";
constexpr const char* kSourceName = "sourcename";
constexpr const char* kTarget = "target";                // TargetId
constexpr const char* kTargetName = "targetname";
constexpr const char* kAuthType = "auth_type";           // written as a quoted number
constexpr const char* kUserId = "userid";                // sender's user id (or SID text)
constexpr const char* kAccount = "account";              // "domain/name" for directory logins
constexpr const char* kEmail = "email";
constexpr const char* kClientIp = "clientip";            // client address text
constexpr const char* kClientId = "clientid";
constexpr const char* kUserAgent = "useragent";          // Client
constexpr const char* kTsid = "tsid";
constexpr const char* kCreated = "created";              // NOW() when queued
constexpr const char* kRepeatCount = "repeat_count";     // tries; REPEAT_FINISHED bit
constexpr const char* kRepeatMax = "repeat_max";
constexpr const char* kRepeatTimeout = "repeat_timeout"; // minutes between tries
constexpr const char* kChanged = "changed";              // NOW() at each status update
constexpr const char* kNextTry = "nexttry";              // NULL or 'dd.mm.yyyy hh:mm:ss'
constexpr const char* kNextTryAt = "nexttry_at";         // the same in epoch seconds (NULL: none)
constexpr const char* kLeaseUntil = "lease_until";       // epoch seconds: the holder's lease ends
constexpr const char* kWorker = "worker";                // the process that holds the row
constexpr const char* kCancelled = "cancelled";          // 1: cancelled while on the line
}  // namespace faxqueue

// Virtual path of a job's document that every try sends ("%s": [filename]).
constexpr const char* kFaxQueueDocumentPath = "/fax.out/%s.tif";

// Statuses 100 to 199 mark a row being worked on: held while its lease lasts.
constexpr int32_t kFaxQueueWorkingLow = 100;
constexpr int32_t kFaxQueueWorkingHigh = 199;

// The lease: profile section and key, in seconds, and its default.
constexpr const char* kFaxQueueLeaseSection = "pagejobs";
constexpr const char* kFaxQueueLeaseKey = "lease";
constexpr int32_t kFaxQueueLeaseDefault = 120;

// How far the workers' clocks may differ, in seconds: profile key
// "clock_tolerance" of the same section, and its default.
constexpr const char* kFaxQueueToleranceKey = "clock_tolerance";
constexpr int32_t kFaxQueueToleranceDefault = 60;

// The lease in seconds: the profile's value, else the default.
int32_t FaxQueueLeaseSeconds();
// The clock tolerance in seconds: the profile's value (0 allowed), else the
// default.
int32_t FaxQueueToleranceSeconds();
// Seconds between two renewals of the leases a worker holds: a quarter of
// the lease, at least one.
int32_t FaxQueueRenewSeconds();
// Now, in seconds since the epoch, on the calling dialog's clock: the clock
// every lease is counted on.
int64_t FaxQueueNow();
// This process as a queue worker: host name, process id and start time. The
// same text in every plug-in of the process; a new process gets a new one.
const char* FaxQueueWorkerId();

// Whether a status is a try's (105 before the line, 103 on it): a try owns
// such a row while its lease lasts.
bool FaxQueueInTry(int32_t status);

// A row as a run or a cancel read it: every write of theirs takes the row
// only when nobody changed it since.
struct FaxQueueRowState {
  int32_t status = 0;
  uint32_t repeatCount = 0;
  bool statusNull = false, countNull = false;
  bool cancelled = false;   // cancelled while on the line
  bool heldByUs = false;    // claimed or tried by this process
  int64_t nextTryAt = 0;    // [nexttry_at]: the next try is due then; 0 none
};

// The holds of this process's live runs. The host keeps the list when it
// offers one (host_holds.h); else there is no list (the worker renews every
// row that names it).
// A run of this process holds guid from now on (each take its drop).
void FaxQueueHoldTake(const std::string& guid);
void FaxQueueHoldDrop(const std::string& guid);
// The jobs held now. *complete: the list is the whole process's (the host
// keeps it), so a hold of the process that is not in it has no live run.
std::vector<std::string> FaxQueueHeldJobs(bool* complete);
// Notes whether a queue write went through.
void FaxQueueNoteWrite(bool ok);
// Whether this process's queue worker may take another worker's hold whose
// lease is over as the hold of a dead worker: not until its writes have
// gone through for a whole lease since its start (its first call here, on
// the lease's clock) and since one last failed. After a write outage, or a
// start during or after one, a live holder renews first.
bool FaxQueueMayTakeOthersHolds();
// Writes the pass of this worker into its config row (made when missing),
// noted like every queue write: a database that refuses writes shows at
// every pass, whatever else the pass writes. A pass that comes more than
// half a lease after the last one is noted as a write that failed.
void FaxQueueWritePass(DialogContext* ctx);

// pagejobs' statements.
// The first pass: rows in a working status whose lease is over (by the
// clock tolerance) become due, held by no worker; rows held by another
// worker only when takeOthers (FaxQueueMayTakeOthersHolds).
std::string FaxQueueResetSql(bool takeOthers);
// The due rows: not finished, next try unset or past, not held. A row held
// by another worker whose lease is over counts as not held only when
// takeOthers (FaxQueueMayTakeOthersHolds); a hold of this process never.
std::string FaxQueueDueSql(bool takeOthers);
// Claims a due row (106) for this worker under a new lease; repeats the due
// conditions, so it changes nothing that another worker claimed, that a try
// finished or put off, or that a client cancelled since the due query.
std::string FaxQueueClaimSql(const std::string& guid, bool takeOthers);
// Gives a row claimed by this worker back when its request never started:
// due, held by no worker, at formerStatus unless that was a working one
// (then 0, queued).
std::string FaxQueueUnclaimSql(int32_t formerStatus, const std::string& guid);
// Renews the leases of this worker's rows among jobs ("" when jobs is
// empty).
std::string FaxQueueRenewSql(const std::vector<std::string>& jobs);
// Renews the lease of every row this worker holds: for a host that keeps
// no list of its holds.
std::string FaxQueueRenewAllSql();
// Lets go of every hold of this worker whose job is not among held: a claim
// or a try before the line becomes due again, a try on the line (103) is
// held by no worker and comes back once its lease is over.
std::string FaxQueueLetGoSql(const std::vector<std::string>& held);
// Rows without a status or a try count (written by hand or another program)
// would never be due: found and taken as queued with no try made.
std::string FaxQueueStatelessSql();
std::string FaxQueueStatelessFixSql(const std::string& guid);

// txpage's statements.
// A new job from a client's request: status 0 (queued) whatever the client
// sent, no try made; its document under filename, of pages pages; the
// sender's user id and account, the client's address text.
std::string FaxQueueInsertSql(const RequestPacket* p, const char* filename, uint32_t pages, const char* userid,
                              const char* account, const char* clientAddress);
// The row of a job.
std::string FaxQueueSelectSql(const std::string& guid);
// Starts a try (105, with repeatCount) on the row as read: refused when the
// row changed since, when its next try is not due yet, or when another
// worker claimed it.
std::string FaxQueueTakeSql(const std::string& guid, const FaxQueueRowState& read, uint32_t repeatCount);
// The try goes on the line (103): only while the row still shows this
// worker's 105 (a cancel since then stops the try).
std::string FaxQueueTransmitSql(const std::string& guid, uint32_t repeatCount);
// The end of a try on the line: only while the row still shows this
// worker's 103. unlessCancelled: not when a cancel came during the try (for
// an end that would try again). nextTry: when the next try is due, in
// seconds since the epoch (written also as local text), 0 for none.
std::string FaxQueueEndSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status, int64_t nextTry,
                           bool unlessCancelled);
// Finishes a try before the line (from this worker's 105) with status.
std::string FaxQueueAbortSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status);
// Ends a try before the line (from this worker's 105) with status and the
// count as given, due again at nextTry (as FaxQueueEndSql, 0 for none).
std::string FaxQueueEndBeforeLineSql(const std::string& guid, uint32_t repeatCount, JobwireStatus status,
                                     int64_t nextTry);
// Finishes the row as read with status (a refusal no try can mend, a cancel
// of a job not on the line); never a row on the line.
std::string FaxQueueFinishSql(const std::string& guid, const FaxQueueRowState& read, JobwireStatus status);
// Lets go of this worker's hold on a job at status that its run left: a
// claim (106) the run did not take or a try before the line (105) becomes
// due again; a try on the line (103) whose end could not be written is
// held by no worker and comes back once its lease is over.
std::string FaxQueueReleaseSql(const std::string& guid, JobwireStatus status);
// Marks a job on the line as cancelled: its try ends as it ends, and a try
// that fails is not tried again.
std::string FaxQueueCancelMarkSql(const std::string& guid);
// Puts a job that is neither finished, nor in a try, nor claimed by another
// worker off to when (seconds since the epoch), at status.
std::string FaxQueuePutOffSql(const std::string& guid, JobwireStatus status, int64_t when);

// The state of the current row of a query of the table.
void FaxQueueReadRow(DialogContext* ctx, int handle, FaxQueueRowState* row);
// Runs a queue write: the rows it changed (0 or more), -1 when it failed
// (logged). A host without row counts counts a statement that ran as one.
// Noted for FaxQueueMayTakeOthersHolds.
long FaxQueueExec(DialogContext* ctx, const std::string& sql);
