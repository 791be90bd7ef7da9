// The host's fax service behind DialogContext.FaxConvertReceived,
// FaxConvertDocument, FaxCreateReport, FaxPrintReceived and SendFax, over the
// fax document library: received faxes are collected in its data slots (the
// fax handle is the slot number), documents are converted with its
// conversion, reports drawn by its transmission report and printed through
// its printer device. There is no fax line: nothing is sent.
#pragma once
#include <deque>
#include <functional>

#include "host_dialog.h"
#include "host_interface.h"

// Writes the received fax of the slot next to path: 0x1 the received SFF
// itself, 0x2 ".pdf", 0x4 ".tif", 0x8 ".png". The bits of the files written;
// *pageCount the pages (0 when the fax cannot be decoded).
int HostFaxConvertReceived(uint32_t faxHandle, const char* path, int formats, int* pageCount);
// The same for a document held in memory (SFF, TIFF or PDF). Bit 0x1 gives
// the ".sff": an SFF input itself (written before it is decoded), else the
// converted pages; a document that cannot be converted is then kept as it
// came instead: TIFF bytes as ".tif", PDF bytes as ".pdf", anything else as
// ".dat".
int HostFaxConvertDocument(const void* data, uint32_t size, const char* path, int formats,
                           int* pageCount);
// The transmission report at path with ".report.pdf"; nonzero when written.
int HostFaxCreateReport(FaxReportInfo* info, const void* data, uint32_t size, const char* path);
// Prints the received fax of the slot; nonzero when the job went out.
int HostFaxPrintReceived(uint32_t faxHandle, const char* printer, const char* documentName);
// Sends the packet's document to number: takes the next outcome of the
// dialog's line (else of the host-wide list, else "sent"), writes the pages
// of a sent fax into the outbox (profile kvhost.outbox, else outbox/ in the
// product folder) as "<yyyymmdd_hhmmss>_<number>.sff" and fills CallResult and
// FaxInfo0..3. 1 sent, 0 not sent (a document without pages is not sent).
int HostFaxSend(DialogContext* ctx, const char* number, int reserved, RequestPacket* packet);
// The outcomes SendFax takes when a dialog's line has none left (submitted
// requests, serve).
void HostFaxSetOutcomes(const std::deque<HostFaxOutcome>& outcomes);
// A function SendFax calls while the fax is on the line (tests); empty: none.
void HostFaxSetSendHook(std::function<void(DialogContext*)> hook);

// Takes a received fax into a new data slot: the slot number (the fax
// handle), or -1 when no slot is free or the bytes hold no SFF.
int HostFaxReceive(const void* data, uint32_t size);
// The fax handle of a call whose fax found no slot: no slot has it.
constexpr uint32_t kHostNoFaxHandle = 0xFFFFFFFFu;
// Releases the slot of a received fax.
void HostFaxRelease(uint32_t faxHandle);
