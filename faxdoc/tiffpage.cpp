#include "tiffpage.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "faxpage.h"
#include "g4code.h"
#include "log.h"
#include "orient.h"
#include "partialfile.h"
#include "product_version.h"
#include "tiffshared.h"

namespace tiffdetail {

void LogTiffError(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  TIFFErrorLog(module, fmt, ap);
  va_end(ap);
}

// Per-handle handlers: reading logs errors, writing keeps the last message for
// its own failure line; warnings are dropped. Returning 1 keeps libtiff from
// calling its process-wide handlers as well.
int ReadErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  TIFFErrorLog(module, fmt, ap);
  if (user) ++*static_cast<int*>(user);
  return 1;
}

int WriteErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  char msg[512];
  vsnprintf(msg, sizeof msg, fmt, ap);
  *static_cast<std::string*>(user) = msg;
  return 1;
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  toff_t take = std::min<toff_t>(toff_t(n), f->size - f->pos);
  memcpy(buf, f->data + f->pos, size_t(take));
  f->pos += take;
  return tsize_t(take);
}

tsize_t MemWrite(thandle_t, tdata_t, tsize_t) { return -1; }

toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  int64_t base = whence == SEEK_CUR ? int64_t(f->pos) : whence == SEEK_END ? int64_t(f->size) : 0;
  int64_t to = base + int64_t(off);
  if (to < 0) return toff_t(-1);
  f->pos = toff_t(to);
  return f->pos;
}

int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

TIFF* OpenMemory(MemoryFile* file, const OpenOptions& options) {
  return TIFFClientOpenExt("memory", "rm", file, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap,
                           options.opts);
}

// A fax page as most files hold it: one bit per pixel, black and white,
// rows from the top, in strips.
bool IsPlainBilevel(TIFF* tif) {
  uint16_t bits = 0, samples = 0, photometric = 0, orientation = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  return bits == 1 && samples == 1 && orientation == ORIENTATION_TOPLEFT && !TIFFIsTiled(tif) &&
         (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
}

// The pixels of such a page, decoded row by row and spread eight pixels a
// byte: the same white (0xFFFFFFFF) and black (0xFF000000) pixels that the
// RGBA interface gives, without its per-pixel work.
bool ReadBilevel(TIFF* tif, Bmp* page) {
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const uint32_t one = photometric == PHOTOMETRIC_MINISWHITE ? kBmpBlack : kBmpWhite;
  const uint32_t zero = photometric == PHOTOMETRIC_MINISWHITE ? kBmpWhite : kBmpBlack;
  uint32_t spread[256][8];
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 8; ++k) spread[b][k] = (b & (0x80 >> k)) ? one : zero;
  tmsize_t lineBytes = TIFFScanlineSize(tif);
  if (lineBytes < (page->width + 7) / 8) return false;
  uint8_t* line = static_cast<uint8_t*>(_TIFFmalloc(lineBytes));
  if (!line) return false;
  bool ok = true;
  const int whole = page->width / 8, rest = page->width % 8;
  for (int y = 0; ok && y < page->height; ++y) {
    ok = TIFFReadScanline(tif, line, uint32_t(y), 0) == 1;
    BmpPrefetchRow(page, y + 1, true);
    uint32_t* row = BmpGetRow(page, y);
    for (int i = 0; i < whole; ++i) memcpy(row + 8 * i, spread[line[i]], sizeof spread[0]);
    if (rest) memcpy(row + 8 * whole, spread[line[whole]], size_t(rest) * 4);
  }
  _TIFFfree(line);
  return ok;
}

