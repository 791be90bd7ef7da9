// answer's mailbox menus: message play-back, main menu, PIN menu, greeting
// menu and the recording of a personal greeting.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "answer.h"
#include "clock.h"
#include "files.h"
#include "log.h"
#include "prompts.h"
#include "recording.h"
#include "silence.h"
#include "soundconv.h"
#include "sqlquote.h"
#include "strhelpers.h"
#include "timetext.h"

namespace {

constexpr int kMenuPasses = 5;
constexpr int64_t kBytesPerSecond = 16000;  // raw 8 kHz 16-bit PCM
constexpr int64_t kShortestGreetingBytes = kBytesPerSecond;  // one second

// Reads a menu key; a key is followed by a pause of 1500 ms.
int MenuKey(DialogContext* ctx, int timeoutMs) {
  const int key = ctx->GetDigit(ctx, timeoutMs);
  if (key != 0 && ctx->HangupFlag == 0) Pause(ctx, 1500);
  return key;
}

// Offers one choice of a menu: what it does, then the key that chooses it.
void Offer(DialogContext* ctx, const char* choice, const char* pressKey) {
  PlayPrompt(ctx, choice, 200);
  PlayPrompt(ctx, pressKey, 1000);
}

void PlayItem(DialogContext* ctx, const char* format, const char* text) {
  char item[300];
  std::snprintf(item, sizeof item, format, text);
  ctx->PlayText(ctx, item);
}

void PlayMessageDate(AnswerCall& call, int64_t t) {
  DialogContext* ctx = call.ctx;
  const int64_t midnight = int64_t{call.now} - call.secondsOfDay;
  const uint32_t when = static_cast<uint32_t>(t);
  if (t > midnight) {
    PlayPrompt(ctx, "p_today", 500);
  } else if (t > midnight - 86400) {
    PlayPrompt(ctx, "p_yesterday", 500);
  } else {
    ctx->PlayText(ctx, WeekdayName(when));
    ctx->PlayText(ctx, "@100");
    PlayPrompt(ctx, "p_den", 100);
    char day[16];
    std::snprintf(day, sizeof day, "%d.", TimeDay(when));
    ctx->PlayText(ctx, day);
    ctx->PlayText(ctx, "@100");
    ctx->PlayText(ctx, MonthName(when));
    ctx->PlayText(ctx, "@100");
  }
  PlayPrompt(ctx, "p_attime", 0);
  PlayNumber(ctx, TimeHour(when));
  PlayPrompt(ctx, "p_clock", 0);
  PlayNumber(ctx, TimeMinute(when));
  ctx->PlayText(ctx, "@1000");
}

// Marks every row of the message's recording in the mailbox as heard.
void MarkPlayed(DialogContext* ctx, const LogfileRecord& message) {
  const std::string sql = "UPDATE logfile SET played='yes' WHERE record='" + SqlQuote(message.record) +
                          "' AND phone_local='" + SqlQuote(message.phone_local) + "'";
  ctx->ODBCExec(ctx, sql.c_str());
}

void PlayMessage(DialogContext* ctx, const LogfileRecord& message) {
  PlayItem(ctx, "%s.pcm", message.record);
  ctx->PlayText(ctx, "@1000");
}

// A hang-up in a menu ends the call at once: no goodbye, but the line is
// released through the host. True when the caller is gone.
bool CallerGone(DialogContext* ctx) {
  if (ctx->HangupFlag == 0) return false;
  ctx->HangUp(ctx);
  return true;
}

// Records a new personal greeting of the mailbox number mailbox. It is
// recorded under a temporary name of this recording's own (two calls on one
// mailbox never share it) and replaces the greeting only when it is long
// enough to keep; a shorter one is dropped and the greeting the mailbox had
// stays.
void RecordGreeting(DialogContext* ctx, AnswerRecord* answer, const char* mailbox) {
  PlayPrompt(ctx, "p_ab_saygreeting", 500);
  PlayPrompt(ctx, "p_ab_msgbeep", 0);
  char number[128];
  StrLCopy(number, mailbox, sizeof number);
  MapFileNameChars(number);
  const std::string name = std::string("greeting_") + number;
  uint64_t random = 0;
  static std::atomic<uint32_t> sequence{0};
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = (uint64_t{static_cast<uint32_t>(getpid())} << 32) | sequence.fetch_add(1);
  char unique[24];
  std::snprintf(unique, sizeof unique, "%016llx", static_cast<unsigned long long>(random));
  const std::string takeName = name + "_new_" + unique + ".pcm";
  const RecordedTake recorded = RecordCaller(ctx, takeName.c_str(), LongestGreeting.load());
  const char* take = recorded.path.c_str();
  if (recorded.path.empty()) {
    if (!recorded.refused)
      Log("%s: warning: greeting recording %s was not written", ctx->DialogName, takeName.c_str());
  } else {
    TrimSilence(take, 0x108, -1);
    const std::string folder(take, BaseName(take) - take);
    const std::string target = folder + name + ".pcm";
    const int64_t bytes = FileSize(take);
    if (bytes < kShortestGreetingBytes) {
      // The operator sees why the greeting stayed as it was.
      Log("%s: greeting recording %s dropped: %lld ms without the silence around it, under the 1 s a "
          "greeting needs",
          ctx->DialogName, takeName.c_str(), static_cast<long long>(bytes * 1000 / kBytesPerSecond));
      std::remove(take);
    } else if (std::rename(take, target.c_str()) != 0) {
      Log("%s: error: greeting %s not stored", ctx->DialogName, target.c_str());
      std::remove(take);
    } else {
      StrLCopy(answer->greeting, name.c_str(), sizeof answer->greeting);
      const std::string sql = "UPDATE answer SET greeting='" + SqlQuote(name) +
                              "' WHERE phone_int='" + SqlQuote(mailbox) + "'";
      ctx->ODBCExec(ctx, sql.c_str());
      PlayPrompt(ctx, "p_ab_greetingwasrecorded", 500);
    }
  }
  ctx->WaitPlayEnd(ctx);
}

// Announces a new PIN: "p_ab_yournewpinis" and its digits as SpeakDigits
// says them. True when the caller was still there when its last digit had
// been spoken: only then has the owner heard it, and only then may it be
// stored (a caller gone before that keeps the PIN they know).
bool AnnounceNewPin(DialogContext* ctx, const char* pin) {
  PlayPrompt(ctx, "p_ab_yournewpinis", 500);
  const size_t len = std::strlen(pin);
  if (len == 0) return false;
  const std::string allButLast(pin, len - 1);
  SpeakDigits(ctx, allButLast.c_str());
  const char last[2] = {pin[len - 1], '\0'};
  ctx->PlayText(ctx, last);
  ctx->WaitPlayEnd(ctx);
  const bool heard = ctx->HangupFlag == 0;
  ctx->PlayText(ctx, "@400");
  return heard;
}

}  // namespace

