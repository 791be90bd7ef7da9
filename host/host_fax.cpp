#include "host_fax.h"

#include "host_dialog.h"

int HostFaxConvertReceived(uint32_t faxHandle, const char* path, int formats, int* pageCount) {
  if (pageCount) *pageCount = 0;
  return 0;
}

int HostFaxConvertDocument(const void* data, uint32_t size, const char* path, int formats,
                           int* pageCount) {
  if (pageCount) *pageCount = 0;
  return 0;
}

int HostFaxCreateReport(FaxReportInfo* info, const void* data, uint32_t size, const char* path) {
  return 0;
}

int HostFaxPrintReceived(uint32_t faxHandle, const char* printer, const char* documentName) {
  return 0;
}

int HostFaxSend(DialogContext* ctx, const char* number, int reserved, RequestPacket* packet) {
  if (!ctx) return 0;
  if (HostDialog* d = HostDialogOf(ctx)) HostDialogNote(d, "sendfax %s: no fax line", number ? number : "");
  __atomic_store_n(&ctx->CallResult, uint32_t(REASON_LAYER1_ERROR), __ATOMIC_RELAXED);
  return 0;
}
