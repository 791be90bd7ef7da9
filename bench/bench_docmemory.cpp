// The peak memory of documents from outside converted to the four fax
// outputs (SFF, PDF, TIFF, PNG preview) by FaxConvertData: a 500-page SFF, a
// 400-page PDF (rendered by the pdf2tiff converter in a process of its own,
// not counted here) and a TIFF of one 16000 x 16000 page. Pages go through
// one at a time, so each figure stays within a bound that does not grow with
// the page count or the page size; the bound is printed beside it.
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "convert.h"
#include "sff.h"

namespace {

// What one page at a time needs: the page read (at most 9 million pixels, 36
// MB), the fitted fax page (16 MB) and the outputs' buffers.
constexpr long kBoundKiB = 80 * 1024;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return data;
  for (int c; (c = fgetc(in)) != EOF;) data.push_back(uint8_t(c));
  fclose(in);
  return data;
}

// A fax of count fine pages with text-like lines, as bytes.
std::vector<uint8_t> FaxOf(int count) {
  Bmp page{};
  BmpInit(&page, 1728, 2292, kBmpWhite);
  for (int y = 100; y < 2200; y += 30)
    for (int x = 100; x < 1600; x += 7)
      for (int k = 0; k < 12; ++k) BmpSetPixel(&page, x + (x * y) % 5, y + k, (x / 7 + k) % 3 ? kBmpBlack : kBmpWhite);
  SFFBuilder builder;
  SFFBuilderInit(&builder, count);
  for (int i = 0; i < count && builder.ok; ++i) SFFBuilderPage(&builder, &page);
  BmpDestroy(&page);
  int len = 0;
  uint8_t* sff = SFFBuilderFinish(&builder, &len);
  std::vector<uint8_t> doc(sff, sff + (sff ? len : 0));
  free(sff);
  return doc;
}

// A TIFF of one blank width x height Group 4 page.
bool HugeTiff(const std::string& path, uint32_t side) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, side);
  std::vector<uint8_t> line((side + 7) / 8, 0);
  bool ok = true;
  for (uint32_t y = 0; ok && y < side; ++y) {
    for (size_t i = (y / 64) % 4; i < line.size(); i += 97) line[i] = y % 64 < 20 ? 0xF0 : 0;
    ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

void MemoryRow(const char* what, const std::vector<uint8_t>& data, const std::string& out) {
  int pages = 0, mask = 0;
  long start = bench::MemoryStart();
  double t0 = bench::Now();
  mask = FaxConvertData(data.data(), int(data.size()), out.c_str(), 15, &pages);
  double seconds = bench::Now() - t0;
  long peak = bench::MemoryGrowth(start);
  printf("  %-40s %6.1f MB in %5d pages %11s %8.1f s  bound %s: %s\n", what, data.size() / 1e6, pages,
         bench::MiB(peak).c_str(), seconds, bench::MiB(kBoundKiB).c_str(),
         mask == 15 && peak >= 0 && peak <= kBoundKiB ? "within" : "NOT within");
}

}  // namespace

int main() {
  bench::KeepHeap();
  char dirTemplate[] = "/tmp/bench_docmemory.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  FaxLibInit();
  printf("\nPeak memory of documents from outside converted to SFF, PDF, TIFF and PNG (FaxConvertData)\n");
  printf("  %-40s %9s %14s %11s %10s\n", "document", "size", "pages", "peak", "time");
  MemoryRow("SFF of 500 fine pages", FaxOf(500), dir + "/sff500.pdf");

  // 400 pages of text through Ghostscript's pdfwrite.
  std::string ps = "%!PS\n/Times-Roman findfont 11 scalefont setfont\n1 1 400 {\n /p exch def\n";
  ps += " 0 1 40 { /l exch def 60 770 l 18 mul sub moveto (Seite ) show p 3 string cvs show\n";
  ps += "  ( - Sehr geehrte Damen und Herren, anbei die Unterlagen zum Vorgang.) show } for showpage\n} for\n";
  FILE* f = fopen((dir + "/long.ps").c_str(), "w");
  if (f) {
    fputs(ps.c_str(), f);
    fclose(f);
  }
  if (system(("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" + dir + "/long.pdf " + dir +
              "/long.ps").c_str()) == 0 &&
      FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so"))
    MemoryRow("PDF of 400 pages (renderer not counted)", ReadFile(dir + "/long.pdf"), dir + "/pdf400.pdf");
  else
    printf("  (no Ghostscript or no pdf2tiff.so in %s: the PDF row is skipped)\n", KOVA_BIN_DIR);

  if (HugeTiff(dir + "/huge.tif", 16000))
    MemoryRow("TIFF of one 16000 x 16000 page", ReadFile(dir + "/huge.tif"), dir + "/huge.pdf");
  FaxBindPdfConverterAt(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
