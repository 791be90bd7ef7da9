/*
 * Builds and runs one dialog. HostDialogCreate copies a call set-up into a zeroed DialogContext
 * whose HostSlot0 points back at the HostDialog and whose function slots lead into the host's
 * modules; HostDialogDestroy frees what the dialog gathered. A thread bound through the
 * thread-local t_dialog gets its clock readings, pauses and host memory from that dialog, while
 * unbound threads get real time and a process-wide block list. HostDialogAdvance drives the
 * scripted line: it moves the clock to the next key, hang-up or cut, types due keys into typed and
 * takes the line down at the end.
 */
#include "host_dialog.h"
#include "host_dialog_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "host_db.h"
#include "host_directory.h"
#include "host_fax.h"
#include "host_line.h"
#include "host_mail.h"
#include "host_requests.h"
#include "host_rows.h"
#include "log.h"
#include "sysclock.h"

namespace {

// Each thread has its own binding, so the clock table and Remember find the dialog without a
// context argument; HostDialogBind sets it and HostDialogDestroy clears it when the calling thread
// is bound to the dialog being destroyed.
thread_local HostDialog* t_dialog = nullptr;

std::mutex g_looseLock;
// Only HostMemoryDetach removes entries; nothing in this file frees them.
std::vector<void*> g_loose;  // host memory taken outside any dialog

void CopyText(char* field, size_t size, const std::string& value) {
  // Keeps at most size - 1 bytes and zero-terminates, so size must be at least 1: a 16-byte field
  // given a 20-character value holds its first 15 characters.
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(field, value.data(), n);
  field[n] = 0;
}

// Host functions that need nothing but the context.
int DeclareVersion(DialogContext* ctx, int version, int size) {
  HostDialog* d = HostDialogOf(ctx);
  // Both values are recorded even when they do not match, so HostDialogDeclared reports what the
  // plug-in claimed.
  if (d) d->declaredVersion = version, d->declaredSize = size;
  if (version != kDialogInterfaceVersion || size != kDialogContextSize) {
    Log("error: kvhost: %s declares interface version %d with a context of %d bytes; "
        "the host serves version %d with %d bytes",
        ctx ? ctx->DialogName : "(null)", version, size, kDialogInterfaceVersion, kDialogContextSize);
    return 0;
  }
  return 1;
}

// The database of a dialog; a dialog without one (the host has none to
// give) logs that once and its statements fail.
HostDb* DatabaseOf(DialogContext* ctx) {
  HostDialog* d = HostDialogOf(ctx);
  if (!d) return nullptr;
  // noDatabaseLogged stays set, so each dialog logs the missing database once, however many
  // statements it runs.
  if (!d->db && !d->noDatabaseLogged) {
    d->noDatabaseLogged = true;
    Log("error: kvhost: no database for the dialog \"%s\" from \"%s\": its statements fail", ctx->DialogName,
        ctx->CallerNumber);
  }
  return d->db;
}

int OdbcQuery(DialogContext* ctx, const char* sql) {
  HostDb* db = DatabaseOf(ctx);
  // Without a database a query yields handle -1, the value the query path treats as failure
  // (FirstValue in host_directory.cpp tests for it); OdbcExec yields 0 and OdbcExecRows -1.
  return db ? HostDbQuery(db, sql) : -1;
}

int OdbcExec(DialogContext* ctx, const char* sql) {
  HostDb* db = DatabaseOf(ctx);
  return db ? HostDbExec(db, sql) : 0;
}

long OdbcExecRows(DialogContext* ctx, const char* sql) {
  HostDb* db = DatabaseOf(ctx);
  return db ? HostDbExecRows(db, sql) : -1;
}

void* Remember(void* block) {
  if (!block) return nullptr;
  // The lock is taken because more than one thread may be bound to the same dialog, and
  // HostMemoryDetach edits the same list.
  if (HostDialog* d = t_dialog) {
    std::lock_guard<std::mutex> guard(d->memoryLock);
    d->memory.push_back(block);
  } else {
    std::lock_guard<std::mutex> guard(g_looseLock);
    g_loose.push_back(block);
  }
  return block;
}

// A zero size becomes 1 so that calloc returns a real, zero-filled block that can be recorded and
// later freed; a failed allocation returns null and is not recorded.
void* Alloc(uint32_t size) { return Remember(std::calloc(1, size ? size : 1)); }

// A null text duplicates an empty string, so the plug-in gets a valid pointer.
char* StrDup(const char* text) { return static_cast<char*>(Remember(strdup(text ? text : ""))); }

// The clock table of the host: dialog threads see their dialog's time.
int64_t ClockNow() {
  HostDialog* d = t_dialog;
  // A dialog in real time reads the platform clock even when the thread is bound to it.
  return d && d->virtualTime ? d->nowMs : PlatformClockNowMs();
}

uint32_t ClockTick() {
  HostDialog* d = t_dialog;
  // The tick is the low 32 bits of the dialog's Unix milliseconds.
  if (d && d->virtualTime) return uint32_t(d->nowMs);
  return ClockRealTickCount();
}

void ClockPause(uint32_t ms) {
  HostDialog* d = t_dialog;
  if (d && d->virtualTime) {
    // The virtual clock jumps by ms, playing the keys, hang-up and cut that fall within the pause.
    HostDialogAdvance(d, d->nowMs + ms);
    // A moment of real time, so that the real threads a dialog may wait for
    // in steps (a notification sent in the background) get to run.
    ClockRealSleep(ms ? 1 : 0);
    return;
  }
  if (d) {
    // A dialog in real time: the pause runs its line on (a recording grows).
    HostDialogAdvance(d, PlatformClockNowMs() + ms);
    return;
  }
  // An unbound thread simply sleeps.
  ClockRealSleep(ms);
}

// A scripted dialog lives in its scenario's zone; a real-time one in the machine's.
int32_t DialogOffset(const HostDialog* d, int64_t unixSeconds) {
  // The result is seconds east of UTC, which HostDialogNote adds to UTC seconds.
  return d->virtualTime ? HostTimeZoneOffset(d->zone, unixSeconds)
                        : PlatformClockUtcOffset(unixSeconds);
}

int32_t ClockOffset(int64_t unixSeconds) {
  if (HostDialog* d = t_dialog) return DialogOffset(d, unixSeconds);
  return PlatformClockUtcOffset(unixSeconds);
}

}  // namespace

