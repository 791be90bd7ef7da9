// Test plug-in of the host stand-in. The called number picks what it does:
//   "refuse"    StartRequest answers 1
//   "callback"  StartRequest answers 2; the call-back leg (Inbound 0) dials
//               the caller and greets
//   "pause"     waits in one-second steps until the hang-up flag is set
//   "digits"    a prompt, then keys read with 3000 ms time-outs until none
//   "together"  meets a second dialog of this plug-in at the same time
//   "oldversion" declares interface version 24
//   "throw", "segv", "bus", "fpe": Start fails by a C++ exception or by
//               the fault signal, after a first prompt; "throw-request"
//               throws in StartRequest
//   "hostcrash" hands the host a bad pointer (the host itself faults)
//   "" (a queue pass, as kvhost serve runs it): counts the queue rows, then
//               pauses 50 ms
//   anything else: one call that uses every host function (the demo)
// What the host functions return is spoken as text, so it shows in the
// transcript.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "clock.h"
#include "host_interface.h"
#include "request_packet.h"

namespace {

std::atomic<int> g_together{0};

bool Is(const DialogContext* ctx, const char* mode) { return std::strcmp(ctx->CalledNumber, mode) == 0; }

void Say(DialogContext* ctx, const std::string& text) { ctx->PlayText(ctx, text.c_str()); }

// The text of a prompt label from the database, or the label itself.
std::string Prompt(DialogContext* ctx, const char* label) {
  std::string sql = std::string("SELECT * FROM prompts WHERE label = '") + label + "'";
  int h = ctx->ODBCQuery(ctx, sql.c_str());
  std::string text = label;
  if (h < 0) return text;
  if (ctx->ODBCFetch(h)) {
    const char* t = ctx->ODBCGetField(h, "TEXT");
    if (t) text = t;
  }
  ctx->ODBCClose(h);
  return text;
}

void WaitForHangup(DialogContext* ctx) {
  while (!ctx->HangupFlag) {
    ctx->AliveTime = uint32_t(ClockNowSeconds());
    ClockSleep(1000);
  }
}

void ReadDigits(DialogContext* ctx) {
  Say(ctx, "Bitte waehlen");
  std::string keys;
  for (int round = 0; round < 20 && !ctx->HangupFlag; ++round) {
    int key = ctx->GetDigit(ctx, 3000);
    if (!key) break;
    keys += char(key);
  }
  Say(ctx, "keys " + keys);
}

void Together(DialogContext* ctx) {
  // Real time on purpose: both dialogs must be inside Start at once.
  g_together.fetch_add(1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_together.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Say(ctx, g_together.load() >= 2 ? "met the other dialog" : "alone");
}

// Records the caller until 3 s of silence after speech, 60 s at most.
void Record(DialogContext* ctx) {
  std::string path = std::string("/record/msg_") + ctx->CallerNumber + ".pcm";
  if (!ctx->RecordStart(ctx, path.c_str(), 0)) return;
  ctx->SilenceMs = 0;
  uint32_t started = ClockTickCount();
  while (!ctx->HangupFlag) {
    ClockSleep(500);
    uint32_t elapsed = ClockTickCount() - started;
    if (elapsed >= 60000) break;
    if (elapsed >= 8000 && ctx->SilenceMs >= 3000) break;
  }
  ctx->RecordStop(ctx);
  Say(ctx, std::string("recorded ") + (ctx->RecordFile[0] ? "a file" : "nothing"));
}

void EveryFunction(DialogContext* ctx) {
  ctx->SetVolume(ctx, 80);
  Say(ctx, Prompt(ctx, "p_hello"));
  Say(ctx, "@500");
  Say(ctx, "greeting_" + std::string(ctx->CalledNumber) + "_missing");  // no such recording
  Say(ctx, Prompt(ctx, "p_ab_leaveyourmsg"));
  int key = ctx->GetDigit(ctx, 5000);
  ctx->ClearDigits(ctx);
  Say(ctx, std::string("key ") + (key ? char(key) : '-'));
  ctx->WaitPlayEnd(ctx);
  Record(ctx);
  char sql[640];
  std::snprintf(sql, sizeof sql,
                "INSERT INTO logfile (userid, sortid, datetime, phone_remote, phone_local, result) "
                "VALUES ('0', '%08x', NOW(), '%s', '%s', 'Test')",
                ~uint32_t(ClockNowSeconds()), ctx->CallerNumber, ctx->CalledNumber);
  int exec = ctx->ODBCExec(ctx, sql);
  int h = ctx->ODBCQuery(ctx, "SELECT * FROM logfile ORDER BY sortid");
  uint32_t when = 0;
  if (h >= 0) {
    if (ctx->ODBCFetch(h)) when = ctx->ODBCGetTime(h, "datetime");
    ctx->ODBCClose(h);
  }
  Say(ctx, "database " + std::to_string(exec) + " " + std::to_string(int64_t(when) - ctx->CallStartTime) + " s");
  int called = ctx->MakeCall(ctx, 0, "0301111", 0);
  Say(ctx, "makecall " + std::to_string(called) + " " + std::to_string(ctx->CallResult));
  int joined = ctx->ConnectTo(ctx, "0302222", 0, 20);
  Say(ctx, "connect " + std::to_string(joined) + " " + std::to_string(ctx->ConnectResult) + " " +
               std::to_string(ctx->ConnectAbort));
  MailMessage* mail = ctx->MailCreate(nullptr, "a@example.org", "Betreff");
  int sent = 0;
  if (mail) {
    int part = ctx->MailAddPart(mail, 0, "multipart/mixed", nullptr, MAILPART_TEXT);
    ctx->MailAddPart(mail, part, "text/plain", "Hallo", MAILPART_TEXT);
    mail->Recipient = "a@example.org";
    sent = ctx->MailSend(mail, 0, 0);
    mail->Recipient = nullptr;
    ctx->MailFree(mail);
  }
  int pages = -1;
  int fax = ctx->FaxConvertDocument("x", 1, "/fax.out/x", FAXDOC_PDF, &pages);
  int rx = ctx->FaxConvertReceived(ctx->FaxHandle, "/fax.in/x", FAXDOC_PDF, nullptr);
  int report = ctx->FaxCreateReport(nullptr, "x", 1, "/fax.out/x.pdf");
  int print = ctx->FaxPrintReceived(ctx->FaxHandle, "lp", "Fax");
  int sentFax = ctx->SendFax(ctx, "0303333", 0, nullptr);
  Say(ctx, "mail " + std::to_string(sent) + " fax " + std::to_string(fax) + std::to_string(pages) +
               std::to_string(rx) + std::to_string(report) + std::to_string(print) + std::to_string(sentFax));
  char* copy = ctx->HostStrDup("copy");
  auto* packet = static_cast<RequestPacket*>(ctx->HostAlloc(kRequestPacketSize));
  int submitted = ctx->SubmitRequest("kvtestplug.kvd", "txpage.kvd", packet);
  char attribute[16] = "x";
  char slots[2 * kDirSidSlotSize];
  int dir = ctx->DirOpen(ctx);
  int attr = ctx->DirGetAttribute(ctx, "S-1-5-21-1", "mail", attribute, sizeof attribute);
  int found = ctx->DirSearch(ctx, slots, 2, "mail", "a@example.org");
  SetContextWords(ctx, 1, 2, 3, 4);
  Say(ctx, std::string("memory ") + (copy && std::strcmp(copy, "copy") == 0 ? "ok" : "bad") + " submit " +
               std::to_string(submitted) + " directory " + std::to_string(dir) + std::to_string(attr) +
               std::to_string(found) + (attribute[0] ? "x" : ""));
  Say(ctx, Prompt(ctx, "p_bye"));
  ctx->WaitPlayEnd(ctx);
  ctx->HangUp(ctx);
}

// The faults of the crash modes, written as machine instructions so that
// neither the optimizer nor a sanitizer takes them away.
volatile uintptr_t g_badAddress = 8;
volatile int g_zero = 0;

__attribute__((noinline)) void WriteToAddressEight() {
  const uintptr_t address = g_badAddress;
  asm volatile("movl $1, (%0)" : : "r"(address) : "memory");
}

__attribute__((noinline)) int DivideByZero() {
  int quotient = 1;
  const int divisor = g_zero;
  asm volatile("cltd\n\tidivl %1" : "+a"(quotient) : "r"(divisor) : "rdx");
  return quotient;
}

// Reads a mapped page of a file that holds no byte: SIGBUS.
__attribute__((noinline, no_sanitize("address"))) int ReadPastTheFile() {
  // No object with a destructor in this frame: the host drops it at the fault.
  const char* tmp = getenv("TMPDIR");
  char path[512];
  snprintf(path, sizeof path, "%s/kvtestplug-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  unlink(path);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) return -1;
  return *static_cast<volatile char*>(page);
}

bool Crash(DialogContext* ctx) {
  if (Is(ctx, "throw")) throw std::runtime_error("kvtestplug gives up");
  if (Is(ctx, "segv")) WriteToAddressEight();
  if (Is(ctx, "fpe")) return DivideByZero() != 0;
  if (Is(ctx, "bus")) return ReadPastTheFile() != 0;
  if (Is(ctx, "hostcrash")) ctx->PlayText(ctx, reinterpret_cast<const char*>(16));
  return false;
}

}  // namespace

KOVA_EXPORT const char* GetInfo(int32_t* flags) {
  if (flags) *flags = 0x1234;
  return "KOVATEL Testdialog";
}

KOVA_EXPORT int StartRequest(DialogContext* ctx) {
  if (Is(ctx, "refuse")) return 1;
  if (Is(ctx, "throw-request")) throw 42;
  if (Is(ctx, "callback") && ctx->Inbound) return 2;
  return 0;
}

KOVA_EXPORT int Start(DialogContext* ctx) {
  ctx->DeclareVersion(ctx, Is(ctx, "oldversion") ? 24 : kDialogInterfaceVersion, kDialogContextSize);
  if (Is(ctx, "")) {
    int h = ctx->ODBCQuery(ctx, "SELECT count(*) AS n FROM pagejobs");
    int rows = h >= 0 && ctx->ODBCFetch(h) ? ctx->ODBCGetInt(h, "n") : -1;
    if (h >= 0) ctx->ODBCClose(h);
    Say(ctx, "queue " + std::to_string(rows) + ((ctx->HostFlags & 0x20000000u) ? " reset" : ""));
    ClockSleep(50);
  } else if (Is(ctx, "pause")) WaitForHangup(ctx);
  else if (Is(ctx, "digits")) ReadDigits(ctx);
  else if (Is(ctx, "together")) Together(ctx);
  else if (Is(ctx, "callback")) {
    int connected = ctx->MakeCall(ctx, 0, ctx->CallerNumber, 0);
    Say(ctx, connected ? Prompt(ctx, "p_hello_callback") : "no answer");
  } else if (Is(ctx, "throw") || Is(ctx, "segv") || Is(ctx, "fpe") || Is(ctx, "bus") || Is(ctx, "hostcrash")) {
    Say(ctx, "about to fail");
    Crash(ctx);
    Say(ctx, "still here");
  } else if (!Is(ctx, "oldversion")) {
    EveryFunction(ctx);
  }
  return 0;
}
