// answer: the voice-mail plug-in. A caller reaches a mailbox and leaves a
// message, or the owner logs in to hear the messages and use the menus.
#include "answer.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "clock.h"
#include "db_settings.h"
#include "host_rows.h"
#include "log.h"
#include "prompts.h"
#include "recording.h"
#include "sqlquote.h"
#include "strhelpers.h"
#include "timetext.h"

std::atomic<int32_t> LongestGreeting{0};

namespace {

constexpr int kPinKeys = 15;
constexpr int kPinAttempts = 5;
constexpr int kPinTimeouts = 3;
constexpr int kPinRetries = 20;

// The row owner of a mailbox: no contact, userid "0", the mailbox number.
ContactRecord MailboxOwner(const char* mailbox) {
  ContactRecord owner{};
  StrLCopy(owner.userid, "0", sizeof owner.userid);
  StrLCopy(owner.phone_int, mailbox, sizeof owner.phone_int);
  return owner;
}

// Reads the PIN keys and looks the mailbox up by its PIN; 1 with its number
// in out. An empty PIN, and one that more than one mailbox has, find none.
int EnterMailboxPin(DialogContext* ctx, char* out, int size) {
  out[0] = '\0';
  std::string pin;
  int timeouts = 0;
  PlayPrompt(ctx, "p_ab_enter_pin", 0);
  while (ctx->HangupFlag == 0) {
    const int key = ctx->GetDigit(ctx, 10000);
    if (ctx->HangupFlag) return 0;
    if (key == '#') break;
    if (key != 0) {
      if (pin.size() < kPinKeys) pin += static_cast<char>(key);
      continue;
    }
    if (++timeouts == kPinTimeouts) {
      SayGoodbyeAndHangUp(ctx);
      return 0;
    }
    PlayPrompt(ctx, pin.empty() ? "p_ab_enter_pin" : "p_ab_enter_pin_more", 0);
  }
  if (ctx->HangupFlag) return 0;
  Pause(ctx, 1500);
  if (pin.empty()) return 0;
  const std::string sql = "SELECT phone_int FROM answer WHERE pin='" + SqlQuote(pin) + "'";
  const int q = ctx->ODBCQuery(ctx, sql.c_str());
  if (q == -1) return 0;
  if (ctx->ODBCFetch(q)) {
    CopyDbField(out, size, ctx->ODBCGetField(q, "phone_int"));
    if (ctx->ODBCFetch(q)) {
      Log("%s: warning: the PIN typed belongs to more than one mailbox", ctx->DialogName);
      out[0] = '\0';
    }
  }
  ctx->ODBCClose(q);
  return out[0] != '\0';
}

// Runs PIN logins until one finds a mailbox (its number in out); after the
// fifth failure it says goodbye. false when the dialog is to end.
bool PinLogin(AnswerCall& call, char* out, int size) {
  DialogContext* ctx = call.ctx;
  for (int failures = 0;;) {
    const int found = EnterMailboxPin(ctx, out, size);
    if (ctx->HangupFlag) return false;
    if (found) {
      call.mainFailures = 0;
      return true;
    }
    ctx->PlayText(ctx, "@1000");
    PlayPrompt(ctx, "p_ab_pin_not_found", 1000);
    if (++failures == kPinAttempts) {
      SayGoodbyeAndHangUp(ctx);
      return false;
    }
  }
}

// Greets the caller on a mailbox and takes the message.
void AnswerMailboxCall(AnswerCall& call, const char* mailbox, ContactRecord* contacts, int count) {
  DialogContext* ctx = call.ctx;
  ContactRecord owner = MailboxOwner(mailbox);
  bool oneUser = count >= 1;
  for (int i = 1; i < count && oneUser; ++i)
    oneUser = std::strcmp(contacts[i].userid, contacts[0].userid) == 0;
  if (oneUser) StrLCopy(owner.userid, contacts[0].userid, sizeof owner.userid);

  const uint32_t sortid = LogfileWrite(ctx, 0, &owner, "Anrufbeantworter", nullptr, 0);
  AnswerRecord answer;
  if (!AnswerLookup(ctx, &answer, mailbox)) {
    Log("%s: error: no entry for number '%s'", ctx->DialogName, mailbox);
    Pause(ctx, 2000);
    ctx->HangUp(ctx);
    return;
  }

  if (!PlayMailboxGreeting(ctx, &answer)) {
    PlayPrompt(ctx, "p_ab_thisismailboxofnr", 200);
    SpeakDigits(ctx, mailbox);
    ctx->PlayText(ctx, "@700");
    PlayPrompt(ctx, "p_ab_noonehere", 200);
    if (!answer.deny_msg) PlayPrompt(ctx, "p_ab_leaveyourmsg", 200);
  }

  const int key = ctx->GetDigit(ctx, 0);
  if (key != 0 && key != '#') {
    char sql[64];
    std::snprintf(sql, sizeof sql, "DELETE FROM logfile WHERE sortid='%08x'", sortid);
    ctx->ODBCExec(ctx, sql);
    return;
  }

  if (!answer.deny_msg) {
    if (count == 0) {
      contacts[0] = owner;
      StrLCopy(contacts[0].lastname1, "(Administrator)", sizeof contacts[0].lastname1);
      count = 1;
    }
    ctx->PlayText(ctx, "@500");
    PlayPrompt(ctx, "p_ab_msgbeep", 0);
    RecordVoiceMessage(ctx, sortid, contacts, count, -1);
    PlayPrompt(ctx, "p_bye", 0);
  }
  ctx->WaitPlayEnd(ctx);
  Pause(ctx, 2000);
  ctx->HangUp(ctx);
}

// Announces the number of new messages and plays them.
void AnnounceMessages(AnswerCall& call, const LogfileRecord* list, int count) {
  DialogContext* ctx = call.ctx;
  if (count == 0) {
    PlayPrompt(ctx, call.newMailbox ? "p_ab_setredirect" : "p_ab_nomsg", 1000);
    ctx->WaitPlayEnd(ctx);
    return;
  }
  if (count == 1) {
    PlayPrompt(ctx, "p_ab_youhaveonemsg", 500);
    PlayPrompt(ctx, "p_ab_nowplaying1msg", 500);
  } else {
    PlayPrompt(ctx, "p_ab_youhave", 0);
    if (count > 59) {
      PlayPrompt(ctx, "p_ab_more_than", 0);
      PlayNumber(ctx, 59);
    } else {
      PlayNumber(ctx, count);
    }
    PlayPrompt(ctx, "p_ab_newmsg", 500);
    PlayPrompt(ctx, "p_ab_nowplayingmsg", 500);
  }
  PlayMessages(call, list, count);
}

// The mailbox access: login, the query row, the new messages and the main
// menu, again after a new login chosen in the main menu.
void MailboxAccess(AnswerCall& call) {
  DialogContext* ctx = call.ctx;
  auto list = std::make_unique<LogfileRecord[]>(kMaxMessages);
  for (;;) {
    if (call.loginMode) {
      if (!PinLogin(call, call.mailbox, sizeof call.mailbox)) return;
      call.newMailbox = false;
    } else {
      StrLCopy(call.mailbox, ctx->CallerNumber, sizeof call.mailbox);
      if (!AnswerLookup(ctx, &call.answer, call.mailbox)) {
        PlayPrompt(ctx, "p_ab_iamthemailbox", 500);
        const std::string sql = "INSERT INTO answer VALUES('" + SqlQuote(call.mailbox) +
                                "', '', '', '', '', '')";
        ctx->ODBCExec(ctx, sql.c_str());
        AnswerLookup(ctx, &call.answer, call.mailbox);
        CreateMailboxPin(ctx, &call.answer);
        call.newMailbox = true;
      }
      if (call.answer.pin_always && !PinLogin(call, call.mailbox, sizeof call.mailbox)) return;
    }
    AnswerLookup(ctx, &call.answer, call.mailbox);

    ContactRecord owner = MailboxOwner(call.mailbox);
    LogfileWrite(ctx, 0, &owner, "AB-Abfrage", nullptr, 1);
    const int count = LogfileListUnplayed(ctx, list.get(), kMaxMessages, call.mailbox, "wav");
    AnnounceMessages(call, list.get(), count);
    if (ctx->HangupFlag) return;
    if (MainMenu(call) != MenuExit::Relogin) return;
    call.loginMode = true;
  }
}

}  // namespace

