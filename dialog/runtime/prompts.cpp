// Spoken output through the tables prompts and soundslike.
#include "prompts.h"

#include <cstdio>
#include <string>

#include "clock.h"
#include "contacts.h"
#include "db_records.h"
#include "log.h"
#include "sqlquote.h"

namespace {

// The contact list's statement has a wider buffer than the prompts' ones.
constexpr size_t kContactListSqlMax = 511;
// Width of the buffer a name field is copied into before its soundslike lookup, so a field and its
// transcription are each cut to 255 characters.
constexpr int kTokenSize = 256;
constexpr size_t kNameTextMax = 1023;

// Builds the pause item "@<ms>", e.g. 500 gives "@500"; 16 bytes hold any int. Returns what
// PlayText returns for it.
int PlayPause(DialogContext* ctx, int ms) {
  char item[16];
  std::snprintf(item, sizeof item, "@%d", ms);
  return ctx->PlayText(ctx, item);
}

// The first transcription of a token in table soundslike, "" when there is
// none (or it is empty).
std::string Transcription(DialogContext* ctx, const char* token) {
  // Rows come in ascending rank, so the single Fetch below takes the lowest-ranked transcription.
  DbQuery q(ctx, "SELECT trans FROM soundslike WHERE token = '" + SqlQuote(token) + "' ORDER BY rank");
  if (!q.Fetch()) return {};
  const char* trans = q.Field("trans");
  return trans ? trans : "";
}

void AppendName(std::string& text, const char* part) {
  text += part;
  // The spoken text is capped at 1023 characters, so parts appended after the cap are lost.
  if (text.size() > kNameTextMax) text.resize(kNameTextMax);
}

// Appends a name field as spoken (its transcription, when table soundslike
// has one; the field cut to a token's width otherwise), then after.
void AppendSpoken(DialogContext* ctx, std::string& text, const char* field, const char* after) {
  char token[kTokenSize];
  // The field is copied first because SoundslikeLookup overwrites its buffer in place; without a
  // transcription the cut field itself is appended.
  std::snprintf(token, sizeof token, "%s", field);
  SoundslikeLookup(ctx, token, sizeof token);
  AppendName(text, token);
  AppendName(text, after);
}

}  // namespace

int PlayPrompt(DialogContext* ctx, const char* label, int pauseMs) {
  if (label == nullptr || *label == '\0') return 0;
  DbQuery q(ctx, "SELECT * FROM prompts WHERE label = '" + SqlQuote(label) + "'");
  // A failed query returns 0 without a log line; only a missing row or an empty text is logged.
  if (!q.ok()) return 0;
  if (!q.Fetch()) {
    Log("dialog error: prompt '%s' missing in database", label);
    return 0;
  }
  const char* text = q.Field("text");
  if (text == nullptr || *text == '\0') {
    Log("dialog warning: prompt '%s': text field is empty", label);
    return 0;
  }
  const int played = ctx->PlayText(ctx, text);
  // The pause's own result is ignored; the caller gets the text's result.
  if (played && pauseMs > 0) PlayPause(ctx, pauseMs);
  return played;
}

void PlayGreetingByTime(DialogContext* ctx, unsigned secondsOfDay) {
  const char* label = nullptr;
  // Before 18000 s (05:00) nothing plays. Example: 30000 s (08:20) gives "p_hello_morning", while
  // exactly 32400 (09:00) already gives "p_hello".
  if (secondsOfDay < 18000) return;
  if (secondsOfDay < 32400) label = "p_hello_morning";
  else if (secondsOfDay < 64800) label = "p_hello";
  else if (secondsOfDay < 75600) label = "p_hello_evening";
  else label = "p_hello_neutral";
  PlayPrompt(ctx, label, 0);
}

