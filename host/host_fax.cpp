#include "host_fax.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>

#include "clock.h"
#include "convert.h"
#include "appdata.h"
#include "files.h"
#include "host_dialog_state.h"
#include "log.h"
#include "partialfile.h"
#include "profile.h"
#include "request_packet.h"
#include "sharedfile.h"
#include "report.h"
#include "strhelpers.h"

namespace {

std::once_flag g_faxInit;

void FaxReady() {
  std::call_once(g_faxInit, [] { FaxLibInit(); });
}

int Slot(uint32_t faxHandle) { return faxHandle < uint32_t(kFaxSlotCount) ? int(faxHandle) : -1; }

// Keeps a document that is not an SFF as it came, under its own extension.
int KeepRaw(const void* data, uint32_t size, const char* path) {
  const auto* d = static_cast<const uint8_t*>(data);
  const char* ext = FaxDataKind(data, int(size)) == 2                   ? ".tif"
                    : size >= 4 && memcmp(d, "%PDF", 4) == 0 ? ".pdf"
                                                                        : ".dat";
  std::string target(path);
  target.resize(target.size() + 8);
  if (!ReplaceExtension(target.data(), target.size(), ext)) return 0;
  target.resize(strlen(target.c_str()));
  if (FileWriteAll(target.c_str(), data, size)) return 1;
  Log("file write error: can't write <%s>", target.c_str());
  RemovePartialFile(target.c_str());
  return 0;
}

}  // namespace

int HostFaxConvertReceived(uint32_t faxHandle, const char* path, int formats, int* pageCount) {
  FaxReady();
  if (pageCount) *pageCount = 0;
  int pages = 0, complete = 0;
  int result = FaxConvertEx(Slot(faxHandle), path, formats, &pages, &complete);
  if (pageCount) *pageCount = pages;
  // A fax that lost pages keeps what arrived, as it arrived, beside what
  // was converted (the lost pages are logged with their numbers).
  if (pages > 0 && !complete && !(result & kFaxOutSff)) {
    if (FaxDataWriteRaw(Slot(faxHandle), path)) {
      result |= kFaxOutSff;
      Log("fax warning: %d page%s of the received fax converted, the rest was lost; the fax is kept as SFF", pages,
          pages == 1 ? "" : "s");
    }
  }
  return result;
}

int HostFaxConvertDocument(const void* data, uint32_t size, const char* path, int formats,
                           int* pageCount) {
  FaxReady();
  if (pageCount) *pageCount = 0;
  if (!data || !path || size == 0 || size > uint32_t(INT_MAX)) return 0;
  int result = FaxConvertData(data, int(size), path, formats, pageCount);
  // A document that could not be turned into an SFF is kept as it came, so
  // that nothing the caller archives is lost.
  if ((formats & kFaxOutSff) && !(result & kFaxOutSff) && FaxDataKind(data, int(size)) != 1 &&
      KeepRaw(data, size, path))
    result |= kFaxOutSff;
  return result;
}

int HostFaxCreateReport(FaxReportInfo* info, const void* data, uint32_t size, const char* path) {
  if (size > uint32_t(INT_MAX)) return 0;
  return FaxWriteReport(info, static_cast<const uint8_t*>(data), int(size), path);
}

int HostFaxPrintReceived(uint32_t faxHandle, const char* printer, const char* documentName) {
  FaxReady();
  return FaxPrint(Slot(faxHandle), printer, documentName);
}

int HostFaxReceive(const void* data, uint32_t size) {
  FaxReady();
  if (!data || size == 0 || size > uint32_t(INT_MAX) || !MemFind(data, "Sfff", size)) return -1;
  int slot = FaxDataOpen();
  if (slot < 0) return -1;
  if (!FaxDataAppend(slot, data, int(size))) {
    FaxDataClose(slot);
    return -1;
  }
  return slot;
}

void HostFaxRelease(uint32_t faxHandle) { FaxDataClose(Slot(faxHandle)); }