void Pause(DialogContext* ctx, uint32_t ms) {
  if (ctx->HangupFlag == 0) ClockSleep(ms);
}

void PlayNumber(DialogContext* ctx, int value) {
  char item[16];
  std::snprintf(item, sizeof item, "%d", value);
  ctx->PlayText(ctx, item);
}

void SayGoodbyeAndHangUp(DialogContext* ctx) {
  PlayPrompt(ctx, "p_canthelpyou", 500);
  PlayPrompt(ctx, "p_bye", 0);
  ctx->WaitPlayEnd(ctx);
  Pause(ctx, 2000);
  ctx->HangUp(ctx);
}

namespace {

// Runs "UPDATE answer SET pin=<value>" on the mailbox's row: the rows it
// took (0: the row is gone), or -1 when the database refused it.
long UpdatePin(DialogContext* ctx, const char* mailbox, const std::string& value) {
  const std::string sql = "UPDATE answer SET pin=" + value + " WHERE phone_int='" + SqlQuote(mailbox) + "'";
  // The host counts the rows the UPDATE took.
  const long rows = HostODBCExecRows(ctx, sql.c_str());
  if (rows != kHostRowsUnknown) return rows;
  return ctx->ODBCExec(ctx, sql.c_str()) == 1 ? 1 : -1;
}

void LogNoRow(DialogContext* ctx, const char* mailbox) {
  Log("%s: error: no new PIN stored: mailbox '%s' has no row", ctx->DialogName, mailbox);
}

// Draws PINs that no mailbox has (uniform over 10000..99999; values of the
// incomplete last round are drawn again) until one passes the UPDATE of the
// mailbox's row: of the PIN itself when store is set, else of the column
// onto itself, which changes nothing but shows that the row is there and
// takes a new PIN. 1 with the PIN in pin; 0 when the row is gone or the
// database refused every attempt (logged).
int DrawMailboxPin(DialogContext* ctx, const AnswerRecord* answer, char (&pin)[16], bool store) {
  for (int attempt = 0; attempt < kPinRetries; ++attempt) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    constexpr uint32_t kSpan = 90000;
    if (random >= UINT32_MAX - UINT32_MAX % kSpan) continue;
    std::snprintf(pin, sizeof pin, "%u", 10000 + random % kSpan);
    const std::string quotedPin = "'" + SqlQuote(pin) + "'";
    // A PIN that another mailbox has is never given twice.
    const std::string probe = "SELECT phone_int FROM answer WHERE pin=" + quotedPin;
    const int q = ctx->ODBCQuery(ctx, probe.c_str());
    if (q == -1) continue;
    const bool taken = ctx->ODBCFetch(q) != 0;
    ctx->ODBCClose(q);
    if (taken) continue;
    const long rows = UpdatePin(ctx, answer->phone_int, store ? quotedPin : "pin");
    if (rows == 0) {
      LogNoRow(ctx, answer->phone_int);
      return 0;
    }
    if (rows > 0) return 1;
  }
  Log("%s: error: no new PIN could be stored for mailbox '%s'", ctx->DialogName, answer->phone_int);
  return 0;
}

}  // namespace

