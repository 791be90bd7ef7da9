#include "renderpages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <iterator>
#include <string>
#include <vector>

#include "exif.h"
#include "faxpage.h"
#include "gditext.h"
#include "jpegwatch.h"
#include "log.h"
#include "pngfile.h"
#include "shrink.h"
#include "tiffpage.h"

namespace {

constexpr int kMargin = 96;
constexpr int kFontHeight = -28;  // about 10 points at 196 dpi
constexpr int kTabWidth = 8;
// What libjpeg may keep of a progressive picture (the coefficients of all of
// it): half of the renderer's memory. The other half holds the program and
// its libraries, the page budget read beside the picture and the page
// written.
constexpr uint64_t kJpegCoefficientBytes = kRenderMemoryBytes / 2;

// A page record released by BmpFree when the guard goes.
struct PageGuard {
  Bmp* page = nullptr;
  ~PageGuard() { BmpFree(page); }
};

// Writes one page: the first makes the file, later ones are appended.
int WritePage(const char* tifOut, const Bmp* page, int index) {
  return index == 0 ? TIFFWrite(tifOut, page, 1) : TIFFAppend(tifOut, page, 1);
}

// A TIFF page by page: one page held at a time, a page larger than the
// budget read shrunk, a file of more pages than the budget refused.
int RenderTiffFile(const char* path, const char* tifOut) {
  TIFFPageReader* reader = TIFFReaderOpen(path);
  const int count = TIFFReaderPageCount(reader, kFaxMaxPages);
  if (count <= 0 || count > kFaxMaxPages) {
    if (count > kFaxMaxPages) Log("render: <%s> has more than %d pages", path, kFaxMaxPages);
    Log("render: can't read the picture <%s> (%d)", path, count);
    TIFFReaderClose(reader);
    return 0;
  }
  TIFFFileWriter* out = TIFFWriterOpen(tifOut, count, 3);
  bool ok = out != nullptr;
  for (int i = 0; ok && i < count; ++i) {
    Bmp page{};
    const int r = TIFFReaderNext(reader, &page, kFaxMaxPagePixels);
    if (r != 1) {
      Log("render: can't read page %d of the picture <%s> (%d)", i + 1, path, r);
      ok = false;
      break;
    }
    BmpFitPage(&page, kRenderPageWidth, kRenderPageHeight);
    ok = TIFFWriterPage(out, &page) == 1;
    BmpDestroy(&page);
  }
  TIFFReaderClose(reader);
  if (!TIFFWriterClose(out, ok)) {
    Log("render: can't write the pages of <%s>", path);
    return 0;
  }
  return count;
}

// 1 when text is valid UTF-8 with at least one multi-byte sequence.
bool IsUtf8(const std::string& text) {
  bool multi = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    int follow = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (follow < 0 || (follow == 1 && c < 0xC2)) return false;
    if (follow > 0 && i + size_t(follow) >= text.size()) return false;
    for (int k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(text[i + size_t(k)]) & 0xC0) != 0x80) return false;
    multi = multi || follow > 0;
    i += size_t(follow) + 1;
  }
  return multi;
}

// UTF-8 to Latin-1; characters above U+00FF become blanks.
std::string Utf8ToLatin1Text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    const int follow = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    uint32_t cp = c & (0x3F >> follow);
    for (int k = 1; k <= follow; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + size_t(k)]) & 0x3F);
    out += cp <= 0xFF ? char(cp) : ' ';
    i += size_t(follow) + 1;
  }
  return out;
}

// The text cut into page lines: '\f' alone in an entry starts a new page.
std::vector<std::string> LayOut(const std::string& text, int columns) {
  std::vector<std::string> lines;
  std::string line;
  auto endLine = [&] {
    lines.push_back(line);
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endLine();
    } else if (c == '\n') {
      endLine();
    } else if (c == '\f') {
      if (!line.empty()) endLine();
      lines.emplace_back("\f");
    } else if (c == '\t') {
      do line += ' ';
      while (line.size() % kTabWidth != 0 && int(line.size()) < columns);
    } else {
      line += (c < 0x20 || c == 0x7F) ? ' ' : char(c);
    }
    if (int(line.size()) >= columns) endLine();
  }
  if (!line.empty()) endLine();
  return lines;
}

