// txpage: the dialog plug-in that takes fax jobs from network clients. Each
// Start is one request: the user logs in, the target number is checked, and
// the fax goes to the user's fax-to-mail service, into the fax queue, or out
// at once through the host's SendFax (or a simulation for "test" targets).
// The outcome is the JobwireStatus in the packet's Status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "clock.h"
#include "convert.h"
#include "daily_cleanup.h"
#include "db_records.h"
#include "db_settings.h"
#include "fax_archive.h"
#include "fax_jobs.h"
#include "fax_to_mail.h"
#include "files.h"
#include "host_interface.h"
#include "jobwire_util.h"
#include "log.h"
#include "number_policy.h"
#include "osthread.h"
#include "request_move.h"
#include "request_packet.h"
#include "strhelpers.h"
#include "systhread.h"
#include "timetext.h"

namespace {

constexpr int32_t kFlagWord = 0x304612;
constexpr uint32_t kClosingPauseMs = 1000;
constexpr int kTargetSize = 128;

template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The fax library in this plug-in is a copy of its own, apart from the
// host's: fax-to-mail converts the client's document with it, so a PDF
// needs the converter bound here as well. It is looked for beside this
// plug-in, then beside the program.
void BindPdfConverter() {
  static std::once_flag once;
  std::call_once(once, [] {
    char dir[4096];
    if (ModuleDir(reinterpret_cast<ModuleHandle>(&BindPdfConverter), dir, sizeof dir)) {
      for (const char* file : {"tools/pdf2tiff.so", "pdf2tiff.so"}) {
        const std::string path = std::string(dir) + file;
        if (FileExists(path.c_str()) && FaxBindPdfConverterAt(path.c_str())) return;
      }
    }
    FaxBindPdfConverter();
  });
}

// A failed account look-up: the refusal when the account is not there, 500
// (and not lasting) when the query itself failed.
JobwireStatus LookupFailed(const char* name, int found, JobwireStatus refusal, bool* lasting) {
  if (found < 0) {
    Log("%s: error: the account look-up failed", name);
    *lasting = false;
    return JOBWIRE_SERVER_ERROR;
  }
  return refusal;
}

// Logs the user of the packet in. 0 when logged in (account filled), else
// the refusal status (logged). *lasting tells whether a later try would be
// refused the same way (an unknown user, a wrong password, a login the row
// can never give) or might log in (a database or directory that fails, a
// directory login that is switched off or not set up).
JobwireStatus Login(DialogContext* ctx, const RequestPacket* p, AccountRecord* account, bool* lasting) {
  const char* name = ctx->DialogName;
  const bool hostRun = (p->Options & REQOPT_RUN_NOW) != 0;
  *lasting = true;
  if (p->Version < 32 || (p->AuthType == 1 && !hostRun)) {
    const std::string user = Text(p->User);
    // An empty user name never logs in, nor an account without a password.
    const int found = user.empty() ? 0 : AccountLookupChecked(ctx, account, "dbusername", user.c_str());
    if (found != 1) {
      if (found < 0) return LookupFailed(name, found, JOBWIRE_AUTH_REQUIRED, lasting);
      Log("%s: user <%s> not found", name, user.c_str());
      return JOBWIRE_AUTH_REQUIRED;
    }
    if (!account->dbpassword[0] || strcasecmp(Text(p->Password).c_str(), account->dbpassword) != 0) {
      Log("%s: wrong password", name);
      return JOBWIRE_AUTH_REQUIRED;
    }
    return 0;
  }
  if (p->AuthType == 1) {  // a job the host itself submitted: by user id
    const std::string userid = Text(p->User);
    const int found = userid.empty() ? 0 : AccountLookupChecked(ctx, account, "userid", userid.c_str());
    if (found != 1) {
      if (found < 0) return LookupFailed(name, found, JOBWIRE_FORBIDDEN, lasting);
      Log("%s: userid <%s> not found", name, userid.c_str());
      return JOBWIRE_FORBIDDEN;
    }
    return 0;
  }
  if (p->AuthType == 2) {
    if (!ConfigGetBool(ctx, "boolUseAD")) {
      Log("%s: IWA login not possible, enable AD", name);
      *lasting = false;
      return JOBWIRE_FORBIDDEN;
    }
    if (!p->IwaSid[0]) {
      Log("%s: windows authentication failed", name);
      return JOBWIRE_AUTH_REQUIRED;
    }
    const int dir = ctx->DirOpen(ctx);
    if (dir < 0) {
      Log("%s: AD profile not configured", name);
      *lasting = false;
      return JOBWIRE_FORBIDDEN;
    }
    if (dir == 0) {
      Log("%s: error retrieving AD information from server", name);
      *lasting = false;
      return JOBWIRE_FORBIDDEN;
    }
    const int found = AccountLookupChecked(ctx, account, "sid", Text(p->IwaSid).c_str());
    if (found < 0) {
      // The directory failed after it was opened: a later try may log in.
      Log("%s: error retrieving AD information from server", name);
      *lasting = false;
      return JOBWIRE_FORBIDDEN;
    }
    if (found == 0) {
      Log("%s: no AD entry for user %s/%s", name, Text(p->IwaDomain).c_str(), Text(p->IwaName).c_str());
      return JOBWIRE_FORBIDDEN;
    }
    return 0;
  }
  Log("%s: authentication type not understood", name);
  return JOBWIRE_FORBIDDEN;
}

// One second of a simulated transmission; false when the caller hung up.
bool SimulatedStep(DialogContext* ctx, RequestPacket* p) {
  ++p->ProgressCount;
  ctx->AliveTime = uint32_t(TimeNow());
  ClockSleep(1000);
  if (__atomic_load_n(&ctx->HangupFlag, __ATOMIC_ACQUIRE)) {
    ctx->CallResult = REASON_NORMAL_UNSPECIFIED;
    return false;
  }
  return true;
}

// The transmission of a "test" target: a busy line one time in ten, else
// 10 to 19 seconds of dialling and about a second per 3.3 to 4.3 KB.
bool Simulate(DialogContext* ctx, RequestPacket* p) {
  unsigned seed = PlatformThreadId() + uint32_t(TimeNow());
  ClockSleep(2000);
  if (rand_r(&seed) % 100 < 10) {
    ctx->CallResult = REASON_USER_BUSY;
    return false;
  }
  const int dialling = rand_r(&seed) % 10 + 10;
  for (int i = 0; i < dialling; ++i)
    if (!SimulatedStep(ctx, p)) return false;
  p->Status = JOBWIRE_TRANSMITTING;
  const uint32_t steps = p->ContentSize / uint32_t(rand_r(&seed) % 1000 + 3300);
  for (uint32_t i = 0; i < steps; ++i)
    if (!SimulatedStep(ctx, p)) return false;
  return true;
}

// The request as one object: the packet as it came, the target number and
// the account.
struct Request {
  DialogContext* ctx;
  RequestPacket* live;  // the host's packet at the start
  char target[kTargetSize] = {};
  bool simulated = false;
  AccountRecord account{};
  FaxJobClaim claim;  // of a run the host submitted
};

// Transmits at once; the result status.
JobwireStatus TransmitAtOnce(Request& r) {
  DialogContext* ctx = r.ctx;
  const char* name = ctx->DialogName;
  RequestPacket* p = r.live;
  p->Status = JOBWIRE_DIALING;
  ctx->CallResult = 0;
  const RequestPacket asSent = *p;
  const bool sent = r.simulated ? Simulate(ctx, p) : ctx->SendFax(ctx, r.target, 0, p) != 0;
  // The rest of the request works on a private copy when the host moved it;
  // the host's new packet gets the result.
  RequestMove moved(ctx, p, asSent, nullptr);
  if (sent) {
    if (ctx->CallResult == REASON_FAX_REMOTE_ABORT)
      Log("%s: fax send failed: %04x (to %s), but no retry allowed", name, ctx->CallResult, r.target);
    else
      Log("%s: fax send OK (to %s)", name, r.target);
    if (!r.simulated) FaxArchiveSent(ctx, &r.account, nullptr);
    return JOBWIRE_OK;
  }
  if (ctx->CallResult)
    Log("%s: fax send failed: %04x (to %s)", name, ctx->CallResult, r.target);
  else
    Log("%s: fax send failed (to %s)", name, r.target);
  const JobwireStatus result = FaxResultToStatus(ctx->CallResult);
  if (!JobwireStatusIsRetryable(result)) p->Options |= REQOPT_LAST_TRY;
  if (!r.simulated) FaxReportFailure(ctx, &r.account, result, nullptr);
  return result;
}

// A queued job the host submitted (0x100, with or without 0x20 in its row)
// whose login or number was refused: a refusal that no later try can mend
// finishes the job, reported as its last try (archive row, job
// notification, failure mail); one that may pass later (a database or
// directory that fails) puts the job off to its next try, uncounted (and
// the claim is no longer the run's to let go).
void RefuseRun(Request& r, JobwireStatus status, bool lasting) {
  RequestPacket* p = r.live;
  if (!(p->Options & REQOPT_RUN_NOW) || !p->Guid[0]) return;
  if (lasting)
    FaxJobFinishRefused(r.ctx, p, status);
  else if (FaxJobPutOff(r.ctx, p, status))
    r.claim.guid.clear();
}

}  // namespace

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags) *flags = kFlagWord;
  return "KOVATEL Faxversand";
}

