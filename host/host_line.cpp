// The scripted line: prompts, keys, recording and calls of one dialog on its
// clock. Every function runs on the dialog's own thread.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "host_line.h"

#include "host_dialog_state.h"
#include "log.h"
#include "vpath.h"

namespace {

// Speaking time of one character of text.
constexpr int64_t kMsPerCharacter = 60;
// A sample at or below this magnitude counts as silence.
constexpr int kSilenceLevel = 256;

bool Gone(HostDialog* d) { return __atomic_load_n(&d->ctx->HangupFlag, __ATOMIC_ACQUIRE) != 0; }

// Length in ms of the recording file at path (raw 8 kHz 16-bit), -1 when it
// is not a regular file.
int64_t RecordingMs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size) / 16;
}

// A stored-recording name: no blank, no path, and a file-name shape.
bool LooksLikeRecordingName(const std::string& item) {
  if (item.empty() || item.find('/') != std::string::npos) return false;
  bool underscore = false;
  for (char c : item) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.')) return false;
    if (c == '_') underscore = true;
  }
  size_t n = item.size();
  bool pcm = n > 4 && strcasecmp(item.c_str() + n - 4, ".pcm") == 0;
  return underscore || pcm;
}

void Queue(HostDialog* d, int64_t ms) {
  d->playUntilMs = std::max(d->playUntilMs, d->nowMs) + ms;
}

// Drops the prompts still queued (a key cut them short).
void CutPrompts(HostDialog* d) {
  if (d->playUntilMs > d->nowMs) HostDialogNote(d, "prompts cut short");
  d->playUntilMs = d->nowMs;
}

int16_t SpeechSample(const HostDialog* d, int64_t sample) {
  // sample counts from the start of the dialog at 8 samples per ms
  int16_t value = 0;
  for (const HostLine::Speech& s : d->line.speech) {
    int64_t first = s.atMs * 8;
    if (sample >= first && sample < first + int64_t(s.samples.size()))
      value = s.samples[size_t(sample - first)];
  }
  return value;
}

// The real path of a virtual path below "/record/"; empty for any other.
std::string RecordPath(const std::string& vpath) {
  static const char kPrefix[] = "/record/";
  if (strncasecmp(vpath.c_str(), kPrefix, sizeof kPrefix - 1) != 0) return "";
  char path[260];
  return ResolveVirtualPath(path, sizeof path, vpath.c_str()) ? path : "";
}

// The dialog of ctx, its clock brought up to the present when it runs in
// real time (the plug-in's own work between two calls takes time too).
HostDialog* LineOf(DialogContext* ctx) {
  HostDialog* d = HostDialogOf(ctx);
  if (d) HostDialogCatchUp(d);
  return d;
}

// The number the called party sees, as the transcript shows it: an empty
// PresentedNumber is the line's own number, "remote" the caller's.
std::string Presenting(const DialogContext* ctx) {
  std::string shown(ctx->PresentedNumber, strnlen(ctx->PresentedNumber, sizeof ctx->PresentedNumber));
  if (shown.empty()) return "presenting the line's number";
  if (strcasecmp(shown.c_str(), "remote") == 0)
    shown.assign(ctx->CallerNumber, strnlen(ctx->CallerNumber, sizeof ctx->CallerNumber));
  return "presenting \"" + shown + "\"";
}

int Fail(HostDialog* d, const char* what) {
  HostDialogNote(d, "%s", what);
  return 0;
}

}  // namespace

