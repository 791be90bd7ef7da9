// The peak memory of documents from outside converted to the four fax
// outputs (SFF, PDF, TIFF, PNG preview) by FaxConvertData: a 500-page SFF, a
// 400-page PDF (rendered by the pdf2tiff converter in a process of its own,
// not counted here) and a TIFF of one 16000 x 16000 page. Pages go through
// one at a time, so each figure stays within a bound that does not grow with
// the page count or the page size; the bound is printed beside it. Then
// huge pages from outside through each entry that takes them, each run as a
// process of its own whose peak counts the renderer processes it starts: a
// TIFF of one 16000 x 16000 tile (refused at once), a JPEG-in-TIFF page of the
// same size, a PDF page of 150 x 150 inches (through the pdf2tiff renderer),
// and a 20000 x 20000 PNG and JPEG (through docpost's renderer program); and
// long documents: a TIFF of 1000 grey pages through the send path and
// docpost's conversion, a PDF of 100000 pages (refused before drawing).
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>


#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil.h"
#include "convert.h"
#include "hostile_docs.h"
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

// Runs one entry in a fresh process of this program (bench_docmemory ENTRY
// IN OUT, see main), which reports its result, the peak resident memory of
// its own (from the start of the program) and of the largest renderer
// process it started, and the processor time of both.
struct EntryRun {
  int result = -1;
  long peakKiB = -1;
  double seconds = -1;
};

EntryRun InChild(const char* entry, const std::string& in, const std::string& out) {
  EntryRun run;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return run;
  self[n] = 0;
  fflush(stdout);
  char command[16384];
  snprintf(command, sizeof command, "'%s' %s '%s' '%s' 2>/dev/null", self, entry, in.c_str(), out.c_str());
  FILE* child = popen(command, "r");
  if (!child) return run;
  long own = -1, renderer = -1;
  if (fscanf(child, "%d %ld %ld %lf", &run.result, &own, &renderer, &run.seconds) != 4) run.result = -1;
  pclose(child);
  run.peakKiB = std::max(own, renderer);
  return run;
}

// The report of such a process: what its entry gave, its own peak (VmHWM:
// of this program alone, not of the process it was started from), its
// largest child's, and the processor time of both.
int ReportEntry(int result) {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  const double seconds = double(self.ru_utime.tv_sec + self.ru_stime.tv_sec + children.ru_utime.tv_sec +
                                children.ru_stime.tv_sec) +
                         double(self.ru_utime.tv_usec + self.ru_stime.tv_usec + children.ru_utime.tv_usec +
                                children.ru_stime.tv_usec) * 1e-6;
  printf("%d %ld %ld %.2f\n", result, bench::StatusKiB("VmHWM"), long(children.ru_maxrss), seconds);
  return 0;
}

// One huge document through one entry: what it gave (the expected result
// says converted or refused), the peak and the time beside the bound.
void HugeRow(const char* what, const char* entry, const EntryRun& run, int expected, const char* outcome) {
  const bool ok = run.result == expected && run.peakKiB >= 0 && run.peakKiB <= kBoundKiB;
  printf("  %-34s %-22s %-9s %11s %8.1f s  bound %s: %s\n", what, entry, run.result == expected ? outcome : "FAILED",
         bench::MiB(run.peakKiB).c_str(), run.seconds, bench::MiB(kBoundKiB).c_str(), ok ? "within" : "NOT within");
}

int ConvertFile(const std::string& in, const std::string& out) {
  std::vector<uint8_t> data = ReadFile(in);
  int pages = 0;
  return FaxConvertData(data.data(), int(data.size()), out.c_str(), 15, &pages);
}

// The send path as txpage takes it: the SFF written to its file page by
// page and mapped.
int SendFile(const std::string& in) {
  FaxSendDocument sff{};
  const int made = FaxSendDocumentMake(&sff, in.c_str(), nullptr);
  FaxSendDocumentFree(&sff);
  return made;
}

// docpost's conversion of the TIFF its renderer made: the four outputs.
int DocpostFile(const std::string& in, const std::string& out) {
  int pages = 0;
  return TIFFFileToFaxFiles(in.c_str(), out.c_str(), 15, &pages, nullptr);
}

