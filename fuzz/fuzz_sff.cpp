// The SFF reader on any bytes. The first byte picks the target:
// odd: the line records and the MH decoder on a small page, every decoded row
//      then coded again and decoded to the same pixels;
// even: a whole document: its pages are walked as SFFParse walks them and
//      each page's records decoded as above; SFFParse itself runs on the
//      documents without pages. (Every page SFFParse makes is at least
//      1728 x 2292 pixels, and the 32-bit sanitizer runtime under emulation
//      fails on runs of allocations that large.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mh.h"
#include "sff.h"

namespace {

bool Black(uint32_t p) { return (p & 0xFFFFFF) == 0; }

void Records(const uint8_t* data, int len, bool doubled) {
  Bmp page, again;
  BmpInit(&page, 1728, 16, kBmpWhite);
  BmpInit(&again, 1728, 16, kBmpWhite);
  uint16_t lines = 0;
  const uint8_t* stop = MHDecodePage(&page, data, len, &lines, doubled);
  if (stop < data || stop > data + len) abort();
  uint8_t coded[kMHLineBufferSize];
  for (int y = 0; y < page.height; ++y) {
    int n = MHEncodeLine(BmpGetRow(&page, y), page.width, coded, sizeof coded);
    if (n < 0) abort();
    MHDecodeLine(&again, y, coded, n, 0);
    const uint32_t* a = BmpGetRow(&page, y);
    const uint32_t* b = BmpGetRow(&again, y);
    for (int x = 0; x < 1728; ++x)
      if (Black(a[x]) != Black(b[x])) abort();
  }
  BmpDestroy(&page);
  BmpDestroy(&again);
}

// Walks the pages as SFFParse does, decoding each page's records on a small
// page; returns the number of pages.
int Pages(const uint8_t* d, int len) {
  if (len < 20 || memcmp(d, "Sfff", 4) != 0 || d[4] != 1) return 0;
  int at = d[10] | d[11] << 8;
  int pages = 0;
  while (at < len && len - at > 18) {
    const uint8_t* h = d + at;
    if (h[1] == 0 || h[2] == 255 || h[3] != 0 || h[4] != 0 || (h[6] | h[7] << 8) > 2432) break;
    int begin = at + 2 + h[1];
    if (begin >= len) break;
    ++pages;
    Records(d + begin, len - begin, h[2] == 0);
    at = int(MHDecodePage(nullptr, d + begin, len - begin, nullptr, 0) - d);
  }
  return pages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    Records(data, int(size), mode & 2);
    return 0;
  }
  if (Pages(data, int(size)) > 0) return 0;
  Bmp* pages = nullptr;
  int n = SFFParse(&pages, data, int(size));
  if (n < -1 || (n == -1 && pages)) abort();
  for (int i = 0; i < n; ++i) {
    if (pages[i].width < 1728 || pages[i].height < 2292) abort();
    BmpDestroy(&pages[i]);
  }
  free(pages);
  return 0;
}

// Under the emulator that runs 32-bit programs here, the sanitizer's
// quarantine of freed blocks exhausts the address space within seconds; the
// fuzzer runs without it (out-of-bounds checks stay).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
