// Transmission report of a sent fax: a one-page PDF made of the fax's first
// page moved 600 rows down, with a framed table of who sent what to whom,
// when, how many pages at which speed and how the call ended in the white
// band above it.
//
// FaxReportInfo is exchanged with the host as raw memory: its fields keep
// their places (checked for the 32-bit layout under __i386__; the record
// holds no pointer, so the layout is the same everywhere). Texts are
// zero-terminated Windows-1252 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

struct FaxReportInfo {
  uint32_t StartTime;    // 0    start of the call, Unix seconds
  uint32_t EndTime;      // 4    end of the call
  char Source[128];      // 8    sender number
  char Target[128];      // 136  destination number
  uint32_t Result;       // 264  CallReason of the transmission
  char StationId[32];    // 268  remote station id, empty when none came
  uint16_t Rate;         // 300  transfer rate in bit/s
  uint16_t Resolution;   // 302  nonzero: fine resolution
  uint16_t Format;       // 304  transfer format word (not printed)
  uint16_t Pages;        // 306  pages transferred
  char Clip[128];        // 308  number presented to the receiver (not printed)
};

static_assert(sizeof(FaxReportInfo) == 436);
static_assert(offsetof(FaxReportInfo, Clip) + sizeof(FaxReportInfo::Clip) == 436);
#if defined(__i386__)
static_assert(offsetof(FaxReportInfo, StartTime) == 0);
static_assert(offsetof(FaxReportInfo, EndTime) == 4);
static_assert(offsetof(FaxReportInfo, Source) == 8);
static_assert(offsetof(FaxReportInfo, Target) == 136);
static_assert(offsetof(FaxReportInfo, Result) == 264);
static_assert(offsetof(FaxReportInfo, StationId) == 268);
static_assert(offsetof(FaxReportInfo, Rate) == 300);
static_assert(offsetof(FaxReportInfo, Resolution) == 302);
static_assert(offsetof(FaxReportInfo, Format) == 304);
static_assert(offsetof(FaxReportInfo, Pages) == 306);
static_assert(offsetof(FaxReportInfo, Clip) == 308);
#endif

// The result that ends a transmission with the remote side's hang-up; the
// report spells it out, every other result shows "OK".
constexpr uint32_t kFaxReportRemoteAbort = 0x3314;

// Writes the report of the sent document (SFF or TIFF bytes) to path with
// its extension replaced by ".report.pdf". 1 when the PDF was written; 0 for
// NULL arguments or len of 0 or less (no message), a document without a
// readable page ("error writing fax report: can't parse data"), a report
// path that does not fit, or a failed PDF ("... can't write pdf").
int FaxWriteReport(const FaxReportInfo* info, const uint8_t* data, int len, const char* path);

// The seven rows of the report as (label, value) pairs in Windows-1252, for
// a document of documentPages pages.
struct FaxReportRow {
  const char* label;
  char value[128];
};
void FaxReportRows(const FaxReportInfo* info, int documentPages, FaxReportRow rows[7]);