int RenderFile(const std::string& in, const std::string& out) {
  return system(("'" KOVA_BIN_DIR "/docpost-render' '" + out + "' '" + in + "' 2>/dev/null").c_str()) == 0 ? 1 : 0;
}

void HugePages(const std::string& dir) {
  printf("\nHuge pages from outside, each entry a process of its own (peak and processor time with its renderer "
         "processes)\n");
  printf("  %-34s %-22s %-9s %11s %10s\n", "document", "entry", "outcome", "peak", "time");
  const std::string tile = dir + "/tile.tif", jpegTiff = dir + "/jpeg.tif", pdf = dir + "/wide.pdf",
                    png = dir + "/big.png", jpeg = dir + "/big.jpg", bigJpegTiff = dir + "/big.jpeg.tif";
  if (hostile::OneTileTiff(tile, 16000)) {
    HugeRow("TIFF of one 16000 x 16000 tile", "FaxConvertData", InChild("convert", tile, dir + "/t.pdf"), 0,
            "refused");
    HugeRow("", "send path", InChild("send", tile, ""), 0, "refused");
    HugeRow("", "docpost-render", InChild("render", tile, dir + "/t.tif"), 0, "refused");
  }
  if (hostile::JpegStripTiff(jpegTiff, 16000, 16000)) {
    HugeRow("JPEG-in-TIFF, 16000 x 16000", "FaxConvertData", InChild("convert", jpegTiff, dir + "/j.pdf"),
            15, "converted");
    HugeRow("", "send path", InChild("send", jpegTiff, ""), 1, "converted");
    HugeRow("", "docpost-render", InChild("render", jpegTiff, dir + "/j.tif"), 1, "converted");
  }
  const std::string text = hostile::PdfOfPages({{10800, 10800}});
  FILE* f = fopen(pdf.c_str(), "wb");
  if (f) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  if (FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so"))
    HugeRow("PDF of one 150 x 150 inch page", "FaxConvertData", InChild("convert", pdf, dir + "/p.pdf"),
            15, "converted");
  if (hostile::BigPng(png, 20000))
    HugeRow("PNG of 20000 x 20000", "docpost-render", InChild("render", png, dir + "/png.tif"), 1,
            "converted");
  if (hostile::JpegStripTiff(bigJpegTiff, 20000, 20000) && hostile::JpegOfStrip(bigJpegTiff, jpeg))
    HugeRow("JPEG of 20000 x 20000", "docpost-render", InChild("render", jpeg, dir + "/jpg.tif"), 1,
            "converted");
  // Long documents: 1000 grey pages (some hundred MB of SFF), sent and
  // converted by docpost a page at a time; a PDF of 100000 tiny pages,
  // refused before a page is drawn.
  const std::string grey = dir + "/grey.tif", many = dir + "/many.pdf";
  if (hostile::GreyBandTiff(grey, 1000, 1728, 2338, 200)) {
    HugeRow("TIFF of 1000 grey pages", "send path", InChild("send", grey, ""), 1, "converted");
    HugeRow("", "docpost's conversion", InChild("docpost", grey, dir + "/g.pdf"), 15, "converted");
  }
  const std::string tiny = hostile::PdfOfPages(std::vector<std::pair<double, double>>(100000, {72, 72}));
  f = fopen(many.c_str(), "wb");
  if (f) {
    fwrite(tiny.data(), 1, tiny.size(), f);
    fclose(f);
    HugeRow("PDF of 100000 pages", "FaxConvertData", InChild("convert", many, dir + "/m.pdf"), 0, "refused");
    HugeRow("", "docpost-render", InChild("render", many, dir + "/m.tif"), 0, "refused");
  }
  FaxBindPdfConverterAt(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) {  // one entry in a process of its own
    FaxLibInit();
    FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so");
    const std::string entry = argv[1], in = argv[2], out = argv[3];
    return ReportEntry(entry == "convert"   ? ConvertFile(in, out)
                       : entry == "send"    ? SendFile(in)
                       : entry == "docpost" ? DocpostFile(in, out)
                                            : RenderFile(in, out));
  }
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
  HugePages(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
