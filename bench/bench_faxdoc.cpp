// Fax page paths on 100 fax pages that Ghostscript renders, on one core, each
// figure beside its reference in the same run:
//   - our MH codec (SFF from page bitmaps and back) beside libtiff's MH codec
//     called in this process on the same pages as 1-bit rows;
//   - a Group 4 TIFF page read into a page bitmap and written as SFF, PDF,
//     PNG preview and Group 4 TIFF, beside libtiff's tools doing the nearest
//     whole-file job (tiffcp) or beside the pages-per-second goal;
//   - dithering a page that is black and white already, beside one plain
//     read pass over its pixels.
// Every figure is the best of a few runs; the machine is shared, so repeat
// the run when it is quiet.
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "benchutil.h"
#include "bmp.h"
#include "pdf.h"
#include "pngfile.h"
#include "sff.h"
#include "tiffpage.h"

namespace {

constexpr int kPages = 100;
constexpr int kDocPages = 10;  // the codec rows code ten-page documents
constexpr int kRuns = 3;
constexpr int kWidth = 1728, kHeight = 2292;

// 100 pages of running text and some drawing, as a letter would carry.
std::string PostScript() {
  std::string ps = "%!PS\n/Courier findfont 10 scalefont setfont\n";
  ps += "1 1 " + std::to_string(kPages) + " {\n /p exch def\n";
  ps += " 0 1 60 { /l exch def 40 780 l 12 mul sub moveto\n";
  ps += "  (Fax page ) show p 3 string cvs show ( line ) show l 3 string cvs show\n";
  ps += "  ( - the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOP) show } for\n";
  ps += " 2 setlinewidth 40 40 moveto 550 40 lineto 550 60 lineto stroke\n";
  ps += " 0.4 setgray 400 700 p 2 mul 60 rectfill 0 setgray showpage\n} for\n";
  return ps;
}

// libtiff's MH codec in this process: packed rows to a file, and back.
double LibtiffEncode(const std::vector<std::vector<uint8_t>>& rows, const std::string& path) {
  double t0 = bench::Now();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  for (int p = 0; p < kPages; ++p) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kHeight);
    for (int y = 0; y < kHeight; ++y)
      TIFFWriteScanline(t, const_cast<uint8_t*>(rows[size_t(p) * kHeight + size_t(y)].data()), uint32_t(y), 0);
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  return bench::Now() - t0;
}

double LibtiffDecode(const std::string& path) {
  double t0 = bench::Now();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> line(kWidth / 8);
  do {
    for (uint32_t y = 0; y < uint32_t(kHeight); ++y) TIFFReadScanline(t, line.data(), y, 0);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return bench::Now() - t0;
}

void FreePages(Bmp* pages, int n) {
  for (int i = 0; i < n; ++i) BmpDestroy(&pages[i]);
  free(pages);
}

}  // namespace

