// The renderer program of the converter library: pdf2tiff-render TIFOUT
// PDFIN RESOLUTION. Limits its own processor time and memory before it reads
// the PDF, renders every page with poppler (no anti-aliasing: fax pages are
// black and white) and writes them as one new TIFF. A page that fits on a
// fax page as it is comes out black and white (one bit a pixel, Group 4),
// already placed on the 1728 x 2338 fax page (coded by the fax library's own
// Group 4 coder, which is faster than libtiff's); a larger one as 8-bit grey
// (Deflate), which the fax library shrinks, drawn at a lower resolution when
// it would hold more pixels than the page budget. The exit status is the
// library's result code; a failure leaves no TIFF behind and says on
// standard error which page failed and why: also a document of more pages
// than the fax library takes (refused before any page is drawn) and one that
// takes more than its processor time to draw (the page it was on).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>
#include <ErrorCodes.h>
#include <Error.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <SplashOutputDev.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include "faxpage.h"
#include "g4code.h"
#include "pdf2tiff.h"

namespace {

// The processor time a document may take; KOVA_PDF_SECONDS may set a lower
// bound.
constexpr rlim_t kCpuSeconds = 120;
// How deep poppler draws forms in forms: a form nested deeper is left out
// (and the page would come out without it), unseen by the device.
constexpr int kMaxFormDepth = 101;
constexpr rlim_t kMemoryBytes = rlim_t(1536) << 20;
constexpr rlim_t kFileBytes = rlim_t(1024) << 20;
constexpr double kMaxSide = 32768;
// The fax page the library places pages on. A page one row higher is
// rendered black and white as well: A4 at 200 dpi comes out 2339 rows high,
// and the library cuts a white last row.
constexpr int kFaxRenderHeight = kFaxHeight + 1;

void Limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{soft, hard};
  setrlimit(resource, &r);
}

// The page being drawn and the TIFF being written, for the end of the
// processor time, which comes as a signal.
volatile sig_atomic_t g_page = 0;
volatile sig_atomic_t g_seconds = 0;
char g_tifOut[4096];

// Appends the decimal digits of v at *at (async-signal-safe).
void PutNumber(char** at, long v) {
  char digits[24];
  int n = 0;
  do digits[n++] = char('0' + v % 10);
  while ((v /= 10) > 0 && n < 20);
  while (n > 0) *(*at)++ = digits[--n];
}

void PutText(char** at, const char* text) {
  while (*text) *(*at)++ = *text++;
}

// The processor time is up (SIGXCPU at the soft limit): says on which page
// (async-signal-safe), removes the TIFF and ends with the code of a limit.
void OutOfTime(int) {
  char line[200];
  char* at = line;
  if (g_page > 0) {
    PutText(&at, "page ");
    PutNumber(&at, g_page);
    PutText(&at, ": ");
  }
  PutText(&at, "the document takes more than ");
  PutNumber(&at, g_seconds);
  PutText(&at, " s of processor time to draw\n");
  ssize_t ignored = write(2, line, size_t(at - line));
  (void)ignored;
  if (g_tifOut[0]) unlink(g_tifOut);
  _exit(PDF2TIFF_LIMIT);
}

void QuietErrors(ErrorCategory, Goffset, const char*) {}

// The black-and-white or grey drawing device, following how deep the forms
// of the page nest: a page that reached poppler's depth, which leaves out
// what lies deeper, is known.
class FormDepthOutputDev : public SplashOutputDev {
 public:
  FormDepthOutputDev(SplashColorMode mode, SplashColorPtr paper) : SplashOutputDev(mode, 1, false, paper) {}
  void beginForm(Ref) override {
    if (++depth_ > deepest_) deepest_ = depth_;
  }
  void endForm(Ref) override { --depth_; }
  void StartPage() { depth_ = 0, deepest_ = 0; }
  int deepest() const { return deepest_; }

 private:
  int depth_ = 0, deepest_ = 0;
};

// One rendering of a page: rows of its pixels from the top.
struct Raster {
  const uint8_t* data;
  int rowBytes;
  int width, height;
  const uint8_t* Row(int y) const { return data + size_t(y) * size_t(rowBytes); }
};

Raster Of(SplashOutputDev& out) {
  SplashBitmap* bitmap = out.getBitmap();
  if (!bitmap || !bitmap->getDataPtr()) return Raster{nullptr, 0, 0, 0};
  return Raster{bitmap->getDataPtr(), bitmap->getRowSize(), bitmap->getWidth(), bitmap->getHeight()};
}

int Fail(const char* path, int code) {
  unlink(path);
  return code;
}