namespace {
// The bytes the recording's file holds.
long long RecordedBytes(const HostDialog* d) {
  struct stat st {};
  return stat(d->ctx->RecordFile, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// A recording whose file takes no more (a full disk, a size limit): the
// file keeps what it got and the log says why. The line is still listened
// to, so that the caller's silence ends the message as usual.
void RecordWriteFailed(HostDialog* d, int error) {
  d->recordFailed = true;
  fflush(d->record);
  Log("error: kvhost: cannot write the recording %s: %s; it ends after %lld bytes", d->ctx->RecordFile,
      std::strerror(error), RecordedBytes(d));
}
}  // namespace

void HostLineRecordFlush(HostDialog* d, bool close) {
  if (!d->record) return;
  int64_t upTo = (std::max(d->nowMs, d->recordStartMs) - d->recordStartMs) * 8;
  int64_t offset = (d->recordStartMs - d->startMs) * 8;
  int16_t buffer[4096];
  while (d->recordSamples < upTo) {
    size_t n = size_t(std::min<int64_t>(upTo - d->recordSamples, 4096));
    for (size_t i = 0; i < n; ++i) {
      int16_t s = SpeechSample(d, offset + d->recordSamples + int64_t(i));
      buffer[i] = s;
      d->silentSamples = std::abs(int(s)) <= kSilenceLevel ? d->silentSamples + 1 : 0;
    }
    if (!d->recordFailed && fwrite(buffer, sizeof(int16_t), n, d->record) != n) RecordWriteFailed(d, errno);
    d->recordSamples += int64_t(n);
  }
  __atomic_store_n(&d->ctx->SilenceMs, int32_t(std::min<int64_t>(d->silentSamples / 8, INT32_MAX)),
                   __ATOMIC_RELEASE);
  if (close) {
    // The last buffered bytes reach the file here: a full disk may show
    // only now.
    if (fclose(d->record) != 0 && !d->recordFailed) RecordWriteFailed(d, errno);
    d->record = nullptr;
    if (d->recordFailed)
      HostDialogNote(d, "record end %s %lld bytes (of %lld heard)", d->recordVirtual.c_str(), RecordedBytes(d),
                     static_cast<long long>(d->recordSamples * 2));
    else
      HostDialogNote(d, "record end %s %lld bytes", d->recordVirtual.c_str(),
                     static_cast<long long>(d->recordSamples * 2));
  }
}

int HostLinePlayText(DialogContext* ctx, const char* item) {
  HostDialog* d = LineOf(ctx);
  if (!d || !item) return 0;
  if (Gone(d)) return 0;
  std::string text(item);
  if (text.size() > 1 && text[0] == '@' &&
      text.find_first_not_of("0123456789", 1) == std::string::npos) {
    int64_t ms = std::strtoll(text.c_str() + 1, nullptr, 10);
    Queue(d, ms);
    HostDialogNote(d, "play pause %lld ms", static_cast<long long>(ms));
    return 1;
  }
  if (LooksLikeRecordingName(text)) {
    std::string name = text;
    size_t n = name.size();
    if (!(n > 4 && strcasecmp(name.c_str() + n - 4, ".pcm") == 0)) name += ".pcm";
    std::string path = RecordPath("/record/" + name);
    int64_t ms = path.empty() ? -1 : RecordingMs(path);
    if (ms < 0) {
      HostDialogNote(d, "play recording %s missing", text.c_str());
      return 0;
    }
    Queue(d, ms);
    HostDialogNote(d, "play recording %s %lld ms", text.c_str(), static_cast<long long>(ms));
    return 1;
  }
  int64_t ms = int64_t(text.size()) * kMsPerCharacter;
  Queue(d, ms);
  HostDialogNote(d, "play text \"%s\" %lld ms", text.c_str(), static_cast<long long>(ms));
  return 1;
}

int HostLineSetVolume(DialogContext* ctx, int percent) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  HostDialogNote(d, "volume %d", percent);
  return 1;
}

int HostLineWaitPlayEnd(DialogContext* ctx) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  if (d->playUntilMs > d->nowMs) HostDialogAdvance(d, d->playUntilMs, false);
  d->playUntilMs = std::min(d->playUntilMs, d->nowMs);
  return 1;
}

int HostLineGetDigit(DialogContext* ctx, int timeoutMs) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  if (!Gone(d)) {
    // The queued prompts play first; a key typed before or during them cuts them short.
    HostDialogAdvance(d, d->playUntilMs, true);
    if (!d->typed.empty()) CutPrompts(d);
    if (d->typed.empty() && timeoutMs > 0 && !Gone(d))
      HostDialogAdvance(d, d->nowMs + timeoutMs, true);
  }
  if (d->typed.empty() || Gone(d)) {
    HostDialogNote(d, "getdigit %d: none", timeoutMs);
    return 0;
  }
  char key = d->typed[0];
  d->typed.erase(0, 1);
  HostDialogNote(d, "getdigit %d: %c", timeoutMs, key);
  return static_cast<unsigned char>(key);
}

