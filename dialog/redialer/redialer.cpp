// redialer: the two-leg call-back on a network client's request.
#include "redialer.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "db_records.h"
#include "db_settings.h"
#include "log.h"
#include "number_policy.h"
#include "prompts.h"
#include "recording.h"
#include "request_packet.h"
#include "strhelpers.h"

namespace {

// The first leg (MakeCall to SourceId) failed: log line and status.
struct CallFailure {
  // Compared with CallResult; the first equal row wins.
  uint32_t reason;
  const char* log;  // "%s: %s..." with the dialog name and the source number
  int status;
};
// Lookup table for ReportCallFailure; a reason not listed here ends in status 600 with the reason
// in hex.
const CallFailure kCallFailures[] = {
    {0x0000, "%s: %s: no answer", 603},
    {0x3490, "%s: %s: no answer", 603},
    {0x3481, "%s: %s: bad address", 604},
    {0x349C, "%s: %s: bad address", 604},
    {0x3491, "%s: %s busy", 602},
    {0x3492, "%s: %s not connected", 608},
    {0x34A2, "%s: %s: no free line", 601},
};

// The second leg (ConnectTo TargetId) failed: log line, call-log text, status
// and prompt.
struct ConnectFailure {
  // Compared with ConnectResult; the first equal row wins.
  uint32_t reason;
  const char* log;  // "%s: %s..." with the dialog name and the target number
  // German text written to the call-log row.
  const char* message;
  int status;
  // Prompt played to the first party, who is already on the line.
  const char* prompt;
};
const ConnectFailure kConnectFailures[] = {
    {0x0000, "%s: %s: no answer", "Teilnehmer antwortet nicht", 603, "p_noanswer"},
    {0x3490, "%s: %s: no answer", "Teilnehmer antwortet nicht", 603, "p_noanswer"},
    {0x3491, "%s: %s busy", "Anschluss besetzt", 602, "p_busy"},
    {0x3492, "%s: %s not connected", "Anschluss nicht verbunden", 608, "p_nophone"},
    {0x349B, "%s: %s not connected", "Anschluss nicht verbunden", 608, "p_nophone"},
    {0x3481, "%s: %s: bad address", "Nummer falsch", 604, "p_numberwrong"},
    {0x3483, "%s: %s: bad address", "Nummer falsch", 604, "p_numberwrong"},
    {0x349C, "%s: %s: bad address", "Nummer falsch", 604, "p_numberwrong"},
    {0x34A2, "%s: %s: no free line", "Keine freie Leitung", 601, "p_nofreeline"},
    {0x3301, "%s: %s: no free line", "Keine freie Leitung", 601, "p_nofreeline"},
};

// A packet text read within its field's width.
template <size_t N>
std::string PacketText(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its full width with no terminator is still read
  // safely: a full char[20] gives 20 characters.
  return std::string(field, strnlen(field, N));
}

// What is left after the legs: the prompts are heard out, then a short pause.
void Finish(DialogContext* ctx) {
  // Waits until queued prompts have played, so the caller hears them out before the dialog ends.
  ctx->WaitPlayEnd(ctx);
  ClockSleep(1000);
}

void ReportCallFailure(DialogContext* ctx, RequestPacket* p, const std::string& source) {
  // The result of the failed MakeCall picks the row: 0x3491 logs "busy" and sets 602.
  const uint32_t reason = __atomic_load_n(&ctx->CallResult, __ATOMIC_ACQUIRE);
  for (const CallFailure& f : kCallFailures) {
    if (f.reason != reason) continue;
    Log(f.log, ctx->DialogName, source.c_str());
    p->Status = f.status;
    return;
  }
  // An unlisted reason is logged in hex and falls back to 600.
  Log("%s: callback failed (%04x)", ctx->DialogName, reason);
  p->Status = 600;
}

void ReportConnectFailure(DialogContext* ctx, RequestPacket* p, const ContactRecord& contact,
                          uint32_t sortid, const std::string& target) {
  // Same lookup as ReportCallFailure, but a matching row also updates the call-log row and plays
  // its prompt.
  const uint32_t reason = __atomic_load_n(&ctx->ConnectResult, __ATOMIC_ACQUIRE);
  for (const ConnectFailure& f : kConnectFailures) {
    if (f.reason != reason) continue;
    Log(f.log, ctx->DialogName, target.c_str());
    LogRedialerCall(ctx, &contact, sortid, "%s", f.message);
    p->Status = f.status;
    PlayPrompt(ctx, f.prompt, 500);
    return;
  }
  Log("%s: %s: error (%04x)", ctx->DialogName, target.c_str(), reason);
  // The unknown reason is logged in hex and written to the call-log row.
  LogRedialerCall(ctx, &contact, sortid, "Verbindungsfehler (%04x)", reason);
  p->Status = 600;
}

}  // namespace

uint32_t LogRedialerCall(DialogContext* ctx, const ContactRecord* contact, uint32_t sortid,
                         const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The text is built from the va_list before va_end, then written in one call.
  const std::string text = LogfileResultText("Redialer", fmt, ap);
  va_end(ap);
  return LogfileWrite(ctx, sortid, contact, text.c_str(), nullptr, 1);
}

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  // Flags are written only when the host passes a pointer.
  if (flags != nullptr) *flags = 0x10061B;
  return "KOVATEL Redialer";
}