KOVA_EXPORT int StartRequest(DialogContext*) { return 0; }

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  const char* name = ctx->DialogName;
  if (!ctx->Request) {
    Log("%s: error: no data", name);
    return 0;
  }
  Request r{ctx, ctx->Request};
  RequestPacket* p = r.live;
  // A run the host submitted lets go of its claim when it did not take it,
  // whichever way it ends.
  if (p->Options & REQOPT_RUN_NOW) r.claim.guid = Text(p->Guid);
  struct Release {
    Request& r;
    ~Release() { FaxJobRelease(r.ctx, r.claim); }
  } release{r};
  StrLCopy(r.target, Text(p->TargetId).c_str(), sizeof r.target);
  r.simulated = StartsWithNoCase(r.target, "test") || StartsWithNoCase(r.target, "00000");
  if (StartsWithNoCase(r.target, "info") || StartsWithNoCase(r.target, "99999")) {
    RequestPacketDump(name, p);
    p->Status = JOBWIRE_OK;
    ClockSleep(kClosingPauseMs);
    return 0;
  }
  NumberPolicyReadPrefixes(ctx);
  BindPdfConverter();
  bool lasting = true;
  if (const JobwireStatus refused = Login(ctx, p, &r.account, &lasting)) {
    p->Status = refused;
    RefuseRun(r, refused, lasting);
    return 0;
  }
  if (!r.simulated && !IsNumberAllowed(ctx, r.target, &r.account.allow_ext)) {
    p->Status = JOBWIRE_FORBIDDEN;
    Log("%s: target number <%s> is forbidden", name, r.target);
    RefuseRun(r, JOBWIRE_FORBIDDEN, true);
    return 0;
  }
  // The queue road: a client's job request (0x20), and every run the host
  // submits (0x100), also of a row whose options lack 0x20. A run, a cancel
  // and a question about an existing job stay on it even for a user whose
  // faxes go to the mail service: they carry no document to mail.
  const bool queueRoad = p->Version >= 32 && (p->Options & (REQOPT_QUEUE | REQOPT_RUN_NOW));
  const bool toMail = ConfigLocalGetBool(ctx, r.account.userid, nullptr, "f2mEnabled") &&
                      !(queueRoad && ((p->Options & (REQOPT_RUN_NOW | REQOPT_CANCEL)) || !p->ContentData ||
                                      FaxJobExists(ctx, p) != 0));
  JobwireStatus result;
  if (toMail) {
    p->Status = JOBWIRE_TRANSMITTING;
    if (FaxToMail(ctx, r.account.userid, r.target, p)) {
      Log("%s: fax queued to mail service (to %s)", name, r.target);
      FaxArchiveSent(ctx, &r.account, nullptr);
      result = JOBWIRE_PASSED_ON;
    } else {
      Log("%s: fax queueing to mail service failed (to %s)", name, r.target);
      result = JOBWIRE_SERVER_CONNECTION_ERROR;
    }
  } else if (queueRoad) {
    result = FaxJobRequest(ctx, p, &r.account, &r.claim);
  } else {
    result = TransmitAtOnce(r);
  }
  ctx->Request->Status = result;
  DatabaseCleanup(ctx);
  ClockSleep(kClosingPauseMs);
  return 0;
}
