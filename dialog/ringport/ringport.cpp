// ringport: the call-through and call-back point.
#include "ringport.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "contacts.h"
#include "db_records.h"
#include "db_settings.h"
#include "log.h"
#include "number_policy.h"
#include "prompts.h"
#include "recording.h"
#include "sqlquote.h"
#include "strhelpers.h"

namespace {

constexpr int kPinSize = 16;
constexpr int kTargetSize = 128;
constexpr int kPinAttempts = 3;
constexpr int kCallbackAttempts = 3;
constexpr int kKeyTimeoutMs = 15000;
constexpr int kTimeoutsBeforeGoodbye = 4;
constexpr size_t kStatementMax = 255;  // the statements' 256-byte buffers

// Settings of one call (table config).
struct RingportSettings {
  int connectTimeout = 20;
  char pin[kPinSize] = "";
  bool autoEntry = false;
  bool copyTarget = false;
};

// What a failed ConnectTo leaves on the call-log row and plays.
struct ConnectFailure {
  uint32_t reason;
  const char* message;
  const char* prompt;
};
const ConnectFailure kConnectFailures[] = {
    {0x3490, "Teilnehmer antwortet nicht", "p_noanswer"},
    {0x3491, "Anschluss besetzt", "p_busy"},
    {0x3492, "Anschluss nicht verbunden", "p_nophone"},
    {0x3481, "Nummer falsch", "p_numberwrong"},
    {0x349C, "Nummer falsch", "p_numberwrong"},
    {0x34A2, "Keine freie Leitung", "p_nofreeline"},
};

bool HungUp(const DialogContext* ctx) { return __atomic_load_n(&ctx->HangupFlag, __ATOMIC_ACQUIRE) != 0; }

// A caller number that may own a row: neither withheld (empty) nor the
// default row's "*".
bool CanOwnRow(const char* caller) { return caller[0] != '\0' && std::strcmp(caller, "*") != 0; }

int Permitted(DialogContext* ctx, const char* number, const RingportRecord& rec) {
  return IsNumberAllowed(ctx, number, &rec.allow_ext);
}

// Runs one of the row's UPDATE statements; a statement too long for its
// buffer is not run (logged). Failures of the database are not reported, as
// with every ringport write.
void UpdateRow(DialogContext* ctx, const std::string& sql) {
  if (StatementFits(sql, kStatementMax)) ctx->ODBCExec(ctx, sql.c_str());
}

void SetExecCallback(DialogContext* ctx, const RingportRecord& rec, const char* value) {
  UpdateRow(ctx, std::string("UPDATE ringport SET exec_callback='") + value +
                     "' WHERE phone_remote='" + SqlQuote(rec.phone_remote) + "'");
}

void SetPhoneLast(DialogContext* ctx, const RingportRecord& rec, const char* target) {
  UpdateRow(ctx, "UPDATE ringport SET phone_last='" + SqlQuote(target) + "' WHERE phone_remote='" +
                     SqlQuote(rec.phone_remote) + "'");
}

// Sets PresentedNumber for the outgoing leg and logs what the target sees.
void ChoosePresentedNumber(DialogContext* ctx, const RingportRecord& rec) {
  char* shown = ctx->PresentedNumber;
  shown[sizeof ctx->PresentedNumber - 1] = '\0';
  if (rec.exec_callback == 2) {
    StrLCopy(shown, ctx->CallerNumber, sizeof ctx->PresentedNumber);
    Log("%s: displaying callers number to called party", ctx->DialogName);
  } else if (shown[0] == '\0') {
    Log("%s: displaying default number to called party", ctx->DialogName);
  } else if (strcasecmp(shown, "remote") == 0) {
    StrLCopy(shown, ctx->CallerNumber, sizeof ctx->PresentedNumber);
    Log("%s: displaying callers number to called party", ctx->DialogName);
  } else {
    Log("%s: displaying %s to called party", ctx->DialogName, shown);
  }
}

// The call-back leg: waits 5 s, then calls the caller up to three times,
// 10 s apart. 1 when the caller answered.
bool CallCallerBack(DialogContext* ctx) {
  ClockSleep(5000);
  for (int attempt = 1; attempt <= kCallbackAttempts; ++attempt) {
    if (ctx->MakeCall(ctx, 0, ctx->CallerNumber, 0)) return true;
    if (attempt < kCallbackAttempts) ClockSleep(10000);
  }
  LogRingportCall(ctx, 0, nullptr, "R\xFC" "ckruf fehlgeschlagen");
  return false;
}

// Asks for the PIN until the entry is ringport_pin. false when the caller
// gave three wrong ones (then goodbye and hang-up) or hung up.
bool PinAccepted(DialogContext* ctx, uint32_t sortid, const RingportRecord& rec, const char* pin) {
  for (int wrong = 0;;) {
    if (HungUp(ctx)) return false;
    char entry[kPinSize];
    EnterDigits(ctx, entry, sizeof entry, ENTRY_PIN, &rec);
    if (HungUp(ctx)) return false;
    if (std::strcmp(entry, pin) == 0) return true;
    PlayPrompt(ctx, "p_pin_wrong", 0);
    ctx->WaitPlayEnd(ctx);
    if (++wrong == kPinAttempts) {
      LogRingportCall(ctx, sortid, nullptr, "Zugangsnummer falsch");
      SayByeAndHangUp(ctx);
      return false;
    }
  }
}

// Tells the caller and the call log why ConnectTo failed.
void ReportConnectFailure(DialogContext* ctx, uint32_t sortid, const char* target) {
  const uint32_t reason = __atomic_load_n(&ctx->ConnectResult, __ATOMIC_ACQUIRE);
  LogRingportCall(ctx, sortid, target, "Durchwahl fehlgeschlagen (%04x)", reason);
  PlayPrompt(ctx, "p_callfailed", 500);
  for (const ConnectFailure& f : kConnectFailures) {
    if (f.reason != reason) continue;
    LogRingportCall(ctx, sortid, target, "%s", f.message);
    PlayPrompt(ctx, f.prompt, 500);
    return;
  }
  LogRingportCall(ctx, sortid, target, "Verbindungsfehler (%04x)", reason);
}

// The number loop: targets keyed in (or taken from the row or the called
// number), the menu choices "1" and "2", and the connect attempts.
void NumberLoop(DialogContext* ctx, RingportRecord& rec, bool own, uint32_t sortid,
                const RingportSettings& settings) {
  bool copyTarget = settings.copyTarget;
  int attempts = 0;
  char target[kTargetSize];
  for (;;) {
    if (HungUp(ctx)) return;
    const bool firstPass = copyTarget;
    copyTarget = false;
    if (rec.exec_callback == 2) {
      StrLCopy(target, rec.phone_last, sizeof target);
      ClockSleep(1500);
    } else if (firstPass && ctx->CalledNumber[0] != '\0') {
      StrLCopy(target, ctx->CalledNumber, sizeof target);
      ClockSleep(1500);
    } else {
      ctx->PlayText(ctx, "@1000");
      const int whole =
          EnterDigits(ctx, target, sizeof target, own ? ENTRY_PHONE | ENTRY_CALLBACK : ENTRY_PHONE, &rec);
      if (HungUp(ctx)) return;
      if (!whole) {
        PlayPrompt(ctx, "p_numberwrong", 0);
        continue;
      }
      if (target[0] == '\0') {
        if (own && rec.phone_last[0] != '\0') {
          StrLCopy(target, rec.phone_last, sizeof target);  // redial
        } else {
          PlayPrompt(ctx, "p_no_digits_entered", 0);
          continue;
        }
      }
    }

    if (std::strcmp(target, "1") == 0) {
      if (own) {
        SetExecCallback(ctx, rec, "");
        rec.exec_callback = 0;
        PlayPrompt(ctx, "p_next_no_callback", 500);
      } else {
        PlayPrompt(ctx, "p_choice_denied", 500);
      }
      continue;
    }
    if (std::strcmp(target, "2") == 0) {
      if (!own) {
        PlayPrompt(ctx, "p_choice_denied", 500);
      } else if (rec.allow_callback && Permitted(ctx, rec.phone_remote, rec)) {
        SetExecCallback(ctx, rec, "1");
        rec.exec_callback = 1;
        PlayPrompt(ctx, "p_next_callback", 500);
      } else {
        PlayPrompt(ctx, "p_choice_forbidden", 0);
      }
      continue;
    }

    // A dial attempt: the second and every later one gets a row of its own.
    if (attempts > 0) sortid = LogRingportCall(ctx, 0, nullptr, nullptr);
    LogRingportCall(ctx, sortid, target, nullptr);
    ++attempts;
    if (rec.exec_callback < 2 && !Permitted(ctx, target, rec)) {
      LogRingportCall(ctx, sortid, target, "Durchwahl nicht erlaubt");
      PlayPrompt(ctx, "p_phonenr_forbidden", 0);
      continue;
    }
    PlayPrompt(ctx, "p_connecting", 500);
    ctx->WaitPlayEnd(ctx);
    if (rec.exec_callback < 2 && own) {
      StrLCopy(rec.phone_last, target, sizeof rec.phone_last);
      SetPhoneLast(ctx, rec, target);
    }
    if (HungUp(ctx)) return;
    if (rec.exec_callback < 2)
      Log("%s: %s from %s to %s", ctx->DialogName, ctx->Inbound ? "Callthrough" : "Callback",
          ctx->CallerNumber, target);
    else
      Log("%s: redirect %s to %s", ctx->DialogName, ctx->CallerNumber, target);

    if (ctx->ConnectTo(ctx, target, 0, settings.connectTimeout)) {
      ClockSleep(2000);  // the host carries the joined call from here
      return;
    }
    ClockSleep(1000);
    ReportConnectFailure(ctx, sortid, target);
    if (rec.exec_callback == 2) {
      PlayPrompt(ctx, "p_canthelpyou", 500);
      PlayPrompt(ctx, "p_bye", 0);
      ctx->WaitPlayEnd(ctx);
      ClockSleep(2000);
      return;
    }
    PlayPrompt(ctx, "p_other_phonenr", 0);
  }
}

}  // namespace

