// The scripted line of a dialog: prompts and their playing time, the
// caller's keys and speech, recordings, outgoing and joined calls, all on
// the dialog's clock. Every function runs on the dialog's own thread.
#pragma once
#include "host_dialog.h"

// Host functions of the scripted line, which HostDialogCreate puts in the
// context.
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