// The tags every page carries.
void PageTags(TIFF* tif, int width, int height, bool bilevel, double resolution, int index, int pages) {
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (bilevel) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);  // as G4Coder codes
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  }
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(resolution));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(resolution));
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(pages));
}

// A grey page as poppler rendered it.
bool WriteGrey(TIFF* tif, const Raster& image) {
  for (int y = 0; y < image.height; ++y)
    if (TIFFWriteScanline(tif, const_cast<uint8_t*>(image.Row(y)), uint32_t(y), 0) < 0) return false;
  return TIFFWriteDirectory(tif) != 0;
}

// Row y of a black-and-white rendering, width pixels, as a fax row (a set
// bit is black; poppler's is white) moved right by dx pixels into line,
// whose other pixels are white.
void FaxRow(const Raster& image, int y, int width, int dx, std::vector<uint8_t>& line) {
  std::fill(line.begin(), line.end(), uint8_t(0));
  const uint8_t* row = image.Row(y);
  const int bytes = (width + 7) / 8, shift = dx % 8;
  uint8_t* out = line.data() + dx / 8;
  for (int k = 0; k < bytes; ++k) {
    uint8_t ink = uint8_t(~row[k]);
    if (k == bytes - 1 && width % 8) ink = uint8_t(ink & (0xFF00 >> (width % 8)));  // no column beyond the page
    out[k] = uint8_t(out[k] | (ink >> shift));
    if (shift) out[k + 1] = uint8_t(ink << (8 - shift));
  }
}

// Whether row y of a black-and-white rendering is white in its first width
// pixels.
bool WhiteRow(const Raster& image, int y, int width) {
  std::vector<uint8_t> line(size_t(width + 7) / 8 + 1);
  FaxRow(image, y, width, 0, line);
  return std::all_of(line.begin(), line.end(), [](uint8_t b) { return b == 0; });
}

// A black-and-white page of width x height pixels. When it fits on the fax
// page it is written placed there as the fax library would place it: centred,
// or its top rows when only a white last row is beyond the page. Otherwise
// it is written as it is, for the library to shrink.
bool WriteBilevel(TIFF* tif, const Raster& image, int width, int height, int resolution, int index,
                  int pages) {
  const bool cut = height > kFaxHeight && WhiteRow(image, height - 1, width);
  const bool placed = height <= kFaxHeight || cut;
  const int outWidth = placed ? kFaxWidth : width, outHeight = placed ? kFaxHeight : height;
  const int dx = placed ? (kFaxWidth - width) / 2 : 0, dy = placed && !cut ? (kFaxHeight - height) / 2 : 0;
  const int rows = std::min(height, outHeight);
  PageTags(tif, outWidth, outHeight, true, resolution, index, pages);
  std::vector<uint8_t> line(size_t(outWidth + 7) / 8 + 1);
  G4Coder coder(outWidth);
  for (int y = 0; y < outHeight; ++y) {
    if (y >= dy && y < dy + rows)
      FaxRow(image, y - dy, width, dx, line);
    else if (y == 0 || y == dy + rows)
      std::fill(line.begin(), line.end(), uint8_t(0));
    coder.Row(line.data());
  }
  // The page is one strip, coded here and handed to libtiff as it is.
  std::vector<uint8_t>& strip = coder.Finish();
  return TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size()) &&
         TIFFWriteDirectory(tif) != 0;
}