// Every entry reads t_dialog, not a context, so a plug-in calling these functions gets its
// dialog's time only on a bound thread.
extern "C" __attribute__((visibility("default"))) const KovaClockTable KovaHostClock = {
    KOVA_CLOCK_TABLE_VERSION, ClockNow, ClockTick, ClockPause, ClockOffset};

// The row count of a statement, for plug-ins that must know whether their
// UPDATE took a row (host_rows.h).
extern "C" __attribute__((visibility("default"))) const KovaHostRowsTable KovaHostRows = {
    KOVA_HOST_ROWS_VERSION, OdbcExecRows};

HostDialog* HostDialogCreate(const HostCallSetup& setup, HostDb* db, bool callbackLeg) {
  auto* d = new HostDialog;
  // The context is zeroed, so every field not set below reads 0; HostDialogDestroy releases it
  // with std::free.
  d->ctx = static_cast<DialogContext*>(std::calloc(1, sizeof(DialogContext)));
  d->db = db;
  d->label = callbackLeg ? "callback" : "";
  // A zone that fails to parse only logs; creation goes on.
  if (!HostTimeZoneParse(setup.timeZone, &d->zone))
    Log("warning: kvhost: unknown time zone '%s', using UTC", setup.timeZone.c_str());
  d->virtualTime = setup.virtualTime;
  // A dialog in real time starts now, whatever start its set-up names.
  d->startMs = setup.startMs && setup.virtualTime ? setup.startMs : PlatformClockNowMs();
  d->nowMs = d->startMs;
  // playUntilMs at the start means no prompt is queued.
  d->playUntilMs = d->startMs;
  d->limitMs = setup.limitMs;
  d->line = callbackLeg ? setup.callbackLine : setup.line;
  // HostDialogAdvance walks keys by index and expects ascending times; the stable sort keeps keys
  // with equal times in script order, so their typed order holds.
  std::stable_sort(d->line.keys.begin(), d->line.keys.end(),
                   [](const HostLine::Key& a, const HostLine::Key& b) { return a.atMs < b.atMs; });

  DialogContext* c = d->ctx;
  // HostDialogOf reads this back pointer to get from a context to its dialog.
  c->HostSlot0 = d;
  c->CallStartTime = uint32_t(d->startMs / 1000);
  CopyText(c->DialogName, sizeof c->DialogName, setup.dialogName);
  CopyText(c->CalledNumber, sizeof c->CalledNumber, setup.calledNumber);
  CopyText(c->CallerNumber, sizeof c->CallerNumber, setup.callerNumber);
  CopyText(c->PresentedNumber, sizeof c->PresentedNumber, setup.presentedNumber);
  CopyText(c->RedirectingNumber, sizeof c->RedirectingNumber, setup.redirectingNumber);
  CopyText(c->RemoteStationId, sizeof c->RemoteStationId, setup.remoteStationId);
  c->CallKind = setup.callKind;
  // A call-back leg is marked outgoing whatever the set-up says.
  c->Inbound = callbackLeg ? 0 : setup.inbound;
  c->HostFlags = setup.hostFlags;
  c->FaxHandle = setup.faxHandle;
  if (!callbackLeg && !setup.faxIn.sff.empty()) {
    // The caller's fax: in a data slot of its own, with what the line
    // reports of the transfer.
    d->faxIn = setup.faxIn;
    // The dialog's copy drops the SFF bytes, which from here on live only in the fax slot.
    d->faxIn.sff.clear();
    d->faxSlot = HostFaxReceive(setup.faxIn.sff.data(), uint32_t(setup.faxIn.sff.size()));
    if (d->faxSlot < 0) {
      // No slot: the handle names none, so that the dialog cannot reach
      // the fax of another call through it.
      Log("error: kvhost: no fax slot for %s", setup.faxIn.document.c_str());
      c->FaxHandle = kHostNoFaxHandle;
    } else {
      c->FaxHandle = uint32_t(d->faxSlot);
    }
    // A station the fax reports replaces the set-up's remote station id.
    if (!setup.faxIn.station.empty()) CopyText(c->RemoteStationId, sizeof c->RemoteStationId, setup.faxIn.station);
    c->FaxInfo0 = setup.faxIn.rate;
    c->FaxInfo1 = setup.faxIn.fine;
    c->FaxInfo2 = setup.faxIn.format;
    c->FaxInfo3 = setup.faxIn.pages;
  }

  c->DeclareVersion = DeclareVersion;
  c->HangUp = HostLineHangUp;
  c->ODBCQuery = OdbcQuery;
  c->ODBCExec = OdbcExec;
  c->ODBCClose = HostDbCloseHandle;
  c->ODBCGetField = HostDbGetField;
  // GetString and GetField share one function.
  c->ODBCGetString = HostDbGetField;
  c->ODBCGetInt = HostDbGetInt;
  c->ODBCGetTime = HostDbGetTime;
  c->ODBCFetch = HostDbFetch;
  c->PlayText = HostLinePlayText;
  c->SetVolume = HostLineSetVolume;
  c->WaitPlayEnd = HostLineWaitPlayEnd;
  c->RecordStart = HostLineRecordStart;
  c->RecordStop = HostLineRecordStop;
  c->GetDigit = HostLineGetDigit;
  c->ClearDigits = HostLineClearDigits;
  c->MakeCall = HostLineMakeCall;
  c->ConnectTo = HostLineConnectTo;
  c->RejectCall = HostLineRejectCall;
  c->MailCreate = HostMailCreate;
  c->MailSend = HostMailSend;
  c->MailAddPart = HostMailAddPart;
  c->MailFree = HostMailFree;
  c->FaxConvertReceived = HostFaxConvertReceived;
  c->FaxConvertDocument = HostFaxConvertDocument;
  c->FaxCreateReport = HostFaxCreateReport;
  c->FaxPrintReceived = HostFaxPrintReceived;
  c->SendFax = HostFaxSend;
  c->HostAlloc = Alloc;
  c->HostStrDup = StrDup;
  c->SubmitRequest = HostSubmitRequest;
  c->DirGetAttribute = HostDirGetAttribute;
  c->DirSearch = HostDirSearch;
  c->DirOpen = HostDirOpen;
  return d;
}

