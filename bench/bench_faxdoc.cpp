// Fax page codecs on 100 fax pages that Ghostscript renders: our MH codec
// (SFF) beside libtiff's (tiffcp -c g3:1d, and the same codec called in this
// process), then a Group 4 TIFF page read into a page bitmap and written as
// SFF, PDF, PNG and TIFF, in pages per second on one core; last a 20-page
// PDF converted to the four outputs beside Ghostscript's G4 rendering.
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bmp.h"
#include "convert.h"
#include "pdf.h"
#include "pngfile.h"
#include "sff.h"
#include "tiffpage.h"

namespace {

constexpr int kPages = 100;
constexpr int kBatch = 10;  // pages held at once: 100 fax pages do not fit a 32-bit process

double Seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int Shell(const std::string& command) { return system(command.c_str()); }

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

void Row(const char* what, double seconds, int pages) {
  printf("  %-46s %8.3f s %10.1f pages/s\n", what, seconds, pages / seconds);
}

void LoadBatch(const std::string& tiff, int first, std::vector<Bmp>* pages) {
  Bmp* read = nullptr;
  int n = TIFFReadEx(&read, tiff.c_str(), first + 1, kBatch);
  if (n != kBatch) {
    fprintf(stderr, "bench: reading pages %d.. gave %d\n", first + 1, n);
    exit(1);
  }
  pages->assign(read, read + n);
  free(read);
}

void FreeBatch(std::vector<Bmp>* pages) {
  for (Bmp& p : *pages) BmpDestroy(&p);
  pages->clear();
}

// libtiff's MH codec in this process: encode packed rows to a file, decode back.
double LibtiffEncode(const std::vector<std::vector<uint8_t>>& rows, const std::string& path) {
  return Seconds([&] {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    for (int p = 0; p < kPages; ++p) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2292);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
      TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2292);
      for (int y = 0; y < 2292; ++y) TIFFWriteScanline(t, const_cast<uint8_t*>(rows[size_t(p) * 2292 + size_t(y)].data()), uint32_t(y), 0);
      TIFFWriteDirectory(t);
    }
    TIFFClose(t);
  });
}