int HostLineClearDigits(DialogContext* ctx) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  HostDialogAdvance(d, d->nowMs, false);  // keys due now are typed already
  if (!d->typed.empty()) HostDialogNote(d, "keys cleared: %s", d->typed.c_str());
  d->typed.clear();
  return 1;
}

int HostLineRecordStart(DialogContext* ctx, const char* virtualPath, int reserved) {
  HostDialog* d = LineOf(ctx);
  if (!d || !virtualPath) return 0;
  if (Gone(d)) return Fail(d, "record refused: line down");
  std::string path = RecordPath(virtualPath);
  if (path.empty() || path.size() >= sizeof ctx->RecordFile) {
    Log("error: kvhost: cannot record into '%s'", virtualPath);
    HostDialogNote(d, "record refused %s", virtualPath);
    return 0;
  }
  HostLineRecordFlush(d, true);
  d->record = fopen(path.c_str(), "wb");
  if (!d->record) {
    Log("error: kvhost: cannot create %s", path.c_str());
    HostDialogNote(d, "record refused %s", virtualPath);
    return 0;
  }
  std::memset(ctx->RecordFile, 0, sizeof ctx->RecordFile);
  std::memcpy(ctx->RecordFile, path.data(), path.size());
  d->recordVirtual = virtualPath;
  d->recordStartMs = d->nowMs;
  d->recordSamples = 0;
  d->silentSamples = 0;
  d->recordFailed = false;
  __atomic_store_n(&ctx->SilenceMs, 0, __ATOMIC_RELEASE);
  HostDialogNote(d, "record start %s", virtualPath);
  return 1;
}

int HostLineRecordStop(DialogContext* ctx) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  HostLineRecordFlush(d, true);
  return 1;
}

int HostLineMakeCall(DialogContext* ctx, int reserved1, const char* number, int reserved2) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  if (!number || !*number) {
    // Nothing to dial: the line refuses the call at once; no scripted
    // outcome is used up.
    __atomic_store_n(&ctx->CallResult, uint32_t(REASON_INVALID_NUMBER_FORMAT), __ATOMIC_RELEASE);
    HostDialogNote(d, "dial refused: no number (0x%04x)", unsigned(REASON_INVALID_NUMBER_FORMAT));
    return 0;
  }
  HostCallOutcome outcome;
  if (!d->line.calls.empty()) {
    outcome = d->line.calls.front();
    d->line.calls.pop_front();
  }
  HostDialogNote(d, "dial %s %s", number ? number : "", Presenting(ctx).c_str());
  HostDialogAdvance(d, d->nowMs + outcome.setupMs, false);
  if (outcome.connected && !d->callerGone) {
    __atomic_store_n(&ctx->CallResult, 0u, __ATOMIC_RELEASE);
    HostDialogNote(d, "call connected");
    // The party called is the line's party from now on.
    if (outcome.talkMs >= 0) {
      int64_t at = d->nowMs - d->startMs + outcome.talkMs;
      if (d->line.hangupMs < 0 || at < d->line.hangupMs) d->line.hangupMs = at;
    }
    return 1;
  }
  uint32_t reason = outcome.connected ? uint32_t(REASON_NORMAL_CLEARING) : outcome.reason;
  __atomic_store_n(&ctx->CallResult, reason, __ATOMIC_RELEASE);
  HostDialogNote(d, "call failed 0x%04x", reason);
  return 0;
}