void HostDialogDestroy(HostDialog* dialog) {
  if (!dialog) return;
  // The open recording is finished before anything else goes; the fax slot, the recorded blocks
  // and the context follow, and the thread's binding is cleared so its clock calls no longer reach
  // the freed dialog.
  HostLineRecordFlush(dialog, true);
  if (dialog->faxSlot >= 0) HostFaxRelease(uint32_t(dialog->faxSlot));
  for (void* block : dialog->memory) std::free(block);
  if (t_dialog == dialog) t_dialog = nullptr;
  std::free(dialog->ctx);
  delete dialog;
}

HostDialog* HostDialogOf(const DialogContext* ctx) {
  return ctx ? static_cast<HostDialog*>(ctx->HostSlot0) : nullptr;
}

void HostDialogBind(HostDialog* dialog) { t_dialog = dialog; }

HostDialog* HostDialogCurrent() { return t_dialog; }

DialogContext* HostDialogContext(const HostDialog* dialog) { return dialog ? dialog->ctx : nullptr; }

void HostDialogHandOver(HostDialog* dialog, RequestPacket* packet) {
  if (!dialog) return;
  // The packet is stored twice: the plug-in reads ctx->Request, the host reads dialog->packet.
  dialog->ctx->Request = packet;
  dialog->packet = packet;
}