// The raw strips of a Group 4 page of one bit per pixel and height rows,
// each with its bits turned first bit lowest and handed to decode(first row,
// rows, data, bytes, minIsWhite); false (nothing to trust) when the page is
// not plain Group 4 or decode refuses a strip.
template <class Decode>
bool ForEachGroup4Strip(TIFF* tif, int height, Decode decode) {
  uint16_t compression = 0, photometric = 0, fillOrder = FILLORDER_MSB2LSB;
  uint32_t options = 0, rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_CCITTFAX4) return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_GROUP4OPTIONS, &options);
  if (options & GROUP4OPT_UNCOMPRESSED) return false;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0) return false;
  std::vector<uint8_t> strip;
  int y = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif) && y < height; ++s) {
    uint64_t size = TIFFGetStrileByteCount(tif, s);
    if (size == 0 || size > (64u << 20)) return false;
    strip.resize(size_t(size));
    if (TIFFReadRawStrip(tif, s, strip.data(), tmsize_t(size)) != tmsize_t(size)) return false;
    if (fillOrder != FILLORDER_LSB2MSB) TIFFReverseBits(strip.data(), tmsize_t(size));
    int rows = int(std::min<int64_t>(rowsPerStrip, height - y));
    if (!decode(y, rows, strip.data(), uint32_t(size), photometric == PHOTOMETRIC_MINISWHITE)) return false;
    y += rows;
  }
  return y == height;
}

// A Group 4 page read through G4Decoder, strip by strip.
bool ReadGroup4(TIFF* tif, Bmp* page) {
  return ForEachGroup4Strip(tif, page->height,
                            [page](int y, int rows, const uint8_t* data, uint32_t bytes, bool minIsWhite) {
                              return TIFFDecodeG4Strip(page, y, rows, data, bytes,
                                                       minIsWhite ? kBmpBlack : kBmpWhite,
                                                       minIsWhite ? kBmpWhite : kBmpBlack) == 1;
                            });
}

// A plain bilevel page into packed rows: Group 4 through G4Decoder, anything
// else (or a Group 4 stream that is not plain) through libtiff's scanlines.
bool ReadBitPage(TIFF* tif, BitPage* page) {
  const bool g4 =
      ForEachGroup4Strip(tif, page->height, [page](int y, int rows, const uint8_t* data, uint32_t bytes,
                                                   bool minIsWhite) {
        G4Decoder decoder(data, bytes, page->width);
        for (int r = y; r < y + rows; ++r)
          if (!decoder.Row(BitPageRow(page, r), minIsWhite ? 1 : 0)) return false;
        return true;
      });
  if (g4) return true;
  memset(page->bits, 0, size_t(page->stride) * size_t(page->height));
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool invert = photometric != PHOTOMETRIC_MINISWHITE;
  tmsize_t lineBytes = TIFFScanlineSize(tif);
  if (lineBytes < page->stride) return false;
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  const uint8_t tail = BitRowTailMask(page->width);
  for (int y = 0; y < page->height; ++y) {
    if (TIFFReadScanline(tif, line.data(), uint32_t(y), 0) != 1) return false;
    uint8_t* row = BitPageRow(page, y);
    for (int i = 0; i < page->stride; ++i) row[i] = invert ? uint8_t(~line[size_t(i)]) : line[size_t(i)];
    row[page->stride - 1] = uint8_t(row[page->stride - 1] & tail);
  }
  return true;
}

int PageColorType(TIFF* tif) {
  uint16_t bits = 1, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const int depth = bits * samples;
  return depth == 8 ? 1 : depth >= 24 ? 2 : 0;
}

bool HasColours(TIFF* tif) {
  uint16_t samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  // (without the tag libtiff takes one sample as grey, three as RGB)
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return samples >= 3;
  return photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK;
}

int PageOrientation(TIFF* tif) {
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  return OrientValue(orientation);
}

