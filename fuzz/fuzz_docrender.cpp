// An uploaded document as docpost's renderer draws it itself: the type told
// by the first bytes, then plain text set on fax pages, or a JPEG or PNG
// picture placed on a page. (PDF and PostScript go to Ghostscript, TIFF to
// the reader fuzz_tiff covers.) Any input gives a TIFF with the reported
// number of fax-sized pages, or nothing.
#include <setjmp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>
#include <tiffio.h>

#include "doctype.h"
#include "files.h"
#include "fuzz_support.h"
#include "renderpages.h"

namespace {

// Pictures whose pixels would need more memory than the fuzzer allows are
// skipped; the renderer's own process limit stands for this in production.
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void JpegFail(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void JpegQuiet(j_common_ptr, int) {}

uint64_t JpegPixels(const uint8_t* data, size_t size) {
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = JpegFail;
  error.mgr.emit_message = JpegQuiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return 0;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  const uint64_t pixels = uint64_t(info.image_width) * info.image_height;
  jpeg_destroy_decompress(&info);
  return pixels;
}

uint64_t PngPixels(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  auto be32 = [&](size_t at) { return uint32_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3]; };
  return uint64_t(be32(16)) * be32(20);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::RunFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string doc = fuzz::RunFolder() + "/render-doc";
  static const std::string tif = fuzz::RunFolder() + "/render-out.tif";
  const DocType type = DocTypeOfBytes(data, size);
  int pages = 0;
  if (type == DocType::Text) {
    if (size > 8192) return 0;
  } else if (type == DocType::Jpeg) {
    if (JpegPixels(data, size) > kMaxPixels) return 0;
  } else if (type == DocType::Png) {
    if (PngPixels(data, size) > kMaxPixels) return 0;
  } else {
    return 0;
  }
  if (!FileWriteAll(doc.c_str(), data, size)) abort();
  unlink(tif.c_str());
  if (DocTypeOf(doc.c_str()) != type) abort();  // the file and its first bytes agree
  pages = type == DocType::Text ? RenderTextFile(doc.c_str(), tif.c_str()) : RenderImageFile(doc.c_str(), type, tif.c_str());
  if (pages < 0) abort();
  if (type == DocType::Text && pages == 0) abort();  // every text has a page, an empty one too
  // libtiff finds the pages reported, each of the fax page's size.
  if (pages > 0) {
    TIFF* t = TIFFOpen(tif.c_str(), "r");
    if (!t) abort();
    int n = 0;
    do {
      uint32_t w = 0, h = 0;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
      if (w != uint32_t(kRenderPageWidth) || h != uint32_t(kRenderPageHeight)) abort();
      ++n;
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    if (n != pages) abort();
  }
  return 0;
}
