// What the fax library's TIFF readers and writers share: libtiff's open
// options with per-handle handlers, TIFFs held in memory, and the
// whole-page readers the page-by-page reader falls back on.
#pragma once
#include <tiffio.h>

#include <cstdarg>
#include <cstdint>

#include "bmp.h"

namespace tiffdetail {

// No single buffer of libtiff's may exceed what a 32-bit process can spare;
// a file that asks for more is refused instead of exhausting memory.
constexpr tmsize_t kMaxLibtiffAlloc = 256 << 20;

void LogTiffError(const char* module, const char* fmt, ...);
// Per-handle handlers: reading logs errors (and counts them in user, an int,
// when given), writing keeps the last message
// (user: a std::string) for its own failure line; warnings are dropped.
int ReadErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap);
int WriteErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap);
int DropWarning(TIFF*, void*, const char*, const char*, va_list);

struct OpenOptions {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  OpenOptions(TIFFErrorHandlerExtR error, void* user, TIFFErrorHandlerExtR warning = DropWarning,
              void* warningUser = nullptr) {
    if (!opts) return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, error, user);
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxLibtiffAlloc);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, warning, warningUser);
  }
  ~OpenOptions() { TIFFOpenOptionsFree(opts); }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
};

// A TIFF held in memory, read through libtiff's client procedures.
struct MemoryFile {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};
// Opens it for reading (named "memory"); NULL when libtiff cannot.
TIFF* OpenMemory(MemoryFile* file, const OpenOptions& options);

// A fax page as most files hold it: one bit per pixel, black and white,
// rows from the top, in strips.
bool IsPlainBilevel(TIFF* tif);
// A plain bilevel page into packed rows.
bool ReadBitPage(TIFF* tif, BitPage* page);
// The colour type of a page of the current directory, from its bits per
// sample times samples per pixel: exactly 8 gives 1 (grey, 8-bit palette
// pages included), 24 or more 2 (colour), anything else 0.
int PageColorType(TIFF* tif);
// Whether the page's pixels carry colours (palette, RGB, CMYK, YCbCr and
// the rest), not only greys.
bool HasColours(TIFF* tif);
// The orientation of the page of the current directory (orient.h), 1 for
// a value outside 1 to 8.
int PageOrientation(TIFF* tif);
// Reads the current directory whole into page (a cleared record, left
// cleared on failure), shown as its orientation says (a page stored on its
// side turned upright): 0 or a negative code of tiffpage.h.
int ReadOnePage(TIFF* tif, const char* name, Bmp* page);

}  // namespace tiffdetail
