// rxpage: the fax-reception plug-in.
#include "rxpage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "daily_cleanup.h"
#include "log.h"
#include "received_fax.h"
#include "strhelpers.h"
#include "timetext.h"

namespace {

// CallKind values Start dispatches on: 1 answers a voice caller, 3 receives a fax, and any other
// kind does neither before the clean-up.
constexpr int32_t kVoiceOnFaxNumber = 1;
constexpr int32_t kFaxCall = 3;
constexpr int kAnnouncementRounds = 10;

// A number field of the host, read within its width.
std::string Number(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Overwrites each found contact's phone_int with the number that matched, cut to the field's
// width; a count of 0 writes nothing.
void SetMatchedNumber(ContactRecord* contacts, int count, const std::string& number) {
  for (int i = 0; i < count; ++i) StrLCopy(contacts[i].phone_int, number.c_str(), sizeof contacts[i].phone_int);
}

// A voice call on the fax number: recorded, and asked ten times to start
// the fax transmission. The recording ends with the call.
void AnswerVoiceCaller(DialogContext* ctx) {
  // The name holds the current time as eight hex digits and the caller number read within its
  // field's width; time 0x65A1B2C3 and caller 0301234 give faxlog_65a1b2c3_(0301234).pcm before
  // MapFileNameChars.
  char name[260];
  std::snprintf(name, sizeof name, "faxlog_%08x_(%s).pcm", uint32_t(TimeNow()),
                Number(ctx->CallerNumber, sizeof ctx->CallerNumber).c_str());
  MapFileNameChars(name);
  const std::string path = std::string("/record/") + name;
  ctx->RecordStart(ctx, path.c_str(), 0);
  ctx->PlayText(ctx, "@10000");
  // HangupFlag is checked only between rounds, so a round that has begun plays on; each round ends
  // waiting for its texts to finish.
  for (int round = 0; round < kAnnouncementRounds && ctx->HangupFlag == 0; ++round) {
    ctx->PlayText(ctx, "Dies ist eine Faxnummer.");
    ctx->PlayText(ctx, "@1000");
    ctx->PlayText(ctx, "Falls sie ein Fax versenden m\xF6" "chten, dann starten sie bitte jetzt die \xDC" "bertragung.");
    ctx->PlayText(ctx, "@10000");
    ctx->WaitPlayEnd(ctx);
  }
}

// A fax call: waits for the end of the reception, then stores the fax when
// its result says so.
void ReceiveFax(DialogContext* ctx, ContactRecord* contacts, int count) {
  // With no contact the call is rejected at once and nothing is waited for or stored.
  if (count == 0) {
    ctx->RejectCall(ctx);
    Log("%s: error: no matching phone or fax number", ctx->DialogName);
    return;
  }
  // Polls every 500 ms until hangup, refreshing AliveTime on each pass.
  while (ctx->HangupFlag == 0) {
    ClockSleep(500);
    ctx->AliveTime = uint32_t(TimeNow());
  }
  // CallResult is read with an acquire load only after the hangup has been seen.
  if (JudgeFaxResult(ctx, __atomic_load_n(&ctx->CallResult, __ATOMIC_ACQUIRE)))
    StoreReceivedFax(ctx, 0, contacts, count);
}

}  // namespace

// Room is whole records only: a buffer smaller than one record, or bytes <= 0, finds nothing. The
// diverting number is tried by fax, then by phone; only when that finds none is the dialled number
// tried, by fax alone.
int FindFaxContacts(DialogContext* ctx, ContactRecord* contacts, int bytes) {
  const int room = bytes > 0 ? bytes / int(sizeof(ContactRecord)) : 0;
  if (room == 0) return 0;
  const std::string redirecting = Number(ctx->RedirectingNumber, sizeof ctx->RedirectingNumber);
  if (!redirecting.empty()) {
    int count = ContactsByFax(ctx, contacts, room, redirecting.c_str());
    if (count == 0) count = ContactsByPhone(ctx, contacts, room, redirecting.c_str());
    if (count > 0) {
      SetMatchedNumber(contacts, count, redirecting);
      return count;
    }
  }
  const std::string called = Number(ctx->CalledNumber, sizeof ctx->CalledNumber);
  if (called.empty()) return 0;
  const int count = ContactsByFax(ctx, contacts, room, called.c_str());
  SetMatchedNumber(contacts, count, called);
  return count;
}

// The two abort codes are matched on the whole value and still store the fax with a warning; every
// other result is judged by its low 16 bits.
int JudgeFaxResult(DialogContext* ctx, uint32_t callResult) {
  if (callResult == REASON_FAX_REMOTE_ABORT || callResult == REASON_FAX_PROCEDURE_ERROR) {
    Log("%s: fax receive warning: early remote hangup, maybe not complete (code %04x)", ctx->DialogName,
        callResult);
    return 1;
  }
  switch (callResult & 0xFFFF) {
    case REASON_NONE:
    case REASON_CLEARED_NO_CAUSE:
    case REASON_NORMAL_CLEARING_LOW:
    case REASON_NORMAL_UNSPECIFIED_LOW:
    case REASON_INCOMPATIBLE_LOW:
    case REASON_NORMAL_CLEARING:
    case REASON_NORMAL_UNSPECIFIED:
    case REASON_CONGESTION:
      return 1;
    default:
      Log("%s: fax receive error: %04x", ctx->DialogName, callResult);
      return 0;
  }
}

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags != nullptr) *flags = 0x84252;
  return "KOVATEL Faxempfang";
}

// Returns 0 when at least one contact matches, else 1 with a log line.
KOVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  std::vector<ContactRecord> contacts(kMaxFaxContacts);
  if (FindFaxContacts(ctx, contacts.data(), int(contacts.size() * sizeof(ContactRecord))) > 0) return 0;
  Log("%s: no matching phone or fax number", ctx->DialogName);
  return 1;
}

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  // Forces a terminating zero so every log line reads DialogName within its array.
  ctx->DialogName[sizeof ctx->DialogName - 1] = '\0';
  std::vector<ContactRecord> contacts(kMaxFaxContacts);
  const int count = FindFaxContacts(ctx, contacts.data(), int(contacts.size() * sizeof(ContactRecord)));
  if (ctx->CallKind == kVoiceOnFaxNumber) AnswerVoiceCaller(ctx);
  else if (ctx->CallKind == kFaxCall) ReceiveFax(ctx, contacts.data(), count);
  // Runs after either kind of call, and also after a rejected one.
  DatabaseCleanup(ctx);
  ClockSleep(2000);
  return 0;
}
