// The fax queue table pagejobs: one row per queued fax job. txpage inserts
// and updates the rows; the queue worker pagejobs resets rows left in a
// working status and hands every due row back to txpage as a new request.
//
// Header only, so that pagejobs (which links the base library alone) and
// txpage share one set of names and statements.
#pragma once
#include <cstdint>
#include <cstdio>

#include "clock.h"
#include "jobwire_util.h"
#include "profile.h"
#include "timetext.h"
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
}  // namespace faxqueue

// Virtual path of a job's document that every try sends ("%s": [filename]).
constexpr const char* kFaxQueueDocumentPath = "/fax.out/%s.tif";

// Statuses 100 to 199 mark a row being worked on: pagejobs leaves it alone
// while the claim or try holds it.
constexpr int32_t kFaxQueueWorkingLow = 100;
constexpr int32_t kFaxQueueWorkingHigh = 199;

// A claim (106) and a try (105, 103) hold their row only for a lease, counted
// from the row's [changed], which every claim and status write sets to NOW():
// a row in a working status whose [changed] is older than the lease (or
// unset) belongs to a worker that died or whose status could not be written,
// and is due again. The lease must be longer than any try can take: a try
// still on the line when its lease ends may be sent a second time. Profile
// section and key, in seconds.
constexpr const char* kFaxQueueLeaseSection = "pagejobs";
constexpr const char* kFaxQueueLeaseKey = "lease";
constexpr int32_t kFaxQueueLeaseDefault = 3600;

// The lease in seconds: the profile's value, else the default.
inline int32_t FaxQueueLeaseSeconds() {
  const int v = ProfileGetInt(kFaxQueueLeaseSection, kFaxQueueLeaseKey);
  return v > 0 ? v : kFaxQueueLeaseDefault;
}

// The end of the leases still held now: the local time of now (on the
// calling dialog's clock, like NOW()) less the lease, as 'yyyy-mm-dd
// hh:mm:ss'. A row whose [changed] lies before it has lost its lease.
inline void FaxQueueLeaseEnd(char* out, size_t size) {
  const ClockLocal l = ClockLocalTime(int64_t(TimeNow()) - FaxQueueLeaseSeconds());
  snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

// On the queue worker's first run: rows left in a working status whose lease
// has run out become due ("%s": the lease's end, as below). Rows that a live
// worker holds stay as they are, so every worker may start this way.
constexpr const char* kFaxQueueResetSql =
    "UPDATE pagejobs SET [status]=0 WHERE [status]>=100 AND [status]<200 AND ([changed] IS NULL OR "
    "[changed]<'%s')";

// The due rows ("%u": REPEAT_FINISHED in decimal, "%s": the lease's end as
// local 'yyyy-mm-dd hh:mm:ss', the form NOW() gives): not finished, next try
// unset or past, and not being worked on under a lease.
constexpr const char* kFaxQueueDueSql =
    "SELECT * FROM pagejobs WHERE [repeat_count]<%u AND ([nexttry] IS NULL OR "
    "[nexttry]<NOW()) AND ([status]<100 OR [status]>=200 OR [changed] IS NULL OR [changed]<'%s')";

// Claims a due row before it is submitted ("%s": the quoted GUID, "%u":
// REPEAT_FINISHED in decimal, "%s": the lease's end): the row goes to 106
// "Preparing", a working status that the due query skips for the time of
// the lease, so a row is submitted once even when txpage starts late. The
// claim repeats the due conditions, so it takes no row that another worker
// claimed, that a try finished or put off, or that a client cancelled since
// the due query read it; the claim holds only when it changed the row.
constexpr const char* kFaxQueueClaimSql =
    "UPDATE pagejobs SET [status]=106, [changed]=NOW() WHERE [guid]='%s' AND "
    "[repeat_count]<%u AND ([nexttry] IS NULL OR [nexttry]<NOW()) AND "
    "([status]<100 OR [status]>=200 OR [changed] IS NULL OR [changed]<'%s')";

// Gives a claimed row back when its submit was refused or its request never
// started ("%d": the status the row had before the claim, "%s": the quoted
// GUID); only while the row is still at 106, so a cancel that came meanwhile
// stays.
constexpr const char* kFaxQueueUnclaimSql =
    "UPDATE pagejobs SET [status]=%d WHERE [guid]='%s' AND [status]=106";
static_assert(JOBWIRE_PREPARING == 106);

// A row without a status or a try count (NULL: written by another program
// or by hand) would never be due, since NULL passes no comparison: each pass
// finds such rows ("%u": REPEAT_FINISHED in decimal, so that rows finished
// are left alone) and takes them as queued with no try made ("%s": the
// quoted GUID).
constexpr const char* kFaxQueueStatelessSql =
    "SELECT [guid] FROM pagejobs WHERE ([status] IS NULL OR [repeat_count] IS NULL) AND "
    "([repeat_count] IS NULL OR [repeat_count]<%u)";
constexpr const char* kFaxQueueStatelessFixSql =
    "UPDATE pagejobs SET [status]=COALESCE([status],0), [repeat_count]=COALESCE([repeat_count],0) "
    "WHERE [guid]='%s' AND ([status] IS NULL OR [repeat_count] IS NULL)";