int PlayMailboxGreeting(DialogContext* ctx, const AnswerRecord* answer) {
  return answer->greeting[0] != '\0' && ctx->PlayText(ctx, answer->greeting) != 0;
}

void PlayMessages(AnswerCall& call, const LogfileRecord* list, int count) {
  DialogContext* ctx = call.ctx;
  for (int i = 0; i < count; ++i) {
    const LogfileRecord& message = list[i];
    if (i > 0) PlayPrompt(ctx, "p_ab_nextmsg", 1000);
    ctx->ClearDigits(ctx);
    PlayPrompt(ctx, "p_ab_received", 0);
    PlayMessageDate(call, message.time);
    PlayMessage(ctx, message);
    // Passes of the menu that ended without a valid key; a caller who keys
    // nothing is let go after as many as the main menu allows.
    int idlePasses = 0;
    for (;;) {
      if (ctx->HangupFlag) return;
      if (idlePasses >= kMenuPasses) {
        SayGoodbyeAndHangUp(ctx);
        return;
      }
      Offer(ctx, "p_ab_msg_again", "p_ab_press1");
      Offer(ctx, "p_ab_msg_save", "p_ab_press2");
      Offer(ctx, "p_ab_msg_next", "p_ab_press3");
      Offer(ctx, "p_ab_returntomain", "p_ab_press0");
      ctx->PlayText(ctx, "@10000");
      const int key = MenuKey(ctx, 0);
      // A listener presses 3 after the last message and hangs up during the
      // pause after the key: the message is heard all the same.
      if (key == '3') MarkPlayed(ctx, message);
      if (ctx->HangupFlag) return;
      if (key == '1') {
        idlePasses = 0;
        PlayMessage(ctx, message);
        continue;
      }
      if (key == '2') {
        PlayPrompt(ctx, "p_ab_msg_saved", 1000);
      } else if (key == '0') {
        ctx->ClearDigits(ctx);
        return;
      } else if (key == 0) {
        PlayPrompt(ctx, "p_ab_invalidchoice", 2000);
        ++idlePasses;
        continue;
      } else if (key != '3') {
        PlayPrompt(ctx, "p_ab_invalidchoice", 2000);
      }
      break;
    }
  }
  ctx->ClearDigits(ctx);
}