namespace {

// The page's pixels through libtiff's RGBA interface, put where its
// orientation shows them. libtiff would flip rows itself, but it does not
// turn a page stored on its side (it flips such a page as if it were not),
// so it is always asked for the rows as stored, and orient.h does the rest.
bool ReadRgba(TIFFRGBAImage* img, Bmp* page, int orientation) {
  const uint32_t w = img->width, h = img->height;
  img->orientation = ORIENTATION_TOPLEFT;
  if (orientation == ORIENTATION_TOPLEFT) {
    // libtiff's raster has its row 0 at the bottom of the image, as the
    // page's memory has: it is fetched straight into the page and each
    // pixel turned from red-lowest into blue-lowest order.
    img->req_orientation = ORIENTATION_BOTLEFT;
    if (!TIFFRGBAImageGet(img, page->pixels, w, h)) return false;
    const size_t n = size_t(w) * h;
    for (size_t i = 0; i < n; ++i) page->pixels[i] = SwapRB(page->pixels[i]);
    return true;
  }
  // Rows as stored, from the top, beside the page.
  img->req_orientation = ORIENTATION_TOPLEFT;
  uint32_t* raster = static_cast<uint32_t*>(malloc(size_t(w) * h * 4));
  bool read = raster && TIFFRGBAImageGet(img, raster, w, h);
  for (uint32_t y = 0; read && y < h; ++y) {
    uint32_t* row = raster + size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x) row[x] = SwapRB(row[x]);
    OrientPutRow(page, orientation, int(y), row);
  }
  free(raster);
  return read;
}

}  // namespace

// Reads the current directory into page (a cleared record, left cleared on
// failure), shown as its orientation says.
int ReadOnePage(TIFF* tif, const char* name, Bmp* page) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    LogTiffError(name, "%s", emsg);
    return kTiffUnsupported;
  }
  int result = 0;
  const uint32_t w = img.width, h = img.height;
  const int orientation = PageOrientation(tif);
  int shownW = 0, shownH = 0;
  OrientShownSize(orientation, int(std::min<uint32_t>(w, kBmpMaxSide)), int(std::min<uint32_t>(h, kBmpMaxSide)),
                  &shownW, &shownH);
  if (w == 0 || h == 0 || w > uint32_t(kBmpMaxSide) || h > uint32_t(kBmpMaxSide) ||
      uint64_t(w) * h * 4 > SIZE_MAX / 2) {
    result = kTiffOutOfMemory;
  } else if (!BmpInitUnfilled(page, shownW, shownH)) {  // every way below sets every pixel
    result = kTiffOutOfMemory;
  } else {
    const bool read = IsPlainBilevel(tif) ? ReadGroup4(tif, page) || ReadBilevel(tif, page)
                                          : ReadRgba(&img, page, orientation);
    if (!read) {
      result = kTiffReadError;
      BmpDestroy(page);
    } else {
      char* description = nullptr;
      if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
        page->text = strdup(description);
      page->colorType = PageColorType(tif);
    }
  }
  TIFFRGBAImageEnd(&img);
  return result;
}

// Reads one directory into a new page at the end of the array.
int ReadPage(TIFF* tif, const char* name, Bmp** pages, int* count) {
  Bmp* grown = static_cast<Bmp*>(realloc(*pages, sizeof(Bmp) * size_t(*count + 1)));
  if (!grown) return kTiffOutOfMemory;
  *pages = grown;
  Bmp page{};
  int result = ReadOnePage(tif, name, &page);
  if (result < 0) return result;
  grown[(*count)++] = page;
  return result;
}

int ReadPages(TIFF* tif, const char* name, Bmp** pages, int start, int count) {
  if (start <= 0 || start > 0xFFFFFFF) start = 1;
  int64_t end = count <= 0 ? INT64_MAX : int64_t(start) + count;
  Bmp* array = nullptr;
  int read = 0;
  int result = 0;
  int64_t i = 1;
  // Straight to the first page asked for: libtiff follows the chain of
  // directory offsets without reading the directories in between.
  if (start > 1) {
    if (!TIFFSetDirectory(tif, tdir_t(start - 1))) return 0;
    i = start;
  }
  for (; i < end; ++i) {
    if (i >= start) {
      result = ReadPage(tif, name, &array, &read);
      if (result < 0) break;
    }
    if (!TIFFReadDirectory(tif)) break;
  }
  if (result < 0) {
    BmpFreePages(array, read);
    return result;
  }
  if (read == 0) {
    free(array);
    array = nullptr;
  }
  *pages = array;
  return read;
}