// Always returns 0.
KOVA_EXPORT int StartRequest(DialogContext* ctx) { return 0; }

KOVA_EXPORT int Start(DialogContext* ctx) {
  // The interface version and context size are declared to the host before anything else is read
  // from ctx.
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  RequestPacket* p = ctx->Request;
  // Without a packet nothing is logged or played.
  if (p == nullptr) return 0;
  const std::string source = PacketText(p->SourceId);
  const std::string target = PacketText(p->TargetId);

  // The target is checked before the source, so when both are empty only the destination message
  // is logged.
  if (target.empty()) {
    Log("%s: destination number missing", ctx->DialogName);
    p->Status = 400;
    Finish(ctx);
    return 0;
  }
  if (source.empty()) {
    Log("%s: originating number missing", ctx->DialogName);
    p->Status = 400;
    Finish(ctx);
    return 0;
  }

  // The row's owner: the target number, and after the login the account name.
  ContactRecord contact{};
  // The buffers take at most their width minus one; longer numbers are cut.
  StrLCopy(contact.phone_int, target.c_str(), sizeof contact.phone_int);
  StrLCopy(ctx->CallerNumber, source.c_str(), sizeof ctx->CallerNumber);
  // Sortid 0 writes a new row; its returned sortid is passed to every later call so they update
  // the same row.
  const uint32_t sortid = LogRedialerCall(ctx, &contact, 0, nullptr);

  ctx->SetVolume(ctx, ConfigGetIntSetting(ctx, kSettingPromptVolume));
  const int connectTimeout = ConfigGetIntSetting(ctx, kSettingConnectTimeout);
  // Reads the prefixes before IsNumberAllowed uses the policy below.
  NumberPolicyReadPrefixes(ctx);

  // An empty user name never names an account.
  const std::string user = PacketText(p->User);
  AccountRecord account{};
  if (user.empty() || !AccountLookup(ctx, &account, "dbusername", user.c_str())) {
    LogRedialerCall(ctx, &contact, sortid, "Benutzer %s unbekannt", user.c_str());
    p->Status = 403;
    Log("%s: user <%s> not found", ctx->DialogName, user.c_str());
    return 0;
  }
  // From here the row shows the account name as well as the target number.
  StrLCopy(contact.lastname1, account.account, sizeof contact.lastname1);
  // An account without a stored password never logs in.
  const std::string password = PacketText(p->Password);
  // The password comparison ignores case.
  if (account.dbpassword[0] == '\0' || strcasecmp(password.c_str(), account.dbpassword) != 0) {
    LogRedialerCall(ctx, &contact, sortid, "Passwort falsch");
    p->Status = 403;
    Log("%s: wrong password", ctx->DialogName);
    Finish(ctx);
    return 0;
  }
  // The target is checked against the account's own allow_ext, not a global list.
  if (!IsNumberAllowed(ctx, target.c_str(), &account.allow_ext)) {
    LogRedialerCall(ctx, &contact, sortid, "Zielnummer nicht erlaubt");
    p->Status = 403;
    Log("%s: target number <%s> is forbidden", ctx->DialogName, target.c_str());
    Finish(ctx);
    return 0;
  }

  // 101 is set only once every check has passed, just before the first leg.
  p->Status = 101;
  Log("%s: connect from %s to %s", ctx->DialogName, source.c_str(), target.c_str());
  if (!ctx->MakeCall(ctx, 0, source.c_str(), 0)) {
    // The literal is split so the hex escape ends after two digits; otherwise the following c
    // would be read as one more hex digit.
    LogRedialerCall(ctx, &contact, sortid, "R\xFC" "ckruf fehlgeschlagen");
    ReportCallFailure(ctx, p, source);
    Finish(ctx);
    return 0;
  }

  // The count is 1 once the first party has answered and 2 just before ConnectTo.
  ++p->ProgressCount;
  ctx->PlayText(ctx, "@1000");
  PlayPrompt(ctx, "p_connecting", 500);
  ctx->WaitPlayEnd(ctx);
  ++p->ProgressCount;
  // On success the status is 200 and the dialog returns after a 2 s pause, without Finish.
  if (ctx->ConnectTo(ctx, target.c_str(), 0, connectTimeout)) {
    p->Status = 200;
    ClockSleep(2000);
    return 0;
  }
  // A ConnectAbort of -1 counts as a user abort rather than a failure.
  if (__atomic_load_n(&ctx->ConnectAbort, __ATOMIC_ACQUIRE) == -1) {
    Log("%s: %s: user abort", ctx->DialogName, target.c_str());
    LogRedialerCall(ctx, &contact, sortid, "Vorgang abgebrochen");
    // A packet of Version 16 or later gets 201, so Version 15 gets 200.
    p->Status = p->Version >= 16 ? 201 : 200;
    ClockSleep(2000);
    return 0;
  }
  ClockSleep(1000);
  // Order of prompts heard: p_callfailed, then the reason's own prompt from ReportConnectFailure,
  // then p_bye; Finish waits for all of them.
  PlayPrompt(ctx, "p_callfailed", 500);
  ReportConnectFailure(ctx, p, contact, sortid, target);
  PlayPrompt(ctx, "p_bye", 500);
  Finish(ctx);
  return 0;
}
