// The SFF reader on any bytes. The first byte picks the target:
// odd: the line records and the MH decoder on a small page, every decoded row
//      then coded again and decoded to the same pixels;
// even: SFFParse on the rest as a whole document (up to kMaxDocument bytes),
//      each page it makes checked for a fax page's size; then, on documents
//      of any size, SFFPageCount and the page-by-page SFFReader up to
//      kMaxReaderPages pages, one page held at a time: the fuzzer's memory
//      limit (scripts/fuzz.sh) makes any page held beyond that a finding.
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

// Input bound of whole documents: every page SFFParse makes holds at least
// 1728 x 2292 pixels (about 16 MB, up to 33 MB for wide lines), and a page
// can take as little as 3 bytes of the input after the 20-byte document
// header and the 18 bytes that must follow a page header. 128 bytes allow
// at most 31 pages, well inside the fuzzer's memory limit.
constexpr size_t kMaxDocument = 128;
// Pages read one at a time from a document of any size (a bound on time
// only: each page is released before the next).
constexpr int kMaxReaderPages = 40;

void PageByPage(const uint8_t* data, int len) {
  bool whole = true;
  const int counted = SFFPageCount(data, len, kMaxReaderPages, &whole);
  SFFReader reader;
  if (SFFReaderInit(&reader, data, len) != 1) {
    if (counted != -1) abort();
    return;
  }
  int read = 0;
  for (; read < kMaxReaderPages; ++read) {
    Bmp page{};
    int r = SFFReaderNext(&reader, &page);
    if (r != 1) {
      if (page.pixels) abort();
      // The count finds the same pages the reader does.
      if (r == 0 && read != counted) abort();
      if (r == -1 && (whole || read != counted)) abort();
      break;
    }
    if (page.width < 1728 || page.width > 2432 || page.width % 8 || page.height < 1146 * 2 || !page.pixels) abort();
    BmpDestroy(&page);
  }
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
  PageByPage(data, int(size));
  if (size > kMaxDocument) return 0;
  Bmp* pages = nullptr;
  int n = SFFParse(&pages, data, int(size));
  if (n < -1 || (n == -1 && pages) || (n > 0 && !pages)) abort();
  for (int i = 0; i < n; ++i) {
    const Bmp& p = pages[i];
    if (p.width < 1728 || p.width > 2432 || p.width % 8 || p.height < 1146 * 2 || !p.pixels) abort();
    BmpDestroy(&pages[i]);
  }
  free(pages);
  return 0;
}