void FitPages(Bmp* pages, int count) {
  for (int i = 0; i < count; ++i) BmpFitPage(&pages[i], kFaxWidth, kFaxHeight);
}

}  // namespace tiffdetail

using namespace tiffdetail;

void TIFFErrorLog(const char* module, const char* fmt, va_list args) {
  char msg[512];
  vsnprintf(msg, sizeof msg, fmt ? fmt : "", args);
  Log("TIFF error in %s: %s", module ? module : "", msg);
}

uint32_t SwapRB(uint32_t pixel) {
  return (pixel & 0xFF00FF00) | ((pixel & 0xFF) << 16) | ((pixel >> 16) & 0xFF);
}

int PixelGray(uint32_t pixel) { return int(((pixel & 0xFF) + ((pixel >> 8) & 0xFF) + ((pixel >> 16) & 0xFF)) / 3); }

int TIFFReadEx(Bmp** pages, const char* path, int start, int count) {
  if (!pages || !path) return kTiffBadArgument;
  *pages = nullptr;
  OpenOptions options(ReadErrorHandler, nullptr);
  // Read, not mapped: a fax file is read once front to back, and mapping it
  // costs more than the reads (every page of the file faulted in and out).
  TIFF* tif = TIFFOpenExt(path, "rm", options.opts);
  if (!tif) return kTiffCannotOpen;
  int result = ReadPages(tif, path, pages, start, count);
  TIFFClose(tif);
  return result;
}

int TIFFRead(Bmp** pages, const char* path) { return TIFFReadEx(pages, path, -1, -1); }

int TIFFPageCount(const char* path) {
  if (!path) return 0;
  OpenOptions options(ReadErrorHandler, nullptr);
  TIFF* tif = TIFFOpenExt(path, "rm", options.opts);
  if (!tif) return 0;
  int n = int(TIFFNumberOfDirectories(tif));
  TIFFClose(tif);
  return n;
}

int TIFFIsData(const void* data, int len) {
  if (!data || len < 4) return 0;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  return (d[0] == 0x49 && d[1] == 0x49 && d[2] == 0x2A && d[3] == 0) ||
         (d[0] == 0x4D && d[1] == 0x4D && d[2] == 0 && d[3] == 0x2A);
}

int TIFFParsePageCount(const void* data, int len) {
  if (!data || len <= 0) return 0;
  MemoryFile file{static_cast<const uint8_t*>(data), toff_t(len), 0};
  OpenOptions options(DropWarning, nullptr);  // quiet: errors dropped as well
  TIFF* tif = OpenMemory(&file, options);
  if (!tif) return 0;
  int n = 0;
  do {
    ++n;
  } while (n < 100000 && TIFFReadDirectory(tif));
  TIFFClose(tif);
  return n;
}

int TIFFParseRange(Bmp** pages, const void* data, int len, int start, int count) {
  if (!pages) return 0;
  *pages = nullptr;
  int result = kTiffBadArgument;
  if (data && len > 0) {
    // Read straight from memory: no temporary file to create or leave behind.
    MemoryFile file{static_cast<const uint8_t*>(data), toff_t(len), 0};
    OpenOptions options(ReadErrorHandler, nullptr);
    TIFF* tif = OpenMemory(&file, options);
    result = kTiffCannotOpen;
    if (tif) {
      result = ReadPages(tif, "memory", pages, start, count);
      TIFFClose(tif);
    }
  }
  if (result < 0) {
    Log("error: TIFFParse: bad format");
    return 0;
  }
  if (result == 0) {
    Log("error: TIFFParse: bad or no content");
    return 0;
  }
  FitPages(*pages, result);
  return result;
}

int TIFFParse(Bmp** pages, const void* data, int len) { return TIFFParseRange(pages, data, len, -1, -1); }

int TIFFWrite(const char* path, const Bmp* pages, int count) { return TIFFWritePages(path, "w", pages, count, 3); }

int TIFFWriteQuality(const char* path, const Bmp* pages, int count, int quality) {
  return TIFFWritePages(path, "w", pages, count, quality);
}

int TIFFAppend(const char* path, const Bmp* pages, int count) { return TIFFWritePages(path, "a", pages, count, 3); }

