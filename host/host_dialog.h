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

// One dialog; its state belongs to the host's modules (host_dialog_state.h).
struct HostDialog;

// Makes a dialog: a zeroed DialogContext with the call data of setup and
// every host function, bound to db (may be null: the database functions then
// fail). line selects setup.line or setup.callbackLine.
HostDialog* HostDialogCreate(const HostCallSetup& setup, HostDb* db, bool callbackLeg = false);
// Ends a recording still open, frees the host memory of the dialog and the
// context. The transcript goes with it: copy it first.
void HostDialogDestroy(HostDialog* dialog);
// The dialog of a context made by HostDialogCreate; nullptr otherwise.
HostDialog* HostDialogOf(const DialogContext* ctx);
// The DialogContext the dialog hands to a plug-in.
DialogContext* HostDialogContext(const HostDialog* dialog);
// Hands a request packet to the dialog: the plug-in finds it in the
// context's Request, and the host reads the reply from the packet it handed
// over (or the one it moved the request into), never from a pointer the
// plug-in left in the context. The packet stays the caller's.
void HostDialogHandOver(HostDialog* dialog, RequestPacket* packet);
// The dialog's clock: its start and its present time (Unix ms).
int64_t HostDialogStartMs(const HostDialog* dialog);
int64_t HostDialogNowMs(const HostDialog* dialog);
// When the prompts queued so far end (Unix ms on the dialog's clock; at or
// before now when none is playing).
int64_t HostDialogPlayUntilMs(const HostDialog* dialog);
// The interface version and context size the plug-in declared (0 before it
// declared them).
void HostDialogDeclared(const HostDialog* dialog, int* version, int* size);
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