int HostLineConnectTo(DialogContext* ctx, const char* number, int reserved, int setupTimeoutSec) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  __atomic_store_n(&ctx->ConnectAbort, 0, __ATOMIC_RELEASE);
  if (!number || !*number) {
    __atomic_store_n(&ctx->ConnectResult, uint32_t(REASON_INVALID_NUMBER_FORMAT), __ATOMIC_RELEASE);
    HostDialogNote(d, "connect refused: no number (0x%04x)", unsigned(REASON_INVALID_NUMBER_FORMAT));
    return 0;
  }
  HostCallOutcome outcome;
  if (!d->line.connects.empty()) {
    outcome = d->line.connects.front();
    d->line.connects.pop_front();
  }
  HostDialogNote(d, "connect %s (set-up %d s) %s", number, setupTimeoutSec, Presenting(ctx).c_str());
  // A party that answers (or refuses) only after the set-up time-out is
  // never reached: the line gives up at the time-out, as with no answer.
  const bool timedOut = setupTimeoutSec > 0 && outcome.setupMs > int64_t(setupTimeoutSec) * 1000;
  const int64_t setup = timedOut ? int64_t(setupTimeoutSec) * 1000 : outcome.setupMs;
  // The local party who hangs up (or a cut of the line) during the set-up
  // ends the attempt then: the host gives up on the other side at once.
  const int64_t outcomeAt = d->nowMs + setup;
  int64_t until = outcomeAt;
  if (d->line.hangupMs >= 0) until = std::min(until, d->startMs + d->line.hangupMs);
  until = std::max(std::min(until, d->startMs + d->limitMs), d->nowMs);
  HostDialogAdvance(d, until, false);
  if (timedOut && !d->callerGone) {
    __atomic_store_n(&ctx->ConnectResult, uint32_t(REASON_NORMAL_CLEARING), __ATOMIC_RELEASE);
    HostDialogNote(d, "connect failed 0x%04x: set-up timed out after %d s", unsigned(REASON_NORMAL_CLEARING),
                   setupTimeoutSec);
    return 0;
  }
  if (outcome.connected && !d->callerGone) {
    __atomic_store_n(&ctx->ConnectResult, 0u, __ATOMIC_RELEASE);
    HostDialogNote(d, "connect joined");
    d->joinedNumber = number ? number : "";
    d->joinedAtMs = d->nowMs;
    d->joinedHangupMs = outcome.talkMs >= 0 ? d->nowMs + outcome.talkMs : -1;
    d->joinedEnded = false;
    return 1;
  }
  bool abort = outcome.localAbort || d->callerGone;
  // An attempt given up before the other side answered or refused has no
  // reason of that side.
  const bool givenUp = d->callerGone && d->nowMs < outcomeAt;
  uint32_t reason = outcome.connected || givenUp ? uint32_t(REASON_NORMAL_CLEARING) : outcome.reason;
  __atomic_store_n(&ctx->ConnectResult, reason, __ATOMIC_RELEASE);
  if (abort) __atomic_store_n(&ctx->ConnectAbort, -1, __ATOMIC_RELEASE);
  HostDialogNote(d, "connect failed 0x%04x%s", reason, abort ? " (local abort)" : "");
  return 0;
}

int HostLineRejectCall(DialogContext* ctx) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  HostDialogNote(d, "reject");
  HostLineDown(d);
  return 1;
}

int HostLineHangUp(DialogContext* ctx) {
  HostDialog* d = LineOf(ctx);
  if (!d) return 0;
  if (!Gone(d)) HostDialogNote(d, "hangup");
  HostLineDown(d);
  return 1;
}

void HostLineDown(HostDialog* d) {
  HostLineRecordFlush(d, true);
  d->callerGone = true;
  __atomic_store_n(&d->ctx->HangupFlag, 1, __ATOMIC_RELEASE);
  if (d->joinedAtMs >= 0 && !d->joinedEnded) {
    d->joinedEnded = true;
    HostDialogNote(d, "joined call with %s ended after %lld s", d->joinedNumber.c_str(),
                   static_cast<long long>((d->nowMs - d->joinedAtMs) / 1000));
  }
}

void HostLineCarryJoinedCall(HostDialog* d) {
  if (d->joinedAtMs < 0 || d->joinedEnded) return;
  // A dialog in real time has no scripted line to go on with: its joined
  // call ends with Start.
  if (!d->virtualTime) {
    HostLineDown(d);
    return;
  }
  if (!d->callerGone) HostDialogNote(d, "joined call with %s goes on", d->joinedNumber.c_str());
  // Keys typed now are for the other party; the call runs until a hang-up or
  // the line's cut, which always comes.
  while (!d->callerGone) {
    d->typed.clear();
    HostDialogAdvance(d, d->startMs + d->limitMs, true);
  }
  HostLineDown(d);
}