int TIFFAppendQuality(const char* path, const Bmp* pages, int count, int quality) {
  return TIFFWritePages(path, "a", pages, count, quality);
}

namespace {

// Packs page row y into scanline at the given sample depth.
void PackRow(const uint32_t* row, int width, int bits, uint8_t* line, size_t lineBytes) {
  switch (bits) {
    case 1: {
      // Pure black and pure white pixels keep their colour and carry no
      // error, so they are packed as they are up to the first other pixel,
      // where the diffusion starts with no error.
      memset(line, 0, lineBytes);
      const int pure = BmpPackBilevel(row, width, line, false);
      int e = 0;
      for (int x = pure; x < width; ++x) {
        int v = PixelGray(row[x]) + e;
        if (v < 128) {
          line[x >> 3] = uint8_t(line[x >> 3] | (0x80 >> (x & 7)));  // min-is-white: 1 is black
          e = v;
        } else {
          e = v - 255;
        }
      }
      break;
    }
    case 8:
      for (int x = 0; x < width; ++x) {
        uint32_t p = row[x];
        line[x] = uint8_t((((p >> 16) & 0xFF) + 6 * ((p >> 8) & 0xFF) + 3 * (p & 0xFF)) / 10);
      }
      break;
    case 24:
      for (int x = 0; x < width; ++x) {
        uint32_t p = row[x];
        line[3 * x] = uint8_t(p >> 16);
        line[3 * x + 1] = uint8_t(p >> 8);
        line[3 * x + 2] = uint8_t(p);
      }
      break;
    default:
      for (int x = 0; x < width; ++x) {
        uint32_t p = row[x];
        line[4 * x] = uint8_t(p >> 16);
        line[4 * x + 1] = uint8_t(p >> 8);
        line[4 * x + 2] = uint8_t(p);
        line[4 * x + 3] = uint8_t(p >> 24);
      }
      break;
  }
}

// The tags of a page of width x height pixels of the given sample bits.
bool PageTags(TIFF* tif, int width, int height, int bits, const char* text, int index, int count, int quality,
              const char* software) {
  bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits == 1 ? 1 : 8) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, bits == 1 || bits == 8 ? 1 : bits / 8);
  if (bits == 1) {
    ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
         TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSF) && TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
  } else {
    ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
         TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, bits == 8 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
         TIFFSetField(tif, TIFFTAG_ZIPQUALITY, quality);
  }
  float resolution = float(width * 200.0 / 1728);
  ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
       TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(0xFFFFFFFF)) &&
       TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
       TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) && TIFFSetField(tif, TIFFTAG_SOFTWARE, software) &&
       TIFFSetField(tif, TIFFTAG_XRESOLUTION, resolution) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, resolution) &&
       TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
       TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
       TIFFSetField(tif, TIFFTAG_PAGENUMBER, uint16_t(index), uint16_t(count));
  if (ok && text) ok = TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, text);
  return ok;
}

// Hands the coded page to libtiff as its one strip and ends the directory.
bool WriteG4Strip(TIFF* tif, G4Coder& coder) {
  std::vector<uint8_t>& strip = coder.Finish();
  return TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())) == tmsize_t(strip.size()) &&
         TIFFWriteDirectory(tif);
}

bool WritePage(TIFF* tif, const BitPage& page, int index, int count, int quality, const char* software) {
  if (!page.bits || page.width <= 0 || page.height <= 0) return false;
  if (!PageTags(tif, page.width, page.height, 1, page.text, index, count, quality, software)) return false;
  G4Coder coder(page.width);
  for (int y = 0; y < page.height; ++y) coder.Row(BitPageRow(&page, y));
  return WriteG4Strip(tif, coder);
}

