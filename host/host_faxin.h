// The fax a scenario's caller sends ([faxin] of a scenario file): the
// document as the line brings it (SFF), with what the host reports of the
// transfer. The host puts it into a fax data slot when it offers the call
// (the slot is the dialog's FaxHandle) and leaves the transfer's result in
// CallResult when the sender hangs up.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct HostFaxIn {
  std::string document;       // the file the scenario named (for the transcript)
  std::vector<uint8_t> sff;   // the received fax; empty: no fax on this call
  std::string station;        // RemoteStationId
  uint16_t rate = 14400;      // FaxInfo0, bit/s
  uint16_t fine = 1;          // FaxInfo1, nonzero = fine resolution
  uint16_t format = 0;        // FaxInfo2
  uint16_t pages = 0;         // FaxInfo3, pages transferred
  uint32_t result = 0x3490;   // CallResult at the end of the transfer
};

// Reads a document file as the fax of a call: an SFF is taken as it is
// (also a damaged one: the line brings what it brings), a TIFF or PDF is
// turned into SFF pages first. pages is set to the pages that decode. 1 on
// success; 0 with *error otherwise.
int HostFaxInLoad(const std::string& path, HostFaxIn* out, std::string* error);
