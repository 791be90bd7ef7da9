// The host's fax service behind DialogContext.FaxConvertReceived,
// FaxConvertDocument, FaxCreateReport, FaxPrintReceived and SendFax. For now
// a host without fax: nothing is converted, printed or sent.
#pragma once
#include "host_interface.h"

int HostFaxConvertReceived(uint32_t faxHandle, const char* path, int formats, int* pageCount);
int HostFaxConvertDocument(const void* data, uint32_t size, const char* path, int formats,
                           int* pageCount);
int HostFaxCreateReport(FaxReportInfo* info, const void* data, uint32_t size, const char* path);
int HostFaxPrintReceived(uint32_t faxHandle, const char* printer, const char* documentName);
int HostFaxSend(DialogContext* ctx, const char* number, int reserved, RequestPacket* packet);