bool WritePage(TIFF* tif, const Bmp& page, int index, int count, int quality, const char* software) {
  if (!page.pixels || page.width <= 0 || page.height <= 0) return false;
  int bits = BmpBitsPerPixel(page.colorType);
  if (!PageTags(tif, page.width, page.height, bits, page.text, index, count, quality, software)) return false;

  size_t lineBytes = (size_t(page.width) * bits + 7) / 8;
  uint8_t* line = static_cast<uint8_t*>(calloc(lineBytes + 1, 1));
  if (!line) return false;
  if (bits == 1) {
    // The page's one strip coded here and handed to libtiff as it is.
    G4Coder coder(page.width);
    for (int y = 0; y < page.height; ++y) {
      BmpPrefetchRow(&page, y + 1, false);
      PackRow(BmpGetRow(&page, y), page.width, bits, line, lineBytes);
      coder.Row(line);
    }
    free(line);
    return WriteG4Strip(tif, coder);
  }
  bool ok = true;
  for (int y = 0; ok && y < page.height; ++y) {
    BmpPrefetchRow(&page, y + 1, false);
    PackRow(BmpGetRow(&page, y), page.width, bits, line, lineBytes);
    ok = TIFFWriteScanline(tif, line, uint32_t(y), 0) == 1;
  }
  free(line);
  return ok && TIFFWriteDirectory(tif);
}

}  // namespace

int TIFFWritePages(const char* path, const char* mode, const Bmp* pages, int count, int quality) {
  if (!path || !mode || (!pages && count > 0)) return 0;
  quality = std::clamp(quality, 3, 9);
  std::string error;
  OpenOptions options(WriteErrorHandler, &error);
  TIFF* tif = TIFFOpenExt(path, mode, options.opts);
  if (!tif) {
    Log("file write error: can't open <%s>", path);
    return 0;
  }
  bool ok = true;
  for (int i = 0; ok && i < count; ++i) ok = WritePage(tif, pages[i], i, count, quality, kPageSoftware);
  ok = ok && TIFFFlush(tif) == 1;
  TIFFClose(tif);
  if (!ok) {
    Log("file write error: can't write <%s>%s%s", path, error.empty() ? "" : ": ", error.c_str());
    if (mode[0] == 'w') RemovePartialFile(path);
    return 0;
  }
  return 1;
}

struct TIFFFileWriter {
  PartialFile file;
  TIFF* tif = nullptr;
  std::string error;
  int count = 0;
  int written = 0;
  int quality = 3;
  bool ok = true;
};

TIFFFileWriter* TIFFWriterOpen(const char* path, int count, int quality) {
  if (!path || count <= 0) return nullptr;
  auto* w = new (std::nothrow) TIFFFileWriter;
  if (!w) return nullptr;
  w->count = count;
  w->quality = std::clamp(quality, 3, 9);
  OpenOptions options(WriteErrorHandler, &w->error);
  w->tif = PartialFileOpenWith(&w->file, path, [&](int fd) { return TIFFFdOpenExt(fd, path, "w", options.opts); });
  if (!w->tif) {
    delete w;
    return nullptr;
  }
  return w;
}

namespace {

// Appends the next page of either form (WritePage or WriteBitPage).
template <class Page>
int WriterPage(TIFFFileWriter* w, const Page* page) {
  if (!w) return 0;
  w->ok = w->ok && page && w->written < w->count &&
          WritePage(w->tif, *page, w->written, w->count, w->quality, kPageSoftware);
  ++w->written;
  return w->ok ? 1 : 0;
}

}  // namespace

int TIFFWriterPage(TIFFFileWriter* w, const Bmp* page) { return WriterPage(w, page); }

int TIFFWriterPageBits(TIFFFileWriter* w, const BitPage* page) { return WriterPage(w, page); }

int TIFFWriterClose(TIFFFileWriter* w, bool ok) {
  if (!w) return 0;
  const bool wanted = ok;
  ok = ok && w->ok && w->written == w->count && TIFFFlush(w->tif) == 1;
  TIFFClose(w->tif);  // closes the descriptor
  int result = PartialFileFinish(&w->file, ok);
  if (!result && wanted)
    Log("file write error: can't write <%s>%s%s", w->file.target.c_str(), w->error.empty() ? "" : ": ",
        w->error.c_str());
  delete w;
  return result;
}