MenuExit MainMenu(AnswerCall& call) {
  DialogContext* ctx = call.ctx;
  for (;;) {
    if (ctx->HangupFlag) return MenuExit::End;
    PlayPrompt(ctx, "p_ab_mainmenu", 1000);
    // A row that is gone leaves the record empty but for its number, which
    // the menus still name the mailbox by.
    if (!AnswerLookup(ctx, &call.answer, call.mailbox))
      StrLCopy(call.answer.phone_int, call.mailbox, sizeof call.answer.phone_int);
    Offer(ctx, "p_ab_hearorchangepin", "p_ab_press1");
    Offer(ctx, call.answer.greeting[0] ? "p_ab_hearorchangegreeting" : "p_ab_recordgreeting",
          "p_ab_press2");
    Offer(ctx, "p_ab_relogin", "p_ab_press3");
    PlayPrompt(ctx, "p_ab_hangupifyouwant", 1000);
    const int key = MenuKey(ctx, 10000);
    if (ctx->HangupFlag) return MenuExit::End;
    switch (key) {
      case '1':
        PinMenu(ctx, &call.answer);
        call.mainFailures = 0;
        break;
      case '2':
        GreetingMenu(ctx, &call.answer, call.mailbox);
        call.mainFailures = 0;
        break;
      case '3':
        return MenuExit::Relogin;
      case 0:
        ++call.mainFailures;
        break;
      default:
        PlayPrompt(ctx, "p_ab_invalidchoice", 1000);
        ++call.mainFailures;
        break;
    }
    if (call.mainFailures >= kMenuPasses) {
      SayGoodbyeAndHangUp(ctx);
      return MenuExit::End;
    }
  }
}

void PinMenu(DialogContext* ctx, AnswerRecord* answer) {
  int passes = 0;
  char newPin[16] = "";  // drawn on key 1, stored once it has been heard
  for (;;) {
    if (CallerGone(ctx)) return;
    if (passes >= kMenuPasses && !newPin[0]) {
      SayGoodbyeAndHangUp(ctx);
      return;
    }
    ctx->ClearDigits(ctx);
    if (newPin[0]) {
      // Stored before anything else is looked at: a caller who hangs up
      // after the last digit has heard the PIN.
      const bool stored = AnnounceNewPin(ctx, newPin) && StoreMailboxPin(ctx, answer, newPin) == 1;
      newPin[0] = '\0';
      if (CallerGone(ctx)) return;
      // A PIN that could not be stored after all: the one that holds is said.
      if (!stored) continue;
    } else {
      PlayPrompt(ctx, "p_ab_yourpinis", 500);
      SpeakDigits(ctx, answer->pin);
    }
    Offer(ctx, "p_ab_changepin", "p_ab_press1");
    Offer(ctx, "p_ab_hearpinagain", "p_ab_press2");
    Offer(ctx, "p_ab_returntomain", "p_ab_press0");
    const int key = MenuKey(ctx, 10000);
    if (CallerGone(ctx)) return;
    switch (key) {
      case '0':
        return;
      case '1':
        // Only a PIN that the mailbox's row can take is announced as new.
        if (OfferMailboxPin(ctx, answer, newPin) != 1) newPin[0] = '\0';
        passes = 1;
        break;
      case '2':
        passes = 1;
        break;
      case 0:
        ++passes;
        break;
      default:
        PlayPrompt(ctx, "p_ab_invalidchoice", 1000);
        ++passes;
        break;
    }
  }
}

int GreetingMenu(DialogContext* ctx, AnswerRecord* answer, const char* mailbox) {
  int passes = 0;
  for (;;) {
    if (CallerGone(ctx)) return 0;
    ctx->ClearDigits(ctx);
    const bool hasGreeting = answer->greeting[0] != '\0';
    if (hasGreeting) {
      Offer(ctx, "p_ab_changegreeting", "p_ab_press1");
      Offer(ctx, "p_ab_heargreeting", "p_ab_press2");
    } else {
      Offer(ctx, "p_ab_recordgreeting2", "p_ab_press1");
    }
    Offer(ctx, "p_ab_returntomain", "p_ab_press0");
    const int key = MenuKey(ctx, 10000);
    if (CallerGone(ctx)) return 0;
    if (key == '0') return 0;
    if (key == '1') {
      RecordGreeting(ctx, answer, mailbox);
      passes = 1;
    } else if (key == '2' && hasGreeting) {
      PlayPrompt(ctx, "p_ab_playgreeting", 500);
      PlayItem(ctx, "%s.pcm", answer->greeting);
      ctx->PlayText(ctx, "@1000");
      MenuKey(ctx, 0);
      passes = 1;
    } else if (key == 0) {
      ++passes;
    } else {
      PlayPrompt(ctx, "p_ab_invalidchoice", 1000);
      ++passes;
    }
    if (passes >= kMenuPasses) {
      SayGoodbyeAndHangUp(ctx);
      return 0;
    }
  }
}
