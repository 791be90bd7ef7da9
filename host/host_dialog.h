// One dialog of the host: the zeroed DialogContext it hands to a plug-in,
// filled with the call data and every host function, and the scripted line
// behind it (the caller's keys, speech and hang-up on the dialog's own
// virtual clock), the transcript of what happened and the host memory the
// dialog took.
//
// The thread that runs a dialog is bound to it (HostDialogBind): the clock
// table "KovaHostClock" that this library exports then answers that thread
// with the dialog's time, and a pause advances the dialog's clock at once,
// playing the scripted line up to the new time (and gives up 1 ms of real
// time, so that a real thread the dialog waits for in steps gets to run).
// Other threads see real time.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "host_faxin.h"
#include "host_interface.h"
#include "host_timezone.h"

struct HostDb;

// Outcome of one outgoing call (MakeCall) or connect attempt (ConnectTo).
struct HostCallOutcome {
  bool connected = true;
  uint32_t reason = 0;       // CallReason when not connected
  bool localAbort = false;   // ConnectTo: the local party gave up (ConnectAbort -1)
  uint32_t setupMs = 2000;   // time the attempt takes on the dialog's clock
  int64_t talkMs = -1;       // connected: the party called hangs up this long
                             // after answering; -1 never
};

// Outcome of one fax transmission (SendFax).
struct HostFaxOutcome {
  bool sent = true;
  uint32_t reason = 0;        // CallResult: the failure's CallReason, or a reason
                              // left on a fax that went out (0x3314)
  int64_t durationMs = -1;    // time on the line; -1: 20 s sent, 5 s failed
  bool swapPacket = false;    // the host hands the dialog a new packet meanwhile
};

// The caller's side of a call, times in ms from the start of the dialog.
struct HostLine {
  struct Key {
    int64_t atMs;
    char key;
  };
  struct Speech {
    int64_t atMs;
    std::string source;              // what the scenario named (for the transcript)
    std::vector<int16_t> samples;    // 8 kHz 16-bit
  };
  std::vector<Key> keys;             // in time order (equal times keep their order)
  std::vector<Speech> speech;
  int64_t hangupMs = -1;             // the caller hangs up; -1 never
  std::deque<HostCallOutcome> calls;     // MakeCall outcomes, in order (none left: connected)
  std::deque<HostCallOutcome> connects;  // ConnectTo outcomes, in order
  std::deque<HostFaxOutcome> faxes;      // SendFax outcomes, in order (none left: the
                                         // host-wide ones, then sent)
};

// Everything the host knows about a call before it offers it.
struct HostCallSetup {
  std::string dialogName = "KOVATEL Dialog";
  std::string calledNumber, callerNumber, presentedNumber, redirectingNumber, remoteStationId;
  int32_t callKind = 0;
  int32_t inbound = 1;
  uint32_t hostFlags = 0;
  uint32_t faxHandle = 0;
  int64_t startMs = 0;          // Unix ms; 0 = now
  std::string timeZone = "UTC";
  bool virtualTime = true;      // false: the dialog runs in real time and the
                                // machine's time zone (serve)
  int64_t limitMs = 4 * 3600 * 1000;  // the line is cut after this long
  HostLine line;
  HostLine callbackLine;        // the caller's side of a call-back leg
  HostFaxIn faxIn;              // the fax the caller sends (no SFF bytes: none)
};

struct HostDialog {
  DialogContext* ctx = nullptr;
  HostDb* db = nullptr;
  bool noDatabaseLogged = false;  // a dialog without a database said so once
  std::string label;            // transcript prefix ("" for the first leg)
  HostTimeZone zone;
  bool virtualTime = true;
  int64_t startMs = 0, nowMs = 0, limitMs = 0;
  HostLine line;
  size_t nextKey = 0;
  bool callerGone = false;      // the caller hung up or the line was cut
  std::string typed;            // keys typed and not yet read
  int64_t playUntilMs = 0;      // queued prompts end here
  // Recording in progress.
  FILE* record = nullptr;
  std::string recordVirtual;
  int64_t recordStartMs = 0;
  int64_t recordSamples = 0;
  int64_t silentSamples = 0;
  bool recordFailed = false;    // a write of the recording failed (logged once)
  // The party joined to the call by ConnectTo: the host carries the joined
  // call until one side hangs up, also after Start returned.
  std::string joinedNumber;
  int64_t joinedAtMs = -1;      // when it was joined; -1 none
  int64_t joinedHangupMs = -1;  // when the joined party hangs up; -1 never
  bool joinedEnded = false;
  // The fax the caller sends: its data slot (-1 none) and transfer.
  int faxSlot = -1;
  HostFaxIn faxIn;
  // What the plug-in declared.
  int declaredVersion = 0, declaredSize = 0;
  std::mutex transcriptLock;
  std::vector<std::string> transcript;
  RequestPacket* packet = nullptr;  // the request packet the host handed over (the
                                   // host reads the reply from it, never from a
                                   // pointer the plug-in left in the context)
  std::mutex memoryLock;
  std::vector<void*> memory;    // from HostAlloc / HostStrDup, freed with the dialog
};