void SpeakDigits(DialogContext* ctx, const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p; ++p) {
    // Non-digits are skipped silently, so "+49 (30)" plays 4, 9, 3, 0, each followed by "@400".
    if (*p < '0' || *p > '9') continue;
    const char item[2] = {*p, '\0'};
    ctx->PlayText(ctx, item);
    ctx->PlayText(ctx, "@400");
  }
}

int SoundslikeLookup(DialogContext* ctx, char* token, int size) {
  if (token == nullptr || size < 1) return 0;
  const std::string trans = Transcription(ctx, token);
  if (trans.empty()) return 0;
  std::snprintf(token, static_cast<size_t>(size), "%s", trans.c_str());
  return 1;
}

int SayToken(DialogContext* ctx, const char* token, int pauseMs) {
  if (token == nullptr || *token == '\0') return 0;
  const std::string trans = Transcription(ctx, token);
  // The raw token is the fallback both when there is no transcription and when the host refuses to
  // play it.
  int played = trans.empty() ? 0 : ctx->PlayText(ctx, trans.c_str());
  if (!played) played = ctx->PlayText(ctx, token);
  if (!played) return 0;
  if (pauseMs > 0) PlayPause(ctx, pauseMs);
  return played;
}

int SpeakContactName(DialogContext* ctx, const ContactRecord* contact) {
  std::string text;
  // The title is appended as written, without a soundslike lookup.
  if (contact->title1[0]) {
    AppendName(text, contact->title1);
    AppendName(text, " ");
  }
  if (contact->firstname1[0]) {
    AppendSpoken(ctx, text, contact->firstname1, " ");
    // A second first name is used only when there is a first one.
    if (contact->firstname2[0]) AppendSpoken(ctx, text, contact->firstname2, " ");
  }
  if (contact->lastname1[0]) {
    AppendSpoken(ctx, text, contact->lastname1, "");
    // lastname1 is appended with nothing after it, so the space before lastname2 is added here.
    if (contact->lastname2[0]) {
      AppendName(text, " ");
      AppendSpoken(ctx, text, contact->lastname2, "");
    }
  }
  if (contact->department[0]) {
    AppendName(text, ", ");
    AppendSpoken(ctx, text, contact->department, " ");
  }
  // The name's play result is ignored; the caller gets the pause's result.
  ctx->PlayText(ctx, text.c_str());
  return ctx->PlayText(ctx, "@100");
}

int SpeakContactFormalName(DialogContext* ctx, const ContactRecord* contact) {
  std::string text;
  if (contact->gender[0]) AppendSpoken(ctx, text, contact->gender, " ");
  if (contact->title1[0]) {
    AppendName(text, contact->title1);
    AppendName(text, " ");
  } else if (!contact->gender[0] && contact->firstname1[0]) {
    AppendSpoken(ctx, text, contact->firstname1, " ");
  }
  if (contact->lastname1[0]) {
    AppendSpoken(ctx, text, contact->lastname1, " ");
    if (contact->lastname2[0]) AppendSpoken(ctx, text, contact->lastname2, " ");
  }
  ctx->PlayText(ctx, text.c_str());
  return ctx->PlayText(ctx, "@200");
}

void SpeakAllContactNames(DialogContext* ctx) {
  const uint32_t start = ClockTickCount();
  {
    DbQuery q(ctx, "SELECT contactid FROM contact ORDER BY lastname1", kContactListSqlMax);
    while (q.Fetch()) {
      const char* id = q.Field("contactid");
      if (id == nullptr || *id == '\0') continue;
      // Copied first: the lookup runs queries of its own.
      const std::string contactid = id;
      ContactRecord contact;
      // Contacts whose lookup fails are skipped without a log line.
      if (!ContactLookup(ctx, &contact, contactid.c_str())) continue;
      SpeakContactName(ctx, &contact);
      SpeakContactFormalName(ctx, &contact);
    }
  }
  // The unsigned tick difference stays correct across a counter wrap before it is cast to int.
  Log("generated all prompts in %d ms", static_cast<int>(ClockTickCount() - start));
}
