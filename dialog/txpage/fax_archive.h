// Sent-fax archive and report mails of txpage: the documents of a sent fax
// under "/fax.out/" (PDF, TIFF, PNG and the transmission report), its row in
// the table txpage, the job notification and the success mail; for a fax not
// sent, the failure mail and, after the last try, the row with its status.
// Also the mapping of the host's CallReason to a JobwireStatus.
//
// Every operation works on the packet DialogContext.Request points at: the
// document is its ContentData and ContentSize.
#pragma once
#include <cstdint>
#include <string>

#include "db_records.h"
#include "host_interface.h"
#include "jobwire_util.h"

// Report bits: one per file that belongs to an archived fax.
enum : int {
  FAXARCH_PDF = 0x2,     // ".pdf"
  FAXARCH_TIF = 0x4,     // ".tif"
  FAXARCH_PNG = 0x8,     // ".png"
  FAXARCH_REPORT = 0x10, // ".report.pdf"
};

// The JobwireStatus of a failed transmission from its CallReason.
JobwireStatus FaxResultToStatus(uint32_t callReason);

// Archives a sent fax: converts the document into "/fax.out/<base>.pdf",
// ".tif" and ".png" (raw when none of them can be made), draws the
// transmission report, writes the txpage row, notifies and sends the success
// mail (type -3) by the request's options and the boolNo*Mail settings.
// baseName NULL: "fax_<local date and time>_(<target>)".
void FaxArchiveSent(DialogContext* ctx, const AccountRecord* account, const char* baseName);
// Archives a fax that was not sent: documents and a row carrying its status,
// the job notification; no report, no mail.
void FaxArchiveWithStatus(DialogContext* ctx, const AccountRecord* account, JobwireStatus status,
                          const char* baseName);
// After a failed try: the archive with the status when the try was the last
// (option 0x10), and the failure mail (type -4) by the options, with the
// document converted into a private temporary folder that is removed after
// the mail.
void FaxReportFailure(DialogContext* ctx, const AccountRecord* account, JobwireStatus status,
                      const char* baseName);

// The default document base name of a fax to target at local time t.
void FaxArchiveBaseName(char* out, int size, int32_t t, const char* target);

// Runs a write (INSERT, UPDATE) and tells how many rows it changed: 0 or
// more, -1 when it failed (logged when logFailure). A host without row
// counts counts a statement that ran as one row.
long FaxExecCounted(DialogContext* ctx, const std::string& sql, bool logFailure = true);
// FaxExecCounted for a write that must not be lost (the end of a try, an
// archive row): tried again after a failure (a busy or briefly read-only
// database) for as long as the fax queue's lease, with real-time pauses
// between the tries; only the last failure is logged.
long FaxExecRetried(DialogContext* ctx, const std::string& sql);
// FaxExecCounted for a write that must be written whatever it takes (the
// end of a try on the line): tried again, a second apart, until it goes
// through; the first failure and the write that went through at last are
// logged. The rows it changed.
long FaxExecUntilDone(DialogContext* ctx, const std::string& sql);