double LibtiffDecode(const std::string& path) {
  return Seconds([&] {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> line(216);
    do {
      for (uint32_t y = 0; y < 2292; ++y) TIFFReadScanline(t, line.data(), y, 0);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
  });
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
  double ours = Seconds([&] {
    mask = FaxConvertData(pdf.data(), int(pdf.size()), (dir + "/letter_out.tif").c_str(), 15, &pages);
  });
  double converter = Seconds([&] {
    Shell(std::string(KOVA_BIN_DIR) + "/pdf2tiff-render " + dir + "/render.tif " + pdfPath + " 200");
  });
  double gs = Seconds([&] {
    Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" + dir +
          "/letter_gs.tif " + pdfPath);
  });
  printf("\nPDF of %d pages to fax pages (FaxConvertData mask %d, %d pages)\n", kPdfPages, mask, pages);
  Row("PDF -> SFF, PDF, TIFF, PNG (FaxConvertData)", ours, kPdfPages);
  Row("PDF -> 200 dpi grey TIFF (pdf2tiff renderer alone)", converter, kPdfPages);
  Row("PDF -> G4 TIFF (gs -sDEVICE=tiffg4, whole process)", gs, kPdfPages);
  FaxBindPdfConverterAt(nullptr);
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/bench_faxdoc.XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  const std::string ps = dir + "/pages.ps", g4 = dir + "/pages_g4.tif";
  FILE* f = fopen(ps.c_str(), "w");
  fputs(PostScript().c_str(), f);
  fclose(f);
  printf("Making %d fax pages (1728 x 2292, 204 x 196 dpi) with Ghostscript ...\n", kPages);
  if (access("/proc/sys/fs/binfmt_misc/qemu-i386", F_OK) == 0)
    printf("Note: this 32-bit program runs under qemu's emulator here, tiffcp natively; the\n"
           "libtiff rows called from this process run under the same emulator as ours.\n");
  if (Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" + g4 + " " + ps) ||
      Shell("tiffcp -c none " + g4 + " " + dir + "/pages_raw.tif") ||
      Shell("tiffcp -c g3:1d -f lsb2msb " + g4 + " " + dir + "/pages_mh.tif"))
    return 1;

  // Our MH codec: encode the pages as SFF, decode the SFF documents back.
  std::vector<std::vector<uint8_t>> sffDocs;
  std::vector<std::vector<uint8_t>> packed;  // 1-bit rows for libtiff's codec
  double encode = 0, decode = 0;
  size_t sffBytes = 0;
  for (int first = 0; first < kPages; first += kBatch) {
    std::vector<Bmp> batch;
    LoadBatch(g4, first, &batch);
    for (const Bmp& p : batch)
      for (int y = 0; y < p.height; ++y) {
        std::vector<uint8_t> row(216, 0);
        const uint32_t* px = BmpGetRow(&p, y);
        for (int x = 0; x < 1728; ++x)
          if ((px[x] & 0xFFFFFF) == 0) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
        packed.push_back(std::move(row));
      }
    int len = 0;
    uint8_t* doc = nullptr;
    encode += Seconds([&] { doc = SFFCreate(batch.data(), kBatch, &len); });
    sffDocs.emplace_back(doc, doc + len);
    sffBytes += size_t(len);
    free(doc);
    FreeBatch(&batch);
  }
  for (const auto& doc : sffDocs) {
    Bmp* pages = nullptr;
    int n = 0;
    decode += Seconds([&] { n = SFFParse(&pages, doc.data(), int(doc.size())); });
    for (int i = 0; i < n; ++i) BmpDestroy(&pages[i]);
    free(pages);
  }
  double tiffcpEncode = Seconds([&] { Shell("tiffcp -c g3:1d -f lsb2msb " + dir + "/pages_raw.tif " + dir + "/out_mh.tif"); });
  double tiffcpDecode = Seconds([&] { Shell("tiffcp -c none " + dir + "/pages_mh.tif " + dir + "/out_raw.tif"); });
  double libEncode = LibtiffEncode(packed, dir + "/lib_mh.tif");
  double libDecode = LibtiffDecode(dir + "/lib_mh.tif");

  printf("\nModified Huffman codec, %d pages (%zu bytes of SFF)\n", kPages, sffBytes);
  Row("encode: ours (SFFCreate, page bitmaps in memory)", encode, kPages);
  Row("encode: libtiff in this process (1-bit rows)", libEncode, kPages);
  Row("encode: tiffcp -c g3:1d (whole process)", tiffcpEncode, kPages);
  Row("decode: ours (SFFParse to page bitmaps)", decode, kPages);
  Row("decode: libtiff in this process (1-bit rows)", libDecode, kPages);
  Row("decode: tiffcp -c none (whole process)", tiffcpDecode, kPages);

  // A Group 4 page into a page bitmap and out to each format.
  double read = 0, toSff = 0, toPdf = 0, toPng = 0, toTiff = 0;
  for (int i = 0; i < kPages; ++i) {
    Bmp* page = nullptr;
    read += Seconds([&] {
      if (TIFFReadEx(&page, g4.c_str(), i + 1, 1) != 1) exit(1);
    });
    toSff += Seconds([&] {
      int len = 0;
      free(SFFCreate(page, 1, &len));
    });
    toPdf += Seconds([&] { PDFWriteFile((dir + "/page.pdf").c_str(), page, 1); });
    toPng += Seconds([&] { PNGWrite((dir + "/page.png").c_str(), page, 216, 292); });
    toTiff += Seconds([&] { TIFFWrite((dir + "/page.tif").c_str(), page, 1); });
    BmpDestroy(page);
    free(page);
  }
  printf("\nGroup 4 TIFF page to page bitmap to each output, %d pages\n", kPages);
  Row("TIFF G4 -> Bmp", read, kPages);
  Row("TIFF G4 -> Bmp -> SFF (goal: above 100 pages/s)", read + toSff, kPages);
  Row("TIFF G4 -> Bmp -> PDF", read + toPdf, kPages);
  Row("TIFF G4 -> Bmp -> PNG (216 x 292 preview)", read + toPng, kPages);
  Row("TIFF G4 -> Bmp -> TIFF G4", read + toTiff, kPages);
  Row("TIFF G4 -> Bmp -> all four", read + toSff + toPdf + toPng + toTiff, kPages);

  PdfConversionRows(dir);

  std::filesystem::remove_all(dir);
  return 0;
}
