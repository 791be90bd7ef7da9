// Fax queue jobs of txpage: a request with option 0x20 (version 32 on) is
// queued as a row of the table pagejobs, queried by its GUID (a JSON reply),
// cancelled (0x200), and run when the queue worker has the host submit the
// row again (0x100). Each run is one try of the fax with a headline on every
// page; failed tries are retried by their class up to RepeatMax times.
//
// Ownership: a client queries, cancels and runs only the jobs whose row
// carries its own user id.
#pragma once
#include <string>

#include "db_records.h"
#include "host_interface.h"
#include "jobwire_util.h"
#include "request_packet.h"

// The claim (106) of the queue worker that a host-submitted run came with.
// The run owns it until it writes the row itself (takes it for a try, puts
// it off): then guid is emptied, and a claim of the job that comes later is
// a later run's, which this run's release leaves alone.
struct FaxJobClaim {
  std::string guid;  // the job; "" no claim of this run
};

// The queue road: 0x100 runs the job, 0x200 cancels it and then answers
// with its state, an existing GUID is answered with the job information
// (211), anything else becomes a new job (210). Other results are errors.
// claim: the run's claim (a run of 0x100), or nullptr.
JobwireStatus FaxJobRequest(DialogContext* ctx, RequestPacket* packet, const AccountRecord* account,
                            FaxJobClaim* claim);
// One try of the job (0x100) or its cancellation (0x200). A try starts only
// when the job is due (its next try not in the future).
JobwireStatus FaxJobRun(DialogContext* ctx, RequestPacket* packet, const AccountRecord* account,
                        FaxJobClaim* claim);
// Finishes the job of a host-submitted run whose login or number was refused
// for good: reported as its last try (archive row with the status, job
// notification, failure mail by the options), with the sender the row names,
// then finished with status. A job that ended meanwhile or is in a try is
// left alone (0). 1 finished, 0 not (logged when the update failed).
int FaxJobFinishRefused(DialogContext* ctx, RequestPacket* packet, JobwireStatus status);
// Puts the job of a host-submitted run whose login failed for a reason that
// may pass (a database or directory error) off to its next try, RepeatAfter
// minutes on, with status and without counting a try. 1 updated, 0 failed.
int FaxJobPutOff(DialogContext* ctx, RequestPacket* packet, JobwireStatus status);
// At the end of a host-submitted run: the run's own claim, when the run did
// not take it (the database failed, the job is not the sender's...), is let
// go, so the job is due again. The write waits for a database that fails
// for as long as the lease; what is still held then is let go by the queue
// worker's next pass.
void FaxJobRelease(DialogContext* ctx, const FaxJobClaim& claim);
// Whether a row with the packet's GUID exists: 1 yes, 0 no (or no GUID), -1
// the query failed.
int FaxJobExists(DialogContext* ctx, const RequestPacket* packet);
// The job information reply, byte for byte:
// {"RepeatCount": n, "RepeatMax": n, "DateChanged": n, "Status": n}
std::string FaxJobInfoJson(int32_t repeatCount, int32_t repeatMax, uint32_t dateChanged, uint32_t status);
