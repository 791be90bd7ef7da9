// The renderer program of the converter library: pdf2tiff-render TIFOUT
// PDFIN RESOLUTION. Limits its own processor time and memory before it reads
// the PDF, renders every page with poppler (no anti-aliasing: fax pages are
// black and white) as 8-bit grey and writes them as one new TIFF. The exit
// status is the library's result code; a failure leaves no TIFF behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "pdf2tiff.h"

namespace {

constexpr rlim_t kCpuSeconds = 120;
constexpr rlim_t kMemoryBytes = rlim_t(1536) << 20;
constexpr rlim_t kFileBytes = rlim_t(1024) << 20;
constexpr double kMaxSide = 32768;

void Limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit r{soft, hard};
  setrlimit(resource, &r);
}

void QuietDebug(const std::string&, void*) {}

int Fail(const char* path, int code) {
  unlink(path);
  return code;
}

int Render(int argc, char** argv) {
  if (argc != 4) return PDF2TIFF_BAD_ARGUMENT;
  Limit(RLIMIT_CPU, kCpuSeconds, kCpuSeconds + 5);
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
  poppler::set_debug_error_function(QuietDebug, nullptr);

  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdfIn));
  if (!doc) return PDF2TIFF_CANT_READ;
  if (doc->is_locked()) return PDF2TIFF_LOCKED;
  int pages = doc->pages();
  if (pages <= 0) return PDF2TIFF_NO_PAGES;

  int fd = open(tifOut, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PDF2TIFF_CANT_WRITE;
  TIFF* tif = TIFFFdOpen(fd, tifOut, "w");
  if (!tif) {
    close(fd);
    return Fail(tifOut, PDF2TIFF_CANT_WRITE);
  }
  poppler::page_renderer renderer;
  renderer.set_render_hints(0);
  renderer.set_image_format(poppler::image::format_gray8);
  int result = PDF2TIFF_OK;
  for (int i = 0; i < pages && result == PDF2TIFF_OK; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      result = PDF2TIFF_RENDER_FAILED;
      break;
    }
    poppler::rectf box = page->page_rect();
    if (box.width() * resolution / 72.0 > kMaxSide || box.height() * resolution / 72.0 > kMaxSide) {
      result = PDF2TIFF_RENDER_FAILED;
      break;
    }
    poppler::image image = renderer.render_page(page.get(), resolution, resolution);
    if (!image.is_valid() || image.format() != poppler::image::format_gray8) {
      result = PDF2TIFF_RENDER_FAILED;
      break;
    }
    const int width = image.width(), height = image.height();
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(resolution));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(resolution));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages));
    const char* data = image.const_data();
    for (int y = 0; y < height; ++y) {
      if (TIFFWriteScanline(tif, const_cast<char*>(data + size_t(y) * size_t(image.bytes_per_row())), uint32_t(y), 0) < 0) {
        result = PDF2TIFF_CANT_WRITE;
        break;
      }
    }
    if (result == PDF2TIFF_OK && !TIFFWriteDirectory(tif)) result = PDF2TIFF_CANT_WRITE;
  }
  TIFFClose(tif);
  if (result != PDF2TIFF_OK) return Fail(tifOut, result);
  return PDF2TIFF_OK;
}

}  // namespace

// Ends without the exit handlers: the fonts poppler's font library keeps for
// the life of the process are none of ours to report.
int main(int argc, char** argv) { _exit(Render(argc, argv)); }