int EnterDigits(DialogContext* ctx, char* buf, int size, int flags, const RingportRecord* rec) {
  buf[0] = '\0';
  size_t length = 0;
  bool overflow = false;  // more keys came than buf holds
  int timeouts = 0;
  bool prompt = true;
  while (!HungUp(ctx)) {
    if (prompt) {
      prompt = false;
      if (timeouts == kTimeoutsBeforeGoodbye) {
        PlayPrompt(ctx, "p_canthelpyou", 0);
        ctx->PlayText(ctx, "@500");
        PlayPrompt(ctx, "p_bye", 1000);
        ctx->WaitPlayEnd(ctx);
        ctx->HangUp(ctx);
        break;
      }
      if (flags & ENTRY_PHONE) PlayPrompt(ctx, "p_enter_phone", 0);
      if (flags & ENTRY_PIN) PlayPrompt(ctx, "p_enter_pin", 0);
      if ((flags & ENTRY_PHONE) && rec->phone_last[0] != '\0') {
        ctx->PlayText(ctx, "@500");
        PlayPrompt(ctx, "p_redial", 0);
      }
      if ((flags & (ENTRY_PHONE | ENTRY_CALLBACK)) == (ENTRY_PHONE | ENTRY_CALLBACK)) {
        if (rec->exec_callback == 1) {
          ctx->PlayText(ctx, "@500");
          PlayPrompt(ctx, "p_callback_off", 0);
        } else if (rec->allow_callback && Permitted(ctx, rec->phone_remote, *rec)) {
          ctx->PlayText(ctx, "@500");
          PlayPrompt(ctx, "p_callback_on", 0);
        }
      }
    }
    const int key = ctx->GetDigit(ctx, kKeyTimeoutMs);
    if (key == 0) {
      ++timeouts;
      prompt = true;
      continue;
    }
    timeouts = 0;
    if (key == '#') break;
    if (key == '*') {
      buf[0] = '\0';
      length = 0;
      overflow = false;
      PlayPrompt(ctx, "p_nr_cleared", 0);
      continue;
    }
    if (length + 1 < static_cast<size_t>(size)) {
      buf[length++] = static_cast<char>(key);
      buf[length] = '\0';
    } else {
      overflow = true;
    }
    if (flags & ENTRY_PHONE) EchoDigit(ctx, static_cast<char>(key));
  }
  ctx->WaitPlayEnd(ctx);
  ctx->ClearDigits(ctx);
  ClockSleep(1500);
  if (overflow) {
    // A cut entry is another number (or PIN) than the one keyed in.
    Log("%s: warning: an entry of more than %d keys is refused", ctx->DialogName, size - 1);
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

uint32_t LogRingportCall(DialogContext* ctx, uint32_t sortid, const char* number, const char* fmt, ...) {
  ContactRecord contact{};
  if (number != nullptr) StrLCopy(contact.phone_int, number, sizeof contact.phone_int);
  va_list ap;
  va_start(ap, fmt);
  const std::string result =
      LogfileResultText(ctx->Inbound ? "Ringport (eingehend)" : "Ringport (ausgehend)", fmt, ap);
  va_end(ap);
  return LogfileWrite(ctx, sortid, &contact, result.c_str(), nullptr, 1);
}

void SayByeAndHangUp(DialogContext* ctx) {
  ctx->PlayText(ctx, "@500");
  PlayPrompt(ctx, "p_bye", 1000);
  ctx->WaitPlayEnd(ctx);
  ctx->HangUp(ctx);
}

void EchoDigit(DialogContext* ctx, char key) {
  if (key < '0' || key > '9') return;
  const char item[2] = {key, '\0'};
  ctx->PlayText(ctx, item);
}

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags != nullptr) *flags = 0x2061B;
  return "KOVATEL Ringport";
}