// Makes a dialog: a zeroed DialogContext with the call data of setup and
// every host function, bound to db (may be null: the database functions then
// fail). line selects setup.line or setup.callbackLine.
HostDialog* HostDialogCreate(const HostCallSetup& setup, HostDb* db, bool callbackLeg = false);
// Ends a recording still open, frees the host memory of the dialog and the
// context. The transcript goes with it: copy it first.
void HostDialogDestroy(HostDialog* dialog);
// The dialog of a context made by HostDialogCreate; nullptr otherwise.
HostDialog* HostDialogOf(const DialogContext* ctx);
// Binds the calling thread to dialog (nullptr unbinds): its clock, pauses
// and host memory then belong to that dialog.
void HostDialogBind(HostDialog* dialog);
// The dialog the calling thread is bound to, or nullptr.
HostDialog* HostDialogCurrent();
// Adds a line to the transcript, stamped with the dialog's clock.
void HostDialogNote(HostDialog* dialog, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A copy of the transcript.
std::vector<std::string> HostDialogTranscript(HostDialog* dialog);
// Moves the dialog's clock to atMs, playing the scripted line on the way
// (keys typed, speech recorded, the caller's hang-up). With stopOnKey it
// stops early at the first key typed; it always stops at a hang-up. A
// virtual clock jumps; a dialog in real time waits until atMs and its clock
// then reads the real time.
void HostDialogAdvance(HostDialog* dialog, int64_t atMs, bool stopOnKey = false);
// Brings the clock of a dialog in real time up to the present, playing its
// line on the way; nothing for a virtual clock. Runs on the dialog's thread.
void HostDialogCatchUp(HostDialog* dialog);
// HostAlloc and HostStrDup on a thread bound to no dialog take memory that
// lives until the process ends.
// Takes a block out of the calling dialog's host memory (so it outlives
// the dialog: SubmitRequest). 1 when it was there.
int HostMemoryDetach(void* block);

// Host functions of the scripted line (host_line.cpp), set by HostDialogCreate.
int HostLinePlayText(DialogContext* ctx, const char* item);
int HostLineSetVolume(DialogContext* ctx, int percent);
int HostLineWaitPlayEnd(DialogContext* ctx);
int HostLineRecordStart(DialogContext* ctx, const char* virtualPath, int reserved);
int HostLineRecordStop(DialogContext* ctx);
int HostLineGetDigit(DialogContext* ctx, int timeoutMs);
int HostLineClearDigits(DialogContext* ctx);
int HostLineMakeCall(DialogContext* ctx, int reserved1, const char* number, int reserved2);
int HostLineConnectTo(DialogContext* ctx, const char* number, int reserved, int setupTimeoutSec);
int HostLineRejectCall(DialogContext* ctx);
int HostLineHangUp(DialogContext* ctx);
// Writes the recording up to the dialog's clock; with close, ends it.
void HostLineRecordFlush(HostDialog* dialog, bool close);
// The line goes down (a hang-up on either side, the line cut, HangUp): ends
// a recording, sets HangupFlag and notes the end of a joined call with its
// talking time. Once only.
void HostLineDown(HostDialog* dialog);
// After Start returned: a joined call goes on until one side hangs up or the
// line is cut, as scripted; its end is noted. Nothing without a joined call;
// a dialog in real time (serve) ends its joined call with Start.
void HostLineCarryJoinedCall(HostDialog* dialog);