// These accessors take a dialog that must not be null.
int64_t HostDialogStartMs(const HostDialog* dialog) { return dialog->startMs; }

int64_t HostDialogNowMs(const HostDialog* dialog) { return dialog->nowMs; }

int64_t HostDialogPlayUntilMs(const HostDialog* dialog) { return dialog->playUntilMs; }

void HostDialogDeclared(const HostDialog* dialog, int* version, int* size) {
  if (version) *version = dialog->declaredVersion;
  if (size) *size = dialog->declaredSize;
}

void HostDialogNote(HostDialog* dialog, const char* format, ...) {
  if (!dialog) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // The formatted message is cut to 1023 characters.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  int64_t now = dialog->virtualTime ? dialog->nowMs : PlatformClockNowMs();
  // Rounds toward minus infinity so times before 1970 stamp correctly: -1500 ms gives -2 s, 1500
  // ms gives 1 s.
  int64_t seconds = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
  int64_t local = seconds + DialogOffset(dialog, seconds);
  // Brings negative local times into 0..86399: a local time of -3600 s gives 82800, stamped
  // 23:00:00.
  int64_t ofDay = ((local % 86400) + 86400) % 86400;
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", int(ofDay / 3600), int(ofDay / 60 % 60),
           int(ofDay % 60), int(((now % 1000) + 1000) % 1000));
  std::string line = stamp;
  line += ' ';
  if (!dialog->label.empty()) line += dialog->label + ": ";
  line += text;
  // Formatting happens before the lock; only the append is guarded, as HostDialogTranscript may
  // copy from another thread.
  std::lock_guard<std::mutex> guard(dialog->transcriptLock);
  dialog->transcript.push_back(std::move(line));
}

std::vector<std::string> HostDialogTranscript(HostDialog* dialog) {
  std::lock_guard<std::mutex> guard(dialog->transcriptLock);
  return dialog->transcript;
}

namespace {

// Waits in real time until atMs; the dialog's clock then reads the present.
void RealTimeUntil(HostDialog* d, int64_t atMs) {
  const int64_t now = PlatformClockNowMs();
  // The sleep is clamped to the 32-bit range of ClockRealSleep.
  if (atMs > now) ClockRealSleep(uint32_t(std::min<int64_t>(atMs - now, UINT32_MAX)));
  // The max keeps the clock from moving back, and the clock reads the real present even if the
  // sleep ended early.
  d->nowMs = std::max(d->nowMs, PlatformClockNowMs());
}

}  // namespace

void HostDialogCatchUp(HostDialog* d) {
  // A virtual clock is left as it is.
  if (d && !d->virtualTime) HostDialogAdvance(d, PlatformClockNowMs());
}

