// ringport: the call-through and call-back point. A caller rings in, is
// known by the calling number (a row of the table ringport) or proves access
// with a PIN, keys in a target and is put through to it; a caller whose
// call-back is on is called back instead and keys the target in on that call.
#pragma once
#include <cstdint>

#include "db_records.h"
#include "host_interface.h"

// Flags of EnterDigits.
enum RingportEntryFlags : int {
  ENTRY_PHONE = 1,     // a phone number: "p_enter_phone", digits echoed, redial hint
  ENTRY_PIN = 2,       // a PIN: "p_enter_pin"
  ENTRY_CALLBACK = 4,  // with ENTRY_PHONE: the call-back hints of the caller's row
};

// Reads keys into buf (emptied first, at most size - 1 characters) until "#",
// prompting at the start and after every 15-second time-out; "*" empties the
// entry. After four time-outs in a row it says goodbye and hangs up. 1; 0
// (logged, buf empty) when more keys came than buf holds: a cut entry is
// never taken for the one keyed in.
int EnterDigits(DialogContext* ctx, char* buf, int size, int flags, const RingportRecord* rec);

// Writes (sortid 0) or updates the call-log row of this call: "Ringport
// (eingehend)" or "Ringport (ausgehend)", followed by ": " and the message
// printed from fmt when fmt is not empty; number (may be NULL) goes into
// phone_local. Returns the row's sortid.
uint32_t LogRingportCall(DialogContext* ctx, uint32_t sortid, const char* number, const char* fmt,
                         ...) __attribute__((format(printf, 4, 5)));

// Plays "@500" and "p_bye", waits for the end of play and hangs up.
void SayByeAndHangUp(DialogContext* ctx);

// Plays a key '0' to '9' back as an item of its own; other keys are ignored.
void EchoDigit(DialogContext* ctx, char key);
