// Spoken output through the tables prompts and soundslike.
#include "prompts.h"

#include <cstdio>
#include <string>

#include "clock.h"
#include "contacts.h"
#include "log.h"
#include "sqlquote.h"

namespace {

// Widths of the statement buffers; a statement that would not fit is not run.
constexpr size_t kPromptSqlMax = 259;
constexpr size_t kContactListSqlMax = 511;
constexpr int kTokenSize = 256;
constexpr size_t kNameTextMax = 1023;

// Runs a query unless the statement exceeds its buffer; -1 when not run.
int RunQuery(DialogContext* ctx, const std::string& sql, size_t maxLen) {
  if (sql.size() > maxLen) return -1;
  return ctx->ODBCQuery(ctx, sql.c_str());
}

int PlayPause(DialogContext* ctx, int ms) {
  char item[16];
  std::snprintf(item, sizeof item, "@%d", ms);
  return ctx->PlayText(ctx, item);
}

std::string SoundslikeSql(const char* token) {
  return "SELECT trans FROM soundslike WHERE token = '" + SqlQuote(token) + "' ORDER BY rank";
}

// Copies a name field into a token and replaces it by its transcription.
void TranscribedToken(DialogContext* ctx, const char* field, char (&token)[kTokenSize]) {
  std::snprintf(token, sizeof token, "%s", field);
  SoundslikeLookup(ctx, token, sizeof token);
}

void AppendName(std::string& text, const char* part) {
  text += part;
  if (text.size() > kNameTextMax) text.resize(kNameTextMax);
}

}  // namespace

int PlayPrompt(DialogContext* ctx, const char* label, int pauseMs) {
  if (label == nullptr || *label == '\0') return 0;
  const std::string sql = "SELECT * FROM prompts WHERE label = '" + SqlQuote(label) + "'";
  const int q = RunQuery(ctx, sql, kPromptSqlMax);
  if (q == -1) return 0;
  int played = 0;
  if (!ctx->ODBCFetch(q)) {
    Log("dialog error: prompt '%s' missing in database", label);
  } else {
    const char* text = ctx->ODBCGetField(q, "text");
    if (text == nullptr || *text == '\0') {
      Log("dialog warning: prompt '%s': text field is empty", label);
    } else {
      played = ctx->PlayText(ctx, text);
      if (played && pauseMs > 0) PlayPause(ctx, pauseMs);
    }
  }
  ctx->ODBCClose(q);
  return played;
}

void PlayGreetingByTime(DialogContext* ctx, unsigned secondsOfDay) {
  const char* label = nullptr;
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
    if (*p < '0' || *p > '9') continue;
    const char item[2] = {*p, '\0'};
    ctx->PlayText(ctx, item);
    ctx->PlayText(ctx, "@400");
  }
}

int SoundslikeLookup(DialogContext* ctx, char* token, int size) {
  if (token == nullptr || size < 1) return 0;
  const int q = RunQuery(ctx, SoundslikeSql(token), kPromptSqlMax);
  if (q == -1) return 0;
  int found = 0;
  if (ctx->ODBCFetch(q)) {
    const char* trans = ctx->ODBCGetField(q, "trans");
    if (trans != nullptr && *trans != '\0') {
      std::snprintf(token, static_cast<size_t>(size), "%s", trans);
      found = 1;
    }
  }
  ctx->ODBCClose(q);
  return found;
}

int SayToken(DialogContext* ctx, const char* token, int pauseMs) {
  if (token == nullptr || *token == '\0') return 0;
  int played = 0;
  const int q = RunQuery(ctx, SoundslikeSql(token), kPromptSqlMax);
  if (q != -1) {
    if (ctx->ODBCFetch(q)) {
      const char* trans = ctx->ODBCGetField(q, "trans");
      if (trans != nullptr && *trans != '\0') played = ctx->PlayText(ctx, trans);
    }
    ctx->ODBCClose(q);
  }
  if (!played) played = ctx->PlayText(ctx, token);
  if (!played) return 0;
  if (pauseMs > 0) PlayPause(ctx, pauseMs);
  return played;
}

int SpeakContactName(DialogContext* ctx, const ContactRecord* contact) {
  std::string text;
  char token[kTokenSize];
  if (contact->title1[0]) {
    AppendName(text, contact->title1);
    AppendName(text, " ");
  }
  if (contact->firstname1[0]) {
    TranscribedToken(ctx, contact->firstname1, token);
    AppendName(text, token);
    AppendName(text, " ");
    if (contact->firstname2[0]) {
      TranscribedToken(ctx, contact->firstname2, token);
      AppendName(text, token);
      AppendName(text, " ");
    }
  }
  if (contact->lastname1[0]) {
    TranscribedToken(ctx, contact->lastname1, token);
    AppendName(text, token);
    if (contact->lastname2[0]) {
      TranscribedToken(ctx, contact->lastname2, token);
      AppendName(text, " ");
      AppendName(text, token);
    }
  }
  if (contact->department[0]) {
    TranscribedToken(ctx, contact->department, token);
    AppendName(text, ", ");
    AppendName(text, token);
    AppendName(text, " ");
  }
  ctx->PlayText(ctx, text.c_str());
  return ctx->PlayText(ctx, "@100");
}

int SpeakContactFormalName(DialogContext* ctx, const ContactRecord* contact) {
  std::string text;
  char token[kTokenSize];
  if (contact->gender[0]) {
    TranscribedToken(ctx, contact->gender, token);
    AppendName(text, token);
    AppendName(text, " ");
  }
  if (contact->title1[0]) {
    AppendName(text, contact->title1);
    AppendName(text, " ");
  } else if (!contact->gender[0] && contact->firstname1[0]) {
    TranscribedToken(ctx, contact->firstname1, token);
    AppendName(text, token);
    AppendName(text, " ");
  }
  if (contact->lastname1[0]) {
    TranscribedToken(ctx, contact->lastname1, token);
    AppendName(text, token);
    AppendName(text, " ");
    if (contact->lastname2[0]) {
      TranscribedToken(ctx, contact->lastname2, token);
      AppendName(text, token);
      AppendName(text, " ");
    }
  }
  ctx->PlayText(ctx, text.c_str());
  return ctx->PlayText(ctx, "@200");
}

void SpeakAllContactNames(DialogContext* ctx) {
  const uint32_t start = ClockTickCount();
  const int q = RunQuery(ctx, "SELECT contactid FROM contact ORDER BY lastname1", kContactListSqlMax);
  if (q != -1) {
    while (ctx->ODBCFetch(q)) {
      const char* id = ctx->ODBCGetField(q, "contactid");
      if (id == nullptr || *id == '\0') continue;
      // Copied first: the lookup runs queries of its own.
      const std::string contactid = id;
      ContactRecord contact;
      if (!ContactLookup(ctx, &contact, contactid.c_str())) continue;
      SpeakContactName(ctx, &contact);
      SpeakContactFormalName(ctx, &contact);
    }
    ctx->ODBCClose(q);
  }
  Log("generated all prompts in %d ms", static_cast<int>(ClockTickCount() - start));
}