// The memory libjpeg keeps for a progressive (multi-scan) picture: the
// coefficients of every block of every component, two bytes each, for the
// whole picture, however small it is decoded.
uint64_t JpegCoefficientBytes(const jpeg_decompress_struct& info) {
  uint64_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& comp = info.comp_info[c];
    const uint64_t across = (uint64_t(info.image_width) * uint64_t(comp.h_samp_factor) +
                             uint64_t(info.max_h_samp_factor) * 8 - 1) / (uint64_t(info.max_h_samp_factor) * 8);
    const uint64_t down = (uint64_t(info.image_height) * uint64_t(comp.v_samp_factor) +
                           uint64_t(info.max_v_samp_factor) * 8 - 1) / (uint64_t(info.max_v_samp_factor) * 8);
    bytes += (across + uint64_t(comp.h_samp_factor)) * (down + uint64_t(comp.v_samp_factor)) * DCTSIZE2 *
             sizeof(JCOEF);
  }
  return bytes;
}

// A CMYK sample as a page pixel, drawn as libtiff draws a CMYK page (each
// colour the paper left by its ink and the black); inverted: the inks are
// stored as 255 - ink, as Adobe writes them.
uint32_t CmykPixel(const JSAMPLE* s, bool inverted) {
  auto paper = [inverted](JSAMPLE v) { return uint32_t(inverted ? v : 255 - v); };
  const uint32_t k = paper(s[3]);
  return 0xFF000000u | (k * paper(s[0]) / 255) << 16 | (k * paper(s[1]) / 255) << 8 | k * paper(s[2]) / 255;
}

// The orientation a photo's EXIF block gives (1 without one): drawn upright,
// as image viewers show it.
int JpegOrientation(const jpeg_decompress_struct& info) {
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && memcmp(m->data, "Exif\0\0", 6) == 0)
      return ExifOrientation(m->data, m->data_length);
  return 1;
}

}  // namespace

int RenderTextFile(const char* path, const char* tifOut) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Log("render: can't open <%s>", path);
    return 0;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (IsUtf8(text)) text = Utf8ToLatin1Text(text);

  GdiLogFont lf{};
  lf.height = kFontHeight;
  lf.weight = 400;
  strcpy(lf.faceName, "Terminal");
  GdiFont* font = GdiCreateFontIndirect(&lf);
  if (!font) {
    Log("render: can't load the text font");
    return 0;
  }
  int ascent = 0, descent = 0;
  GdiFontMetrics(font, &ascent, &descent);
  const int advance = GdiTextExtent(font, "M", 1);
  const int lineHeight = ascent + descent;
  if (advance <= 0 || lineHeight <= 0) {
    GdiDeleteFont(font);
    Log("render: the text font has no size");
    return 0;
  }
  const int columns = (kRenderPageWidth - 2 * kMargin) / advance;
  const int rows = (kRenderPageHeight - 2 * kMargin) / lineHeight;
  const std::vector<std::string> lines = LayOut(text, columns);

  int pages = 0;
  size_t next = 0;
  bool ok = true;
  do {
    PageGuard page{BmpCreate(kRenderPageWidth, kRenderPageHeight, kBmpWhite)};
    if (!page.page || !BmpCreateDC(page.page)) {
      ok = false;
      break;
    }
    GdiSelectFont(page.page->dc, font);
    for (int row = 0; row < rows && next < lines.size(); ++row, ++next) {
      if (lines[next] == "\f") {
        ++next;
        break;
      }
      GdiRect rect{kMargin, kMargin + row * lineHeight, kRenderPageWidth - kMargin,
                   kMargin + (row + 1) * lineHeight};
      GdiDrawText(page.page->dc, lines[next].data(), int(lines[next].size()), &rect,
                  DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    }
    // A form feed right after a full page starts no empty page of its own.
    if (next < lines.size() && lines[next] == "\f" && next > 0 && lines[next - 1] != "\f") ++next;
    GdiSelectFont(page.page->dc, nullptr);
    if (!WritePage(tifOut, page.page, pages)) {
      ok = false;
      break;
    }
    ++pages;
  } while (next < lines.size());
  GdiDeleteFont(font);
  if (!ok) {
    Log("render: can't write the pages of <%s>", path);
    return 0;
  }
  return pages;
}