int CreateMailboxPin(DialogContext* ctx, AnswerRecord* answer) {
  char pin[16] = "";
  if (!DrawMailboxPin(ctx, answer, pin, true)) return 0;
  StrLCopy(answer->pin, pin, sizeof answer->pin);
  return 1;
}

int OfferMailboxPin(DialogContext* ctx, const AnswerRecord* answer, char (&pin)[16]) {
  return DrawMailboxPin(ctx, answer, pin, false);
}

int StoreMailboxPin(DialogContext* ctx, AnswerRecord* answer, const char* pin) {
  const long rows = UpdatePin(ctx, answer->phone_int, "'" + SqlQuote(pin) + "'");
  if (rows == 0) {
    LogNoRow(ctx, answer->phone_int);
    return 0;
  }
  if (rows < 0) {
    Log("%s: error: the new PIN of mailbox '%s' could not be stored; its PIN stays as it was", ctx->DialogName,
        answer->phone_int);
    return 0;
  }
  StrLCopy(answer->pin, pin, sizeof answer->pin);
  return 1;
}

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags != nullptr) *flags = 0x2421A;
  return "KOVATEL Voicemail";
}

KOVA_EXPORT int StartRequest(DialogContext* ctx) { return 0; }

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  RecorderLimits.timeout = ConfigGetIntSetting(ctx, kSettingAnswerTimeout);
  RecorderLimits.endTimeout = ConfigGetIntSetting(ctx, kSettingAnswerEndTimeout);
  RecorderLimits.maxTime = ConfigGetIntSetting(ctx, kSettingAnswerMaxTime);
  LongestGreeting = 60;
  ctx->SetVolume(ctx, ConfigGetIntSetting(ctx, kSettingPromptVolume));

  // The host's number buffers are read within their width.
  ctx->CallerNumber[sizeof ctx->CallerNumber - 1] = '\0';
  char called[sizeof ctx->CalledNumber];
  char redirecting[sizeof ctx->RedirectingNumber];
  std::memcpy(called, ctx->CalledNumber, sizeof called);
  std::memcpy(redirecting, ctx->RedirectingNumber, sizeof redirecting);
  called[sizeof called - 1] = redirecting[sizeof redirecting - 1] = '\0';

  char prefix[128];
  ConfigGetString(ctx, prefix, sizeof prefix, "ignore_prefix");
  if (prefix[0] != '\0' && StartsWith(ctx->CallerNumber, prefix)) {
    const size_t cut = std::strlen(prefix);
    std::memmove(ctx->CallerNumber, ctx->CallerNumber + cut,
                 std::strlen(ctx->CallerNumber + cut) + 1);
  }

  auto call = std::make_unique<AnswerCall>();
  call->ctx = ctx;
  call->secondsOfDay = TimeSecondsOfDay(0);
  call->now = TimeNow();
  ctx->PlayText(ctx, "@700");

  ContactRecord* contacts = call->contacts.data();
  int count = ContactsByPhone(ctx, contacts, kMaxContacts, called);
  bool deposit = false;
  if (count > 0) {
    AnswerMailboxCall(*call, called, contacts, count);
    deposit = true;
  } else if (redirecting[0] != '\0') {
    count = ContactsByPhone(ctx, contacts, kMaxContacts, redirecting);
    AnswerMailboxCall(*call, redirecting, contacts, count);
    deposit = true;
  }
  if (deposit) {
    call->loginMode = true;
    if (ctx->HangupFlag) return 0;
  }

  if (ContactsByPhone(ctx, contacts, kMaxContacts, ctx->CallerNumber) == 0) call->loginMode = true;
  PlayGreetingByTime(ctx, call->secondsOfDay);
  ctx->PlayText(ctx, "@500");
  if (call->loginMode) PlayPrompt(ctx, "p_ab_iamthemailbox", 500);
  MailboxAccess(*call);
  return 0;
}