int main() {
  bench::KeepHeap();
  char dirTemplate[] = "/tmp/bench_faxdoc.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string ps = dir + "/pages.ps", g4 = dir + "/pages_g4.tif";
  FILE* f = fopen(ps.c_str(), "w");
  fputs(PostScript().c_str(), f);
  fclose(f);
  printf("Making %d fax pages (%d x %d, 204 x 196 dpi) with Ghostscript ...\n", kPages, kWidth, kHeight);
  bench::Tool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" + g4 + " " + ps, 1);

  // The first ten pages as page bitmaps (160 MB), coded ten times over as
  // ten-page documents, and the same pages as 1-bit rows for libtiff.
  Bmp* pages = nullptr;
  if (TIFFReadEx(&pages, g4.c_str(), 1, kDocPages) != kDocPages) {
    fprintf(stderr, "bench: reading the pages failed\n");
    return 1;
  }
  std::vector<std::vector<uint8_t>> packed;
  for (int p = 0; p < kPages; ++p)
    for (int y = 0; y < kHeight; ++y) {
      std::vector<uint8_t> row(kWidth / 8);
      if (BmpPackBilevel(BmpGetRow(&pages[p % kDocPages], y), kWidth, row.data(), false) != kWidth) {
        fprintf(stderr, "bench: Ghostscript's pages are not black and white\n");
        return 1;
      }
      packed.push_back(std::move(row));
    }

  // Our MH codec: ten-page SFF documents from the pages, and back.
  std::vector<std::vector<uint8_t>> docs;
  bench::Measure encode = bench::InProcess(kRuns, [&] {
    docs.clear();
    double seconds = 0;
    for (int first = 0; first < kPages; first += kDocPages) {
      int len = 0;
      double t0 = bench::Now();
      uint8_t* doc = SFFCreate(pages, kDocPages, &len);
      seconds += bench::Now() - t0;
      docs.emplace_back(doc, doc + len);
      free(doc);
    }
    return seconds;
  });
  bench::Measure decode = bench::InProcess(kRuns, [&] {
    double seconds = 0;
    for (const auto& doc : docs) {
      Bmp* read = nullptr;
      double t0 = bench::Now();
      int n = SFFParse(&read, doc.data(), int(doc.size()));
      seconds += bench::Now() - t0;
      if (n != kDocPages) exit(1);
      FreePages(read, n);
    }
    return seconds;
  });
  // The floor of any reader that returns page bitmaps: the same pages made
  // and filled white, ten at a time, nothing decoded.
  bench::Measure fillOnly = bench::InProcess(kRuns, [&] {
    double seconds = 0;
    for (int first = 0; first < kPages; first += kDocPages) {
      Bmp* made = static_cast<Bmp*>(calloc(kDocPages, sizeof(Bmp)));
      double t0 = bench::Now();
      for (int k = 0; k < kDocPages; ++k) BmpInit(&made[k], kWidth, kHeight, kBmpWhite);
      seconds += bench::Now() - t0;
      FreePages(made, kDocPages);
    }
    return seconds;
  });
  const std::string libMh = dir + "/lib_mh.tif";
  bench::Measure libEncode = bench::InProcess(kRuns, [&] { return LibtiffEncode(packed, libMh); });
  bench::Measure libDecode = bench::InProcess(kRuns, [&] { return LibtiffDecode(libMh); });
  packed.clear();
  packed.shrink_to_fit();

  size_t sffBytes = 0;
  for (const auto& doc : docs) sffBytes += doc.size();
  bench::Head("Modified Huffman codec, 100 pages: ten pages coded ten times as ten-page documents", "pages/s");
  printf("  (%zu bytes of SFF; libtiff codes the same pages as 1-bit rows into a TIFF file and back)\n", sffBytes);
  bench::Row("MH encode: SFFCreate", kPages, encode, "libtiff MH encoder, in this process", kPages / libEncode.seconds,
             libEncode.peakKiB, 1.0);
  bench::Row("MH decode: SFFParse", kPages, decode, "libtiff MH decoder, in this process", kPages / libDecode.seconds,
             libDecode.peakKiB, 1.0);
  bench::Row("MH decode: SFFParse", kPages, decode, "the pages only made white (BmpInit)", kPages / fillOnly.seconds,
             fillOnly.peakKiB, 0.0);

  // Dithering the black-and-white pages beside one read pass over them.
  bench::Measure dither = bench::InProcess(kRuns, [&] {
    double t0 = bench::Now();
    for (int p = 0; p < kPages; ++p) BmpDither(&pages[p % kDocPages]);
    return bench::Now() - t0;
  });
  volatile uint32_t sink = 0;
  bench::Measure pass = bench::InProcess(kRuns, [&] {
    double t0 = bench::Now();
    for (int p = 0; p < kPages; ++p) {
      const uint32_t* px = pages[p % kDocPages].pixels;
      sink = sink + std::accumulate(px, px + size_t(kWidth) * kHeight, uint32_t(0),
                                    [](uint32_t a, uint32_t b) { return a | b; });
    }
    return bench::Now() - t0;
  });
  FreePages(pages, kDocPages);

  // A Group 4 TIFF page into a page bitmap and out to each format, page by
  // page as the conversion does it.
  bench::Measure read, toSff, toPdf, toPng, toTiff;
  double best[5] = {1e300, 1e300, 1e300, 1e300, 1e300};
  long peak[5] = {-1, -1, -1, -1, -1};
  for (int run = 0; run < kRuns; ++run) {
    const bool memory = run == kRuns - 1;
    double sum[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < kPages; ++i) {
      Bmp* page = nullptr;
      bench::Piece([&] { if (TIFFReadEx(&page, g4.c_str(), i + 1, 1) != 1) exit(1); }, &sum[0], memory, &peak[0]);
      bench::Piece([&] { int len = 0; free(SFFCreate(page, 1, &len)); }, &sum[1], memory, &peak[1]);
      bench::Piece([&] { if (!PDFWriteFile((dir + "/page.pdf").c_str(), page, 1)) exit(1); }, &sum[2], memory, &peak[2]);
      bench::Piece([&] { if (!PNGWrite((dir + "/page.png").c_str(), page, 216, 292)) exit(1); }, &sum[3], memory, &peak[3]);
      bench::Piece([&] { if (!TIFFWrite((dir + "/page.tif").c_str(), page, 1)) exit(1); }, &sum[4], memory, &peak[4]);
      FreePages(page, 1);
    }
    for (int k = 0; k < 5; ++k) best[k] = std::min(best[k], sum[k]);
  }
  bench::Measure* outs[5] = {&read, &toSff, &toPdf, &toPng, &toTiff};
  for (int k = 0; k < 5; ++k) {
    outs[k]->seconds = k == 0 ? best[0] : best[0] + best[k];
    outs[k]->peakKiB = k == 0 ? peak[0] : peak[0] + peak[k];  // the page read, then the writer's own
  }
  bench::Measure all{best[0] + best[1] + best[2] + best[3] + best[4], peak[0] + *std::max_element(peak + 1, peak + 5)};

  bench::Measure tiffcpNone = bench::Tool("tiffcp -c none " + g4 + " " + dir + "/out_raw.tif", kRuns);
  bench::Measure tiffcpMh = bench::Tool("tiffcp -c g3:1d -f lsb2msb " + g4 + " " + dir + "/out_mh.tif", kRuns);
  bench::Measure tiffcpG4 = bench::Tool("tiffcp -c g4 " + g4 + " " + dir + "/out_g4.tif", kRuns);

  bench::Head("Group 4 TIFF page to page bitmap to each output, 100 pages one by one", "pages/s");
  bench::Row("G4 TIFF -> Bmp", kPages, read, "tiffcp -c none (whole process)", kPages / tiffcpNone.seconds,
             tiffcpNone.peakKiB, 0.0);
  bench::Row("G4 TIFF -> Bmp -> SFF", kPages, toSff, "tiffcp -c g3:1d (whole process)", kPages / tiffcpMh.seconds,
             tiffcpMh.peakKiB, 0.0);
  bench::Row("G4 TIFF -> Bmp -> SFF", kPages, toSff, "goal", 250, -1, 1.0);
  bench::Row("G4 TIFF -> Bmp -> PDF", kPages, toPdf, "goal", 100, -1, 1.0);
  bench::Row("G4 TIFF -> Bmp -> PNG (216 x 292 preview)", kPages, toPng, "goal", 100, -1, 1.0);
  bench::Row("G4 TIFF -> Bmp -> G4 TIFF", kPages, toTiff, "tiffcp -c g4 (whole process)", kPages / tiffcpG4.seconds,
             tiffcpG4.peakKiB, 0.0);
  bench::Row("G4 TIFF -> Bmp -> G4 TIFF", kPages, toTiff, "goal", 100, -1, 1.0);
  bench::Row("G4 TIFF -> Bmp -> all four", kPages, all, "goal", 100.0 / 4, -1, 1.0);

  bench::Head("Dithering pages that are black and white already, 100 pages", "pages/s");
  bench::Row("BmpDither", kPages, dither, "one read pass over the pixels", kPages / pass.seconds, pass.peakKiB, 0.5);

  std::filesystem::remove_all(dir);
  return 0;
}
