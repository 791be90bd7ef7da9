#include "host_fax.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "convert.h"
#include "files.h"
#include "host_dialog.h"
#include "log.h"
#include "partialfile.h"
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
  return FaxConvert(Slot(faxHandle), path, formats, pageCount);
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

int HostFaxSend(DialogContext* ctx, const char* number, int reserved, RequestPacket* packet) {
  if (!ctx) return 0;
  if (HostDialog* d = HostDialogOf(ctx)) HostDialogNote(d, "sendfax %s: no fax line", number ? number : "");
  __atomic_store_n(&ctx->CallResult, uint32_t(REASON_LAYER1_ERROR), __ATOMIC_RELAXED);
  return 0;
}