KOVA_EXPORT int StartRequest(DialogContext* ctx) {
  ctx->CallerNumber[sizeof ctx->CallerNumber - 1] = '\0';
  if (!CanOwnRow(ctx->CallerNumber)) return 0;
  RingportRecord rec{};
  if (!RingportLookup(ctx, &rec, ctx->CallerNumber)) return 0;
  if (rec.exec_callback == 1 && rec.allow_callback && Permitted(ctx, ctx->CallerNumber, rec)) return 2;
  return 0;
}

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, kDialogInterfaceVersion, kDialogContextSize);
  // The host's number buffers are read within their width.
  ctx->CallerNumber[sizeof ctx->CallerNumber - 1] = '\0';
  ctx->CalledNumber[sizeof ctx->CalledNumber - 1] = '\0';

  RingportSettings settings;
  const int volume = ConfigGetIntSetting(ctx, kSettingPromptVolume);
  settings.connectTimeout = ConfigGetIntSetting(ctx, kSettingConnectTimeout);
  NumberPolicyReadPrefixes(ctx);
  // A PIN longer than an entry may be could never be keyed in whole: it is
  // refused, not cut to a shorter one that would open the line.
  char pin[256];
  ConfigGetString(ctx, pin, sizeof pin, "ringport_pin");
  if (std::strlen(pin) >= sizeof settings.pin)
    Log("%s: error: ringport_pin is longer than %d characters and is refused", ctx->DialogName,
        static_cast<int>(sizeof settings.pin - 1));
  else
    StrLCopy(settings.pin, pin, sizeof settings.pin);
  settings.autoEntry = ConfigGetBool(ctx, "ringport_autoentry") != 0;
  settings.copyTarget = ConfigGetBool(ctx, "ringport_copytarget") != 0;
  ctx->SetVolume(ctx, volume);

  const char* greeting = "p_hello_callthrough";
  if (ctx->Inbound) {
    ctx->PlayText(ctx, "@700");
  } else {
    if (!CallCallerBack(ctx)) return 0;
    ctx->PlayText(ctx, "@1500");
    greeting = "p_hello_callback";
  }
  PlayPrompt(ctx, greeting, 0);
  uint32_t sortid = LogRingportCall(ctx, 0, nullptr, nullptr);

  // A withheld caller (and one calling as "*") matches no row of its own and
  // never gets one: the default row stays behind its PIN.
  const bool callerCanOwn = CanOwnRow(ctx->CallerNumber);
  RingportRecord rec{};
  bool own = callerCanOwn && RingportLookup(ctx, &rec, ctx->CallerNumber);
  if (!own) {
    if (!RingportLookup(ctx, &rec, "*")) {
      LogRingportCall(ctx, sortid, nullptr, "DB-Fehler: ringport.* fehlt");
      PlayPrompt(ctx, "p_system_down", 0);
      SayByeAndHangUp(ctx);
      return 0;
    }
    if (settings.pin[0] == '\0') {
      LogRingportCall(ctx, sortid, nullptr, "Anrufende Nummer unbekannt");
      PlayPrompt(ctx, "p_system_denied", 0);
      SayByeAndHangUp(ctx);
      return 0;
    }
    if (!PinAccepted(ctx, sortid, rec, settings.pin)) return 0;
    if (settings.autoEntry && callerCanOwn) {
      StrLCopy(rec.phone_remote, ctx->CallerNumber, sizeof rec.phone_remote);
      own = RingportInsert(ctx, &rec) == 1;
    }
  }

  ChoosePresentedNumber(ctx, rec);
  NumberLoop(ctx, rec, own, sortid, settings);
  return 0;
}
