// What libjpeg says while it decodes a picture, judged by one rule for every
// reader of JPEG data here (docpost's JPEG pictures, the JPEG pages of
// TIFFs). libjpeg goes on past data it cannot use and fills in what is
// missing (grey rows, coefficients left out), so a picture is damaged when
// such data are really lost: its coded data break off or hold codes that
// cannot be decoded, rows are missing, or the data end before the last of
// its scans. A warning about data that are whole (stray bytes before a
// marker, an unknown JFIF revision, the sequential-scan quirk some encoders
// write, a file that lacks only its end marker) keeps the picture, and is
// logged.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

struct JpegWatch {
  jpeg_error_mgr mgr;  // first: the decompressor's err points at the watch
  jmp_buf jump;        // where an error ends the decoding (the caller's setjmp)
  const char* name;    // the picture, for the log
  char failure[JMSG_LENGTH_MAX];  // the error that ended the decoding
  char lost[JMSG_LENGTH_MAX];     // why data are lost; empty while none are
  bool ended;                     // the data ended before their end marker
  bool endedEarly;                // ... before the last row of blocks of the scan it was in
  int kept;                       // warnings about whole data so far
  char firstKept[JMSG_LENGTH_MAX];
  uint8_t scanned[32];  // the component ids a scan carried, a bit each
};

// Readies a cleared watch (JpegWatch watch{}) for the picture named name
// (kept, not copied): the error manager to give the decompressor. An error
// formats failure and jumps to jump.
jpeg_error_mgr* JpegWatchBegin(JpegWatch* watch, const char* name);
// Once the rows were read (all or as many as came): true when they are the
// picture whole; then the decompression is finished (jpeg_finish_decompress,
// whose error jumps) and a warning about whole data is logged. False with
// the reason in lost.
bool JpegWatchFinish(JpegWatch* watch, j_decompress_ptr info);
// Decodes a JPEG stream held in memory as a check, shrunk by 8 and
// discarded, the tables given apart (a TIFF's JPEGTables) or none: 1 when
// its data are whole, 0 when data are lost, -1 when it cannot be decoded
// here at all (libjpeg's error); the reason in reason.
int JpegStreamWhole(const uint8_t* tables, size_t tablesLen, const uint8_t* data, size_t len, const char* name,
                    char* reason, size_t reasonLen);