// The failure of page number: its line on standard error, for the library
// to log; the code back.
int PageFailed(int number, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int PageFailed(int number, int code, const char* fmt, ...) {
  char reason[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  fprintf(stderr, "page %d: %s\n", number, reason);
  return code;
}

int Render(int argc, char** argv) {
  if (argc != 4) return PDF2TIFF_BAD_ARGUMENT;
  rlim_t seconds = kCpuSeconds;
  if (const char* lower = getenv("KOVA_PDF_SECONDS"); lower && atol(lower) > 0 && rlim_t(atol(lower)) < seconds)
    seconds = rlim_t(atol(lower));
  g_seconds = sig_atomic_t(seconds);
  signal(SIGXCPU, OutOfTime);
  Limit(RLIMIT_CPU, seconds, seconds + 5);
#if !defined(KOVA_SANITIZED)
  // (A sanitizer build maps terabytes of shadow memory: no address-space
  // limit there.)
  Limit(RLIMIT_AS, kMemoryBytes, kMemoryBytes);
#endif
  Limit(RLIMIT_FSIZE, kFileBytes, kFileBytes);
  Limit(RLIMIT_CORE, 0, 0);
  const char* tifOut = argv[1];
  const char* pdfIn = argv[2];
  int resolution = atoi(argv[3]);
  if (resolution < 50 || resolution > 600) return PDF2TIFF_BAD_ARGUMENT;
  setErrorCallback(QuietErrors);
  globalParams = std::make_unique<GlobalParams>();

  PDFDoc doc(std::make_unique<GooString>(pdfIn));
  if (!doc.isOk()) return doc.getErrorCode() == errEncrypted ? PDF2TIFF_LOCKED : PDF2TIFF_CANT_READ;
  const int pages = doc.getNumPages();
  if (pages <= 0) return PDF2TIFF_NO_PAGES;
  // The fax library refuses a longer document: none of its pages is drawn.
  if (pages > kFaxMaxPages) {
    fprintf(stderr, "the document has %d pages, more than %d\n", pages, kFaxMaxPages);
    return PDF2TIFF_TOO_LONG;
  }

  int fd = open(tifOut, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PDF2TIFF_CANT_WRITE;
  if (strlen(tifOut) < sizeof g_tifOut) memcpy(g_tifOut, tifOut, strlen(tifOut) + 1);
  TIFFSetErrorHandler(nullptr);  // standard error carries the failed page alone
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFFdOpen(fd, tifOut, "w");
  if (!tif) {
    close(fd);
    return Fail(tifOut, PDF2TIFF_CANT_WRITE);
  }
  // One drawing device of each kind for the whole document, so that fonts
  // and glyphs are set up once. Black and white comes from poppler's own
  // halftoning, and is several times faster to draw than grey.
  SplashColor paper;
  paper[0] = 0xFF;
  FormDepthOutputDev mono(splashModeMono1, paper);
  FormDepthOutputDev grey(splashModeMono8, paper);
  for (SplashOutputDev* out : {&mono, &grey}) {
    out->setFontAntialias(false);
    out->setVectorAntialias(false);
    out->startDoc(&doc);
  }
  int result = PDF2TIFF_OK;
  for (int i = 0; i < pages && result == PDF2TIFF_OK; ++i) {
    const int number = i + 1;
    g_page = number;
    double inchesW = doc.getPageCropWidth(number) / 72.0, inchesH = doc.getPageCropHeight(number) / 72.0;
    if (doc.getPageRotate(number) % 180 != 0) std::swap(inchesW, inchesH);
    // A page that would hold more pixels than the page budget is drawn at
    // the resolution that brings it within: the library would shrink it to
    // that (and then to the fax page) anyway.
    double dpi = resolution;
    const double pixels = inchesW * dpi * inchesH * dpi;
    if (pixels > double(kFaxMaxPagePixels)) dpi *= std::sqrt(double(kFaxMaxPagePixels) / pixels);
    const double w = inchesW * dpi, h = inchesH * dpi;
    if (!(w > 0 && h > 0) || w > kMaxSide || h > kMaxSide) {
      result = PageFailed(number, PDF2TIFF_RENDER_FAILED, "a page of %.1f x %.1f inches can't be drawn", inchesW,
                          inchesH);
      break;
    }
    // The page's size in pixels as poppler rounds it.
    const int width = std::max(1, int(w + 0.5)), height = std::max(1, int(h + 0.5));
    const bool bilevel = width <= kFaxWidth && height <= kFaxRenderHeight;
    FormDepthOutputDev& out = bilevel ? mono : grey;
    out.StartPage();
    doc.displayPageSlice(&out, number, dpi, dpi, 0, false, true, false, 0, 0, width, height);
    if (out.deepest() >= kMaxFormDepth) {
      result = PageFailed(number, PDF2TIFF_RENDER_FAILED, "the page nests forms %d deep or more, which can't be drawn",
                          kMaxFormDepth);
      break;
    }
    const Raster image = Of(out);
    if (!image.data || image.width < width || image.height < height ||
        image.rowBytes < (bilevel ? (width + 7) / 8 : width)) {
      result = PageFailed(number, PDF2TIFF_RENDER_FAILED, "the page can't be drawn");
      break;
    }
    bool written;
    if (bilevel) {
      written = WriteBilevel(tif, image, width, height, resolution, i, pages);
    } else {
      PageTags(tif, width, height, false, dpi, i, pages);
      written = WriteGrey(tif, Raster{image.data, image.rowBytes, width, height});
    }
    if (!written) result = PageFailed(number, PDF2TIFF_CANT_WRITE, "the page can't be written");
  }
  TIFFClose(tif);
  if (result != PDF2TIFF_OK) return Fail(tifOut, result);
  return PDF2TIFF_OK;
}

}  // namespace

// Ends without the exit handlers: the fonts poppler's font library keeps for
// the life of the process are none of ours to report.
int main(int argc, char** argv) { _exit(Render(argc, argv)); }
