// The voice-mail plug-in: what its call routing (answer.cpp) and its mailbox
// menus (menus.cpp) share.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "contacts.h"
#include "host_interface.h"
#include "db_records.h"

constexpr int kMaxContacts = 64;
constexpr int kMaxMessages = 64;

// Longest personal greeting in seconds; set by every Start.
extern std::atomic<int32_t> LongestGreeting;

// State of one call.
struct AnswerCall {
  DialogContext* ctx = nullptr;
  std::vector<ContactRecord> contacts = std::vector<ContactRecord>(kMaxContacts);
  char mailbox[128] = "";
  AnswerRecord answer{};
  bool loginMode = false;
  bool newMailbox = false;
  unsigned secondsOfDay = 0;  // taken when the call starts
  uint32_t now = 0;           // taken when the call starts
  int mainFailures = 0;
};

// What the main menu leaves the caller to.
enum class MenuExit { End, Relogin };

// Gives the mailbox a new random PIN (5 digits), written to answer->pin and
// the mailbox row. 1 when one was stored; 0 when the mailbox has no row (the
// UPDATE took none) or the database refused every attempt (answer->pin then
// stays as it was).
int CreateMailboxPin(DialogContext* ctx, AnswerRecord* answer);
// Draws a new PIN for the mailbox into pin without storing it: one that no
// mailbox has, for a row that is there and takes a new PIN (answer->pin
// stays as it is). 1, or 0 as CreateMailboxPin.
int OfferMailboxPin(DialogContext* ctx, const AnswerRecord* answer, char (&pin)[16]);
// Stores pin as the mailbox's PIN (answer->pin too); 1, or 0 when the row is
// gone or the database refused it (answer->pin stays, logged).
int StoreMailboxPin(DialogContext* ctx, AnswerRecord* answer, const char* pin);

// Says "p_canthelpyou" and "p_bye", waits for them, pauses 2 s and hangs up.
void SayGoodbyeAndHangUp(DialogContext* ctx);

// 1 when the record has a greeting and the host plays it, else 0.
int PlayMailboxGreeting(DialogContext* ctx, const AnswerRecord* answer);

// Plays the listed messages (newest first) with their date and time, each
// followed by the message menu (again, keep, mark played, leave). Five
// passes of the menu without a key end the call (goodbye, hang-up).
void PlayMessages(AnswerCall& call, const LogfileRecord* list, int count);

// The main menu of a mailbox: PIN menu, greeting menu, login again.
MenuExit MainMenu(AnswerCall& call);

// The PIN menu: says the PIN, makes a new one on request. A hang-up ends
// the call (HangUp) without further prompts.
void PinMenu(DialogContext* ctx, AnswerRecord* answer);

// The greeting menu of the mailbox number mailbox: records or plays the
// personal greeting "greeting_<mailbox>". A hang-up ends the call (HangUp)
// without further prompts. Returns 0.
int GreetingMenu(DialogContext* ctx, AnswerRecord* answer, const char* mailbox);

// Pauses ms milliseconds on the dialog's clock; no pause once the call has ended.
void Pause(DialogContext* ctx, uint32_t ms);

// Plays a number as its decimal text.
void PlayNumber(DialogContext* ctx, int value);