void HostDialogAdvance(HostDialog* d, int64_t atMs, bool stopOnKey) {
  // Events due at the current time are played first, then time moves on: at
  // once on a virtual clock, in real time on a real one.
  if (!d->virtualTime) d->nowMs = std::max(d->nowMs, PlatformClockNowMs());
  for (;;) {
    // Once the caller is gone no more events play: a pause still runs to atMs, while a wait for a
    // key returns at once.
    if (d->callerGone) {
      if (!stopOnKey) {  // a pause runs on; a wait ends
        if (d->virtualTime)
          d->nowMs = std::max(d->nowMs, atMs);
        else
          RealTimeUntil(d, atMs);
      }
      return;
    }
    // Keys already typed, even before this call, end a wait before time moves.
    if (stopOnKey && !d->typed.empty()) return;
    // The next thing that happens on the line.
    int64_t next = atMs;
    // The clock moves to the earliest of atMs, the next key, the hang-up, the cut and the joined
    // party's hang-up, never backwards: with a start of 0, atMs 5000, a key at 2000 and a hang-up
    // at 3000, the first pass stops at 2000 and the second at 3000.
    if (d->nextKey < d->line.keys.size())
      next = std::min(next, d->startMs + d->line.keys[d->nextKey].atMs);
    // A hang-up time of -1 means never and becomes INT64_MAX, which never wins the minimum.
    int64_t hangup = d->line.hangupMs >= 0 ? d->startMs + d->line.hangupMs : INT64_MAX;
    int64_t cut = d->startMs + d->limitMs;
    int64_t joinedHangup = d->joinedHangupMs >= 0 ? d->joinedHangupMs : INT64_MAX;
    next = std::max(std::min({next, hangup, cut, joinedHangup}), d->nowMs);
    if (d->virtualTime)
      d->nowMs = next;
    else
      RealTimeUntil(d, next);
    // The recording is brought up to the new time, not closed (false).
    HostLineRecordFlush(d, false);
    // Every key due by now is typed, in script order.
    while (d->nextKey < d->line.keys.size() &&
           d->startMs + d->line.keys[d->nextKey].atMs <= d->nowMs)
      d->typed += d->line.keys[d->nextKey++].key;
    if (d->nowMs >= hangup || d->nowMs >= cut || d->nowMs >= joinedHangup) {
      // The fax result is set only when the caller hangs up, not at a cut or the joined party's
      // hang-up; the release store publishes it to a thread reading CallResult.
      if (d->nowMs >= hangup && d->faxSlot >= 0) {
        // The sender hangs up at the end of the transfer: its result.
        __atomic_store_n(&d->ctx->CallResult, d->faxIn.result, __ATOMIC_RELEASE);
        HostDialogNote(d, "fax %s received from \"%s\": %u pages, %u bit/s, %s, result 0x%04x",
                       d->faxIn.document.c_str(), d->ctx->RemoteStationId, unsigned(d->faxIn.pages),
                       unsigned(d->faxIn.rate), d->faxIn.fine ? "fine" : "normal", unsigned(d->faxIn.result));
      }
      // When several ends fall at once, one note is written, in the order caller hang-up, joined
      // party, cut.
      if (d->nowMs >= hangup)
        HostDialogNote(d, "caller hangs up");
      else if (d->nowMs >= joinedHangup)
        HostDialogNote(d, "%s hangs up", d->joinedNumber.c_str());
      else
        HostDialogNote(d, "line cut after %lld s", static_cast<long long>(d->limitMs / 1000));
      HostLineDown(d);
    }
    // Otherwise the loop goes on to the next event before atMs.
    if (d->nowMs >= atMs) return;
  }
}

// A detached block is no longer freed by HostDialogDestroy and is the caller's to free; only the
// bound dialog's list and the loose list are searched, so a block of another dialog gives 0.
int HostMemoryDetach(void* block) {
  if (!block) return 0;
  if (HostDialog* d = t_dialog) {
    std::lock_guard<std::mutex> guard(d->memoryLock);
    auto it = std::find(d->memory.begin(), d->memory.end(), block);
    if (it != d->memory.end()) {
      d->memory.erase(it);
      return 1;
    }
  }
  std::lock_guard<std::mutex> guard(g_looseLock);
  auto it = std::find(g_loose.begin(), g_loose.end(), block);
  if (it == g_loose.end()) return 0;
  g_loose.erase(it);
  return 1;
}