int JpegRead(Bmp** page, const char* path) {
  if (!page || !path) return 0;
  *page = nullptr;
  FILE* file = fopen(path, "rb");
  if (!file) return 0;
  jpeg_decompress_struct info{};
  JpegWatch watch{};
  info.err = JpegWatchBegin(&watch, path);
  // (no object with a destructor lives across the jump)
  Bmp* volatile result = nullptr;
  JSAMPLE* volatile samples = nullptr;
  uint32_t* volatile pixels = nullptr;
  RowShrinker* volatile shrinker = nullptr;
  // Logs the reason, frees what was had; 0.
  auto fail = [&](const char* fmt, auto... args) {
    Log(fmt, path, args...);
    jpeg_destroy_decompress(&info);
    fclose(file);
    BmpFree(result);
    free(samples);
    free(pixels);
    delete shrinker;
    return 0;
  };
  if (setjmp(watch.jump)) return fail("render: the JPEG <%s> can't be read: %s", watch.failure);
  jpeg_create_decompress(&info);
  // libjpeg's own bound: it refuses to take more for its buffers.
  info.mem->max_memory_to_use = long(kJpegCoefficientBytes) + (long(8) << 20);
  jpeg_stdio_src(&info, file);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);  // the EXIF block, for the photo's orientation
  jpeg_read_header(&info, TRUE);
  // A progressive picture is decoded from all its scans at once: libjpeg
  // holds its coefficients whole, whatever the scale it is decoded at.
  const uint64_t coefficients = jpeg_has_multiple_scans(&info) ? JpegCoefficientBytes(info) : 0;
  if (coefficients > kJpegCoefficientBytes)
    return fail("render: the JPEG <%s> is progressive and %u x %u pixels: decoding it takes %llu MB, more than "
                "the %llu MB allowed",
                info.image_width, info.image_height, (unsigned long long)(coefficients >> 20),
                (unsigned long long)(kJpegCoefficientBytes >> 20));
  // Print workflows write CMYK (or YCCK, which libjpeg turns into CMYK);
  // Adobe's marker says the inks are stored inverted (0 is full ink).
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  const bool inverted = cmyk && info.saw_Adobe_marker;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  // A picture larger than the page budget is decoded shrunk by libjpeg (by
  // eighths, down to an eighth), and what is still above the budget is
  // shrunk further a few rows at a time: never held whole.
  info.scale_num = 8;
  info.scale_denom = 8;
  while (info.scale_num > 1 && uint64_t(info.image_width) * info.scale_num / 8 * (uint64_t(info.image_height) *
                                   info.scale_num / 8) > uint64_t(kFaxMaxPagePixels))
    --info.scale_num;
  jpeg_start_decompress(&info);
  const uint32_t width = info.output_width, height = info.output_height;
  const int components = cmyk ? 4 : 3;
  if (width == 0 || height == 0 || width > uint32_t(kBmpMaxSide) || height > uint32_t(kBmpMaxSide) ||
      info.output_components != components)
    return fail("render: the JPEG <%s> gives a picture of %u x %u pixels, which can't be read", width, height);
  result = static_cast<Bmp*>(calloc(1, sizeof(Bmp)));
  samples = static_cast<JSAMPLE*>(malloc(size_t(width) * size_t(components)));
  pixels = static_cast<uint32_t*>(malloc(size_t(width) * 4));
  shrinker = new (std::nothrow) RowShrinker;
  if (!result || !samples || !pixels || !shrinker ||
      !shrinker->Begin(result, width, height, ShrinkFactor(width, height, kFaxMaxPagePixels), true,
                       JpegOrientation(info)))
    return fail("render: no memory for the JPEG <%s>");
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {samples};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
    if (cmyk) {
      for (uint32_t x = 0; x < width; ++x) pixels[x] = CmykPixel(samples + size_t(x) * 4, inverted);
    } else {
      for (uint32_t x = 0; x < width; ++x)
        pixels[x] = 0xFF000000u | uint32_t(samples[size_t(x) * 3]) << 16 |
                    uint32_t(samples[size_t(x) * 3 + 1]) << 8 | uint32_t(samples[size_t(x) * 3 + 2]);
    }
    shrinker->Add(pixels);
  }
  // A picture whose data are damaged or cut off is refused as a TIFF page
  // that cannot be read is: what libjpeg made of it is not the picture.
  if (!JpegWatchFinish(&watch, &info))
    return fail("render: can't read page 1 of the picture <%s>: %s", watch.lost);
  jpeg_destroy_decompress(&info);
  fclose(file);
  free(samples);
  free(pixels);
  delete shrinker;
  result->colorType = BmpColorType(result);
  *page = result;
  return 1;
}

int RenderImageFile(const char* path, DocType type, const char* tifOut) {
  if (type == DocType::Tiff) return RenderTiffFile(path, tifOut);
  Bmp* page = nullptr;
  const int ok = type == DocType::Png ? PNGReadWithin(&page, path, kFaxMaxPagePixels) == 1 : JpegRead(&page, path);
  if (!ok || !page) {
    Log("render: can't read the picture <%s> (%d)", path, 0);
    return 0;
  }
  BmpFitPage(page, kRenderPageWidth, kRenderPageHeight);
  const int written = WritePage(tifOut, page, 0);
  BmpFree(page);
  if (!written) {
    Log("render: can't write the pages of <%s>", path);
    return 0;
  }
  return 1;
}