namespace {

std::mutex g_outcomeLock;
std::deque<HostFaxOutcome> g_outcomes;  // the host-wide SendFax outcomes
std::function<void(DialogContext*)> g_sendHook;

// The outbox folder with its trailing "/": profile kvhost.outbox, else
// outbox/ in the product folder; "" when there is none.
std::string Outbox() {
  char folder[260];
  std::string out;
  if (ProfileGetString("kvhost", "outbox", folder, sizeof folder)[0])
    out = folder;
  else if (CommonAppDataDir(folder, sizeof folder))
    out = std::string(folder) + "outbox";
  if (out.empty()) return "";
  if (out.back() != '/') out += '/';
  for (size_t pos = 1; (pos = out.find('/', pos)) != std::string::npos; ++pos)
    PlatformMakeFolder(out.substr(0, pos), kSharedFolderMode);
  return out;
}

// Writes the pages being sent into the outbox as an SFF file named after the
// dialog's time and the number, never over an earlier one. The file's path,
// or "" when the document holds no pages; *pages their count.
std::string WriteToOutbox(HostDialog* d, const char* number, const RequestPacket* packet, int* pages) {
  *pages = 0;
  if (!packet || !packet->ContentData || packet->ContentSize == 0 || packet->ContentSize > uint32_t(INT_MAX))
    return "";
  const std::string folder = Outbox();
  if (folder.empty()) return "";
  const int64_t seconds = (d && d->virtualTime ? d->nowMs : ClockNowMs()) / 1000;
  const ClockLocal l = ClockLocalTime(seconds);
  char name[200];
  snprintf(name, sizeof name, "%04d%02d%02d_%02d%02d%02d_%.100s", l.year, l.month, l.day, l.hour, l.minute,
           l.second, number ? number : "");
  MapFileNameChars(name);
  // The name is claimed by creating the file: another host process on the
  // same outbox (a second queue worker) may send to the same number in the
  // same second.
  std::string path;
  for (int n = 1;; ++n) {
    path = folder + name + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".sff";
    const int fd = PlatformCreateSharedFile(path.c_str(), O_EXCL | O_NOFOLLOW);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EEXIST) return "";
  }
  if (!(FaxConvertData(packet->ContentData, int(packet->ContentSize), path.c_str(), kFaxOutSff, pages) &
        kFaxOutSff)) {
    unlink(path.c_str());
    return "";
  }
  return path;
}

}  // namespace

void HostFaxSetOutcomes(const std::deque<HostFaxOutcome>& outcomes) {
  std::lock_guard<std::mutex> guard(g_outcomeLock);
  g_outcomes = outcomes;
}

void HostFaxSetSendHook(std::function<void(DialogContext*)> hook) {
  std::lock_guard<std::mutex> guard(g_outcomeLock);
  g_sendHook = std::move(hook);
}

int HostFaxSend(DialogContext* ctx, const char* number, int reserved, RequestPacket* packet) {
  if (!ctx) return 0;
  FaxReady();
  HostDialog* d = HostDialogOf(ctx);
  HostFaxOutcome outcome;
  std::function<void(DialogContext*)> hook;
  {
    std::lock_guard<std::mutex> guard(g_outcomeLock);
    if (d && !d->line.faxes.empty()) {
      outcome = d->line.faxes.front();
      d->line.faxes.pop_front();
    } else if (!g_outcomes.empty()) {
      outcome = g_outcomes.front();
      g_outcomes.pop_front();
    }
    hook = g_sendHook;
  }
  const char* to = number ? number : "";
  if (d) HostDialogNote(d, "sendfax %s", to);
  int pages = 0;
  const std::string file = outcome.sent ? WriteToOutbox(d, to, packet, &pages) : "";
  if (outcome.sent && file.empty()) {
    // Nothing the line could send: the fax fails before it is dialled.
    __atomic_store_n(&ctx->CallResult, uint32_t(REASON_FAX_PROCEDURE_ERROR), __ATOMIC_RELEASE);
    if (d) HostDialogNote(d, "fax failed 0x%04x: no pages to send", unsigned(REASON_FAX_PROCEDURE_ERROR));
    return 0;
  }
  const int64_t duration = outcome.durationMs >= 0 ? outcome.durationMs : outcome.sent ? 20000 : 5000;
  // On a real clock the stand-in line takes no time unless the outcome says so.
  if (d && (d->virtualTime || outcome.durationMs > 0)) HostDialogAdvance(d, d->nowMs + duration, false);
  if (hook) hook(ctx);  // a test acts while the fax is on the line
  if (outcome.swapPacket && d && ctx->Request) {
    // The host moves the request into a new packet of its own.
    auto* moved = static_cast<RequestPacket*>(ctx->HostAlloc(sizeof(RequestPacket)));
    if (moved) {
      *moved = *ctx->Request;
      HostDialogNote(d, "request packet moved");
      HostDialogHandOver(d, moved);
    }
  }
  const uint32_t reason = outcome.reason;
  const bool sent = outcome.sent;
  __atomic_store_n(&ctx->CallResult, reason, __ATOMIC_RELEASE);
  if (sent) {
    ctx->FaxInfo0 = 14400;
    ctx->FaxInfo1 = 1;
    ctx->FaxInfo2 = 0;
    ctx->FaxInfo3 = uint16_t(pages);
    if (d) {
      char extra[32] = "";
      if (reason) snprintf(extra, sizeof extra, ", reason 0x%04x", reason);
      HostDialogNote(d, "fax sent to %s: %d page%s as outbox %s%s", to, pages, pages == 1 ? "" : "s",
                     file.substr(file.rfind('/') + 1).c_str(), extra);
    }
    return 1;
  }
  if (d) HostDialogNote(d, "fax failed 0x%04x", reason);
  return 0;
}
