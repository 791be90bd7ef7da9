// A 20-page PDF converted to the four fax outputs (SFF, PDF, PNG preview,
// TIFF) by FaxConvertData, rendering through the pdf2tiff converter library,
// beside Ghostscript rendering the same PDF to G4 TIFF, in one run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchutil.h"
#include "convert.h"

namespace {

constexpr int kRuns = 3;

int Shell(const std::string& command) { return system(command.c_str()); }

void Row(const char* what, const bench::Measure& m, int pages) {
  printf("  %-52s %8.3f s %10.1f pages/s %11s\n", what, m.seconds, pages / m.seconds, bench::MiB(m.peakKiB).c_str());
}

// The processor time (user and system) of this process and of the children
// it has waited for, in seconds: the renderer process counts with ours.
double CpuWithChildren() {
  double seconds = bench::Now();
  struct rusage children {};
  getrusage(RUSAGE_CHILDREN, &children);
  return seconds + double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
         double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) * 1e-6;
}

// A 20-page PDF (Ghostscript's pdfwrite of a letter-like text) converted to
// the four fax outputs by FaxConvertData (rendering through the pdf2tiff
// converter library), beside Ghostscript rendering the same PDF to G4 TIFF.
void PdfConversionRows(const std::string& dir) {
  constexpr int kPdfPages = 20;
  std::string ps = "%!PS\n/Times-Roman findfont 11 scalefont setfont\n";
  ps += "1 1 " + std::to_string(kPdfPages) + " {\n /p exch def\n";
  ps += " 0 1 55 { /l exch def 60 770 l 13 mul sub moveto\n";
  ps += "  (Seite ) show p 3 string cvs show ( Zeile ) show l 3 string cvs show\n";
  ps += "  ( - Sehr geehrte Damen und Herren, anbei die Unterlagen zum Vorgang.) show } for\n";
  ps += " 0.5 setgray 380 720 p 4 mul 40 rectfill 0 setgray showpage\n} for\n";
  const std::string psPath = dir + "/letter.ps", pdfPath = dir + "/letter.pdf";
  FILE* f = fopen(psPath.c_str(), "w");
  fputs(ps.c_str(), f);
  fclose(f);
  if (Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" + pdfPath + " " + psPath)) return;
  if (!FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so")) {
    printf("\n(no pdf2tiff.so in %s: PDF conversion skipped)\n", KOVA_BIN_DIR);
    return;
  }
  FILE* in = fopen(pdfPath.c_str(), "rb");
  std::vector<uint8_t> pdf;
  for (int c; (c = fgetc(in)) != EOF;) pdf.push_back(uint8_t(c));
  fclose(in);
  int pages = 0, mask = 0;
  // The outside processes first, while this process is small: a child's
  // peak counts what it shares with this process before it starts its program.
  bench::Measure converter =
      bench::Tool(std::string(KOVA_BIN_DIR) + "/pdf2tiff-render " + dir + "/render.tif " + pdfPath + " 200 && rm " +
                      dir + "/render.tif",
                  kRuns);
  bench::Measure gs = bench::Tool("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" +
                                      dir + "/letter_gs.tif " + pdfPath,
                                  kRuns);
  // Ours in this process as a host runs it (its heap kept between runs):
  // processor time with the renderer's, and the memory this process grew
  // by; the renderer's own peak is in its row.
  bench::Measure ours = bench::InProcess(kRuns, [&] {
    const double t0 = CpuWithChildren();
    mask = FaxConvertData(pdf.data(), int(pdf.size()), (dir + "/letter_out.tif").c_str(), 15, &pages);
    return CpuWithChildren() - t0;
  });
  printf("\nPDF of %d pages to fax pages (FaxConvertData mask %d, %d pages)\n", kPdfPages, mask, pages);
  Row("PDF -> SFF, PDF, TIFF, PNG (FaxConvertData)", ours, kPdfPages);
  Row("PDF -> fax TIFF (pdf2tiff renderer alone)", converter, kPdfPages);
  Row("PDF -> G4 TIFF (gs -sDEVICE=tiffg4, whole process)", gs, kPdfPages);
  const double ratio = ours.seconds / gs.seconds;
  printf("  time ours / Ghostscript: %.2f (goal: 1.5 or less, %s); peak memory ours %s (+ renderer %s), "
         "Ghostscript %s\n",
         ratio, ratio <= 1.5 ? "met" : "NOT met", bench::MiB(ours.peakKiB).c_str(),
         bench::MiB(converter.peakKiB).c_str(), bench::MiB(gs.peakKiB).c_str());
  FaxBindPdfConverterAt(nullptr);
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/bench_docconv.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  bench::KeepHeap();
  PdfConversionRows(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
