// The TIFF page reader on any file: no crash, no leak, a result code or pages
// of the size the file gives; and the page-by-page reader of documents from
// outside on every file, whatever its pages claim: pages above the budget
// are read shrunk, so the fuzzer's memory limit (scripts/fuzz.sh) makes a
// page held whole beyond it a finding. The page-by-page reader takes the
// first page's size as the fax page size, so that black-and-white pages of
// that size are read packed.
#include <tiffio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "tiffpage.h"

namespace {

int Quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The harness skips files whose pages would need more memory than the fuzzer
// allows; the reader itself refuses only pages above 32768 pixels a side.
bool SmallEnough(const std::string& path, uint32_t* firstWidth, uint32_t* firstHeight) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) return true;
  bool ok = true;
  int dirs = 0;
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (dirs == 0) {
      *firstWidth = w;
      *firstHeight = h;
    }
    if (uint64_t(w) * h > (1u << 20) || ++dirs > 8) ok = false;
  } while (ok && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::RunFolder() + "/fuzz_tiff." + std::to_string(getpid()) + ".tif";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  uint32_t faxWidth = 0, faxHeight = 0;
  const bool small = SmallEnough(path, &faxWidth, &faxHeight);
  if (TIFFPageReader* reader = TIFFReaderOpen(path.c_str())) {
    constexpr int64_t kBudget = 1 << 20;
    int count = TIFFReaderPageCount(reader, 8);
    for (int i = 0; i < count && i < 8; ++i) {
      Bmp page{};
      BitPage bits{};
      int r = TIFFReaderNextFax(reader, &page, &bits, kBudget, int(faxWidth), int(faxHeight));
      if (r != 1) {
        if (page.pixels || bits.bits) abort();
        break;
      }
      if (bits.bits) {
        if (page.pixels || bits.width != int(faxWidth) || bits.height != int(faxHeight)) abort();
        BitPageDestroy(&bits);
        continue;
      }
      if (page.width < 1 || page.height < 1 || !page.pixels || int64_t(page.width) * page.height > kBudget) abort();
      BmpDestroy(&page);
    }
    TIFFReaderClose(reader);
  }
  if (!small) return 0;
  Bmp* pages = nullptr;
  int n = TIFFReadEx(&pages, path.c_str(), 1, 0);
  if (n < 0 && pages) abort();
  for (int i = 0; i < n; ++i) {
    if (pages[i].width < 1 || pages[i].height < 1 || !pages[i].pixels) abort();
    BmpDestroy(&pages[i]);
  }
  free(pages);
  return 0;
}
