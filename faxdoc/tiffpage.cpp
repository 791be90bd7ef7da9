#include "tiffpage.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "g4code.h"
#include "mh.h"
#include "partialfile.h"
#include "product_version.h"

namespace {

constexpr int kFaxWidth = 1728;
constexpr int kFaxHeight = 2338;
constexpr tmsize_t kMaxLibtiffAlloc = 256 << 20;

void LogTiffError(const char* module, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  TIFFErrorLog(module, fmt, ap);
  va_end(ap);
}

// Per-handle handlers: reading logs errors, writing keeps the last message for
// its own failure line; warnings are dropped. Returning 1 keeps libtiff from
// calling its process-wide handlers as well.
int ReadErrorHandler(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
  TIFFErrorLog(module, fmt, ap);
  return 1;
}

int WriteErrorHandler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  char msg[512];
  vsnprintf(msg, sizeof msg, fmt, ap);
  *static_cast<std::string*>(user) = msg;
  return 1;
}

int DropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OpenOptions {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  OpenOptions(TIFFErrorHandlerExtR error, void* user) {
    if (!opts) return;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, error, user);
    // No single buffer of libtiff's may exceed what a 32-bit process can
    // spare; a file that asks for more is refused instead of exhausting memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxLibtiffAlloc);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, DropWarning, nullptr);
  }
  ~OpenOptions() { TIFFOpenOptionsFree(opts); }
};

// A TIFF held in memory, read through libtiff's client procedures.
struct MemoryFile {
  const uint8_t* data;
  toff_t size;
  toff_t pos;
};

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

// Group 4 (T.6) decoding of a fax page straight into the page's rows: the
// runs are filled in as they are decoded, with no packed line between. Any
// stream that is not plain (an extension code, a run past the end of a row,
// data that end early) is left to libtiff, which then reads the whole page.
class G4Decoder {
 public:
  G4Decoder(const uint8_t* data, uint32_t bytes, int width)
      : data_(data), bytes_(bytes), width_(width), reference_(size_t(width) + 8), coding_(size_t(width) + 8) {
    // The row above the first is white: no changes.
    std::fill(reference_.begin(), reference_.begin() + 4, uint32_t(width));
  }

  // Decodes the next row into row (colour 1 as one, colour 0 as zero).
  bool Row(uint32_t* row, uint32_t one, uint32_t zero) {
    return Row([&](uint32_t from, uint32_t to, int colour) {
      BmpFillPixels(row + from, int(to - from), colour ? one : zero);
    });
  }

  // Decodes the next row into a white packed row, setting the pixels of
  // colour black.
  bool Row(uint8_t* row, int black) {
    return Row([&](uint32_t from, uint32_t to, int colour) {
      if (colour == black) BitRowSet(row, from, to);
    });
  }

 private:
  // Decodes the next row, handing each run to fill(from, to, colour).
  template <class Fill>
  bool Row(Fill fill) {
    const uint32_t w = uint32_t(width_);
    size_t changes = 0;  // of the coding line
    auto change = [&](uint32_t x) {
      if (x >= w) return;
      if (changes > 0 && coding_[changes - 1] == x)
        --changes;  // a run of 0: the two changes cancel
      else
        coding_[changes++] = x;
    };
    bool start = true;
    uint32_t a0 = 0;
    int colour = 0;
    size_t i = 0;  // index of b1 among the reference line's changes
    while (start || a0 < w) {
      // b1: the first change of the reference line right of a0 (at or
      // right of it at the start of the row) to the colour opposite this.
      i = i >= 3 ? i - 3 : 0;
      while ((start ? false : reference_[i] <= a0) || (i & 1) != size_t(colour)) ++i;
      const uint32_t b1 = reference_[i], b2 = reference_[i + 1];
      int mode = Mode();
      if (mode == kPass) {
        fill(a0, b2, colour);
        a0 = b2;
      } else if (mode == kHorizontal) {
        int r1 = MHReadRun(data_, bytes_, &pos_, colour);
        int r2 = r1 < 0 ? -1 : MHReadRun(data_, bytes_, &pos_, colour ^ 1);
        if (r2 < 0 || uint64_t(a0) + uint64_t(r1) + uint64_t(r2) > w) return false;
        uint32_t a1 = a0 + uint32_t(r1), a2 = a1 + uint32_t(r2);
        fill(a0, a1, colour);
        fill(a1, a2, colour ^ 1);
        change(a1);
        change(a2);
        a0 = a2;
      } else if (mode >= 0) {  // vertical: a1 = b1 + mode - 3
        int64_t a1 = int64_t(b1) + mode - 3;
        if (a1 < int64_t(a0) || a1 > int64_t(w)) return false;
        fill(a0, uint32_t(a1), colour);
        change(uint32_t(a1));
        a0 = uint32_t(a1);
        colour ^= 1;
      } else {
        return false;
      }
      start = false;
    }
    if (a0 != w) return false;
    std::fill(coding_.begin() + ptrdiff_t(changes), coding_.begin() + ptrdiff_t(changes) + 4, w);
    coding_.swap(reference_);
    return true;
  }

  static constexpr int kPass = 7, kHorizontal = 8;
  // The mode code at the bit position: 0..6 vertical (a1 - b1 + 3), pass,
  // horizontal, or -1.
  int Mode() {
    const uint64_t total = uint64_t(bytes_) * 8;
    if (pos_ >= total) return -1;
    uint32_t i = pos_ >> 3;
    uint64_t word = 0;
    if (i + 8 <= bytes_) {
      memcpy(&word, data_ + i, 8);
    } else {
      for (uint32_t k = 0; i + k < bytes_; ++k) word |= uint64_t(data_[i + k]) << (8 * k);
    }
    uint32_t v = uint32_t(word >> (pos_ & 7)) & 0x7F;  // seven bits, the first lowest
    static constexpr struct {
      uint32_t bits, length;
      int mode;
    } kCodes[] = {{0x1, 1, 3},  {0x6, 3, 4},  {0x2, 3, 2},  {0x4, 3, kHorizontal}, {0x8, 4, kPass},
                  {0x30, 6, 5}, {0x10, 6, 1}, {0x60, 7, 6}, {0x20, 7, 0}};
    for (const auto& c : kCodes)
      if ((v & ((1u << c.length) - 1)) == c.bits) {
        if (c.length > total - pos_) return -1;
        pos_ += c.length;
        return c.mode;
      }
    return -1;
  }

  const uint8_t* data_;
  uint32_t bytes_;
  int width_;
  uint32_t pos_ = 0;
  std::vector<uint32_t> reference_, coding_;  // colour changes, then the width four times
};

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

// Reads the current directory into page (a cleared record, left cleared on
// failure).
int ReadOnePage(TIFF* tif, const char* name, Bmp* page) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    LogTiffError(name, "%s", emsg);
    return kTiffUnsupported;
  }
  int result = 0;
  uint32_t w = img.width, h = img.height;
  if (w == 0 || h == 0 || w > uint32_t(kBmpMaxSide) || h > uint32_t(kBmpMaxSide) ||
      uint64_t(w) * h * 4 > SIZE_MAX / 2) {
    result = kTiffOutOfMemory;
  } else if (!BmpInitUnfilled(page, int(w), int(h))) {  // both ways below set every pixel
    result = kTiffOutOfMemory;
  } else {
    bool read;
    if (IsPlainBilevel(tif)) {
      read = ReadGroup4(tif, page) || ReadBilevel(tif, page);
    } else {
      // libtiff's raster has its row 0 at the bottom of the image, as the
      // page's memory has: it is fetched straight into the page and each
      // pixel turned from red-lowest into blue-lowest order.
      read = TIFFRGBAImageGet(&img, page->pixels, w, h);
      size_t n = read ? size_t(w) * h : 0;
      for (size_t i = 0; i < n; ++i) page->pixels[i] = SwapRB(page->pixels[i]);
    }
    if (!read) {
      result = kTiffReadError;
      BmpDestroy(page);
    } else {
      char* description = nullptr;
      if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
        page->text = strdup(description);
      uint16_t bits = 1, samples = 1;
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
      int depth = bits * samples;
      page->colorType = depth == 8 ? 1 : depth >= 24 ? 2 : 0;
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

}  // namespace

int TIFFDecodeG4Strip(Bmp* page, int firstRow, int rows, const uint8_t* data, uint32_t bytes, uint32_t one,
                      uint32_t zero) {
  if (!page || !page->pixels || !data || firstRow < 0 || rows < 0 || firstRow > page->height - rows) return 0;
  G4Decoder decoder(data, bytes, page->width);
  for (int y = firstRow; y < firstRow + rows; ++y) {
    BmpPrefetchRow(page, y + 1, true);
    if (!decoder.Row(BmpGetRow(page, y), one, zero)) return 0;
  }
  return 1;
}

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
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap,
                                MemUnmap, options.opts);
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
    TIFF* tif = TIFFClientOpenExt("memory", "rm", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                                  MemMap, MemUnmap, options.opts);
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

bool WriteBitPage(TIFF* tif, const BitPage& page, int index, int count, int quality, const char* software) {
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

// ---- Page by page ----------------------------------------------------------

struct TIFFPageReader {
  MemoryFile memory{nullptr, 0, 0};
  TIFF* tif = nullptr;
  std::string name;
  int next = 0;  // pages read so far
};

namespace {

TIFFPageReader* OpenReader(TIFFPageReader* r) {
  if (!r->tif) {
    delete r;
    return nullptr;
  }
  return r;
}

// A page whose vertical resolution is about half its horizontal one: a
// normal-resolution fax page.
bool HalfHeightRows(TIFF* tif) {
  float x = 0, y = 0;
  if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y)) return false;
  if (!(x > 0 && y > 0)) return false;
  const double ratio = double(x) / double(y);
  return ratio > 1.5 && ratio < 2.5;
}

// The rows of the current directory from the top, one at a time, as page
// pixels: simple layouts straight from libtiff's scanlines (any strip size,
// no strip held whole), everything else through the RGBA interface a band
// of rows at a time.
class RowSource {
 public:
  RowSource(TIFF* tif, TIFFRGBAImage* img) : tif_(tif), img_(img), width_(img->width), height_(img->height) {
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    uint16_t photometric = 0xFFFF, compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    bool simple = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT &&
                  compression != COMPRESSION_JPEG && compression != COMPRESSION_OJPEG;
    if (simple && samples == 1 && (bits == 1 || bits == 8) &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK)) {
      kind_ = bits == 1 ? kBilevel : kGray;
      inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
    } else if (simple && samples == 3 && bits == 8 && photometric == PHOTOMETRIC_RGB) {
      kind_ = kRgb;
    }
    if (kind_ != kRgba) {
      tmsize_t bytes = TIFFScanlineSize(tif);
      size_t need = kind_ == kBilevel ? (width_ + 7) / 8 : kind_ == kGray ? width_ : size_t(width_) * 3;
      if (bytes < tmsize_t(need)) kind_ = kRgba;
      else line_.resize(size_t(bytes));
    }
    if (kind_ == kRgba) {
      // Bands of at most about 4 MB.
      band_ = std::max<uint32_t>(1, uint32_t((4u << 20) / (size_t(width_) * 4)));
      raster_.resize(size_t(width_) * band_);
    }
  }

  // Page row y (rows are asked for in order) into out.
  bool Row(uint32_t y, uint32_t* out) {
    if (kind_ == kRgba) {
      if (y < first_ || y >= first_ + rows_) {
        first_ = y;
        rows_ = std::min(band_, height_ - y);
        img_->row_offset = int(y);
        img_->col_offset = 0;
        if (!TIFFRGBAImageGet(img_, raster_.data(), width_, rows_)) return false;
      }
      // The band's rows lie bottom-up, as the whole raster's do.
      const uint32_t* row = raster_.data() + size_t(rows_ - 1 - (y - first_)) * width_;
      for (uint32_t x = 0; x < width_; ++x) out[x] = SwapRB(row[x]);
      return true;
    }
    if (TIFFReadScanline(tif_, line_.data(), y, 0) != 1) return false;
    const uint8_t* l = line_.data();
    if (kind_ == kBilevel) {
      const uint32_t one = inverted_ ? kBmpBlack : kBmpWhite, zero = inverted_ ? kBmpWhite : kBmpBlack;
      for (uint32_t x = 0; x < width_; ++x) out[x] = (l[x >> 3] & (0x80 >> (x & 7))) ? one : zero;
    } else if (kind_ == kGray) {
      for (uint32_t x = 0; x < width_; ++x) {
        uint32_t v = inverted_ ? 255u - l[x] : l[x];
        out[x] = 0xFF000000u | v << 16 | v << 8 | v;
      }
    } else {
      for (uint32_t x = 0; x < width_; ++x)
        out[x] = 0xFF000000u | uint32_t(l[3 * x]) << 16 | uint32_t(l[3 * x + 1]) << 8 | l[3 * x + 2];
    }
    return true;
  }

 private:
  enum Kind { kRgba, kBilevel, kGray, kRgb };
  TIFF* tif_;
  TIFFRGBAImage* img_;
  uint32_t width_, height_;
  Kind kind_ = kRgba;
  bool inverted_ = false;
  std::vector<uint8_t> line_;
  std::vector<uint32_t> raster_;
  uint32_t band_ = 0, first_ = 0, rows_ = 0;
};

// Reads the current directory (w x h, each row taken repeat times) shrunk by
// the whole factor k into page, averaging each k x k block of the rows as
// taken.
int ReadShrunk(TIFF* tif, const char* name, Bmp* page, int repeat, int k) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    LogTiffError(name, "%s", emsg);
    return kTiffUnsupported;
  }
  const uint32_t w = img.width, h = img.height;
  const uint64_t rows = uint64_t(h) * uint64_t(repeat);
  const int outW = int((w + uint32_t(k) - 1) / uint32_t(k)), outH = int((rows + uint64_t(k) - 1) / uint64_t(k));
  uint16_t bits = 1, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const bool colour = bits * samples >= 24;
  int result = 0;
  std::vector<uint32_t> row, sum;
  try {
    row.resize(w);
    sum.resize(size_t(outW) * 3);
  } catch (const std::bad_alloc&) {
    result = kTiffOutOfMemory;
  }
  if (result == 0 && !BmpInit(page, outW, outH, kBmpWhite)) result = kTiffOutOfMemory;
  if (result == 0) {
    RowSource source(tif, &img);
    int taken = 0;  // rows added into sum
    int out = 0;    // the next page row
    for (uint32_t y = 0; y < h && result == 0; ++y) {
      if (!source.Row(y, row.data())) {
        result = kTiffReadError;
        break;
      }
      for (int r = 0; r < repeat; ++r) {
        for (int ox = 0; ox < outW; ++ox) {
          const uint32_t from = uint32_t(ox) * uint32_t(k), to = std::min(w, from + uint32_t(k));
          uint32_t* s = &sum[size_t(ox) * 3];
          if (colour) {
            for (uint32_t x = from; x < to; ++x) {
              const uint32_t p = row[x];
              s[0] += p & 0xFF;
              s[1] += (p >> 8) & 0xFF;
              s[2] += (p >> 16) & 0xFF;
            }
          } else {
            // Grey and bilevel rows: the three colour bytes are equal.
            uint32_t g = 0;
            for (uint32_t x = from; x < to; ++x) g += (row[x] >> 8) & 0xFF;
            s[1] += g;
          }
        }
        if (++taken == k || (y == h - 1 && r == repeat - 1)) {
          uint32_t* target = BmpGetRow(page, out++);
          for (int x = 0; x < outW; ++x) {
            const uint32_t n = uint32_t(taken) * std::min<uint32_t>(uint32_t(k), w - uint32_t(x) * uint32_t(k));
            uint32_t* s = &sum[size_t(x) * 3];
            uint32_t g = s[1] / n, b = colour ? s[0] / n : g, rd = colour ? s[2] / n : g;
            target[x] = 0xFF000000u | rd << 16 | g << 8 | b;
            s[0] = s[1] = s[2] = 0;
          }
          taken = 0;
        }
      }
    }
  }
  if (result < 0) {
    BmpDestroy(page);
  } else {
    char* description = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
      page->text = strdup(description);
    page->colorType = colour ? 2 : 1;
  }
  TIFFRGBAImageEnd(&img);
  return result;
}

// The page with each row taken twice; false when memory runs out (the page
// stays as it was).
bool DoubleRows(Bmp* page) {
  Bmp doubled{};
  if (page->height > kBmpMaxSide / 2 || !BmpInitUnfilled(&doubled, page->width, page->height * 2)) return false;
  for (int y = 0; y < page->height; ++y) {
    memcpy(BmpGetRow(&doubled, 2 * y), BmpGetRow(page, y), size_t(page->width) * 4);
    memcpy(BmpGetRow(&doubled, 2 * y + 1), BmpGetRow(page, y), size_t(page->width) * 4);
  }
  doubled.colorType = page->colorType;
  doubled.text = page->text;
  page->text = nullptr;
  BmpDestroy(page);
  *page = doubled;
  return true;
}

}  // namespace

TIFFPageReader* TIFFReaderOpen(const char* path) {
  if (!path) return nullptr;
  auto* r = new (std::nothrow) TIFFPageReader;
  if (!r) return nullptr;
  r->name = path;
  OpenOptions options(ReadErrorHandler, nullptr);
  r->tif = TIFFOpenExt(path, "rm", options.opts);
  return OpenReader(r);
}

TIFFPageReader* TIFFReaderOpenData(const void* data, int len) {
  if (!data || len <= 0) return nullptr;
  auto* r = new (std::nothrow) TIFFPageReader;
  if (!r) return nullptr;
  r->name = "memory";
  r->memory = MemoryFile{static_cast<const uint8_t*>(data), toff_t(len), 0};
  OpenOptions options(ReadErrorHandler, nullptr);
  r->tif = TIFFClientOpenExt("memory", "rm", &r->memory, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap,
                             MemUnmap, options.opts);
  return OpenReader(r);
}

int TIFFReaderPageCount(TIFFPageReader* r, int limit) {
  if (!r || !r->tif) return 0;
  return int(std::min<uint64_t>(TIFFNumberOfDirectories(r->tif), uint64_t(std::max(limit, 0)) + 1));
}

namespace {

// Moves to the next page and finds its size: 1, 0 when there is none, or a
// negative code for a page no reader takes.
int Advance(TIFFPageReader* r, uint32_t* w, uint32_t* h) {
  if (r->next > 0 && !TIFFReadDirectory(r->tif)) return 0;
  ++r->next;
  *w = *h = 0;
  TIFFGetField(r->tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFGetField(r->tif, TIFFTAG_IMAGELENGTH, h);
  if (*w == 0 || *h == 0 || *w > uint32_t(kBmpMaxSide) || *h > uint32_t(kBmpMaxSide)) {
    // (what ReadOnePage says of such a page, without asking libtiff to set
    // it up)
    Log("TIFF error in %s: page %d is %u x %u pixels", r->name.c_str(), r->next, *w, *h);
    return kTiffOutOfMemory;
  }
  return 1;
}

// Reads the current page (w x h) as TIFFReaderNext describes.
int ReadCurrent(TIFFPageReader* r, uint32_t w, uint32_t h, Bmp* page, int64_t maxPixels) {
  const int repeat = HalfHeightRows(r->tif) ? 2 : 1;
  const int64_t rows = int64_t(h) * repeat;
  maxPixels = std::max<int64_t>(maxPixels, 1);
  if (int64_t(w) * rows <= maxPixels) {
    int result = ReadOnePage(r->tif, r->name.c_str(), page);
    if (result < 0) return result;
    if (repeat == 2 && !DoubleRows(page)) {
      BmpDestroy(page);
      return kTiffOutOfMemory;
    }
    return 1;
  }
  int k = 2;
  while ((int64_t(w) + k - 1) / k * ((rows + k - 1) / k) > maxPixels) ++k;
  int result = ReadShrunk(r->tif, r->name.c_str(), page, repeat, k);
  return result < 0 ? result : 1;
}

}  // namespace

int TIFFReaderNext(TIFFPageReader* r, Bmp* page, int64_t maxPixels) {
  if (!r || !r->tif || !page) return kTiffBadArgument;
  uint32_t w = 0, h = 0;
  int result = Advance(r, &w, &h);
  return result == 1 ? ReadCurrent(r, w, h, page, maxPixels) : result;
}

int TIFFReaderNextFax(TIFFPageReader* r, Bmp* page, BitPage* bits, int64_t maxPixels, int faxWidth,
                      int faxHeight) {
  if (!r || !r->tif || !page || !bits) return kTiffBadArgument;
  uint32_t w = 0, h = 0;
  int result = Advance(r, &w, &h);
  if (result != 1) return result;
  if (w != uint32_t(faxWidth) || h != uint32_t(faxHeight) || !IsPlainBilevel(r->tif) || HalfHeightRows(r->tif))
    return ReadCurrent(r, w, h, page, maxPixels);
  if (!BitPageInit(bits, int(w), int(h))) return kTiffOutOfMemory;
  if (!ReadBitPage(r->tif, bits)) {
    BitPageDestroy(bits);
    return kTiffReadError;
  }
  char* description = nullptr;
  if (TIFFGetField(r->tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description) bits->text = strdup(description);
  return 1;
}

void TIFFReaderClose(TIFFPageReader* r) {
  if (!r) return;
  if (r->tif) TIFFClose(r->tif);
  delete r;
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
  int fd = PartialFileOpen(&w->file, path);
  if (fd >= 0) {
    OpenOptions options(WriteErrorHandler, &w->error);
    w->tif = TIFFFdOpenExt(fd, path, "w", options.opts);
    if (!w->tif) close(fd);
  }
  if (!w->tif) {
    Log("file write error: can't open <%s>", path);
    PartialFileFinish(&w->file, false);
    delete w;
    return nullptr;
  }
  return w;
}

int TIFFWriterPage(TIFFFileWriter* w, const Bmp* page) {
  if (!w) return 0;
  w->ok = w->ok && page && w->written < w->count &&
          WritePage(w->tif, *page, w->written, w->count, w->quality, kPageSoftware);
  ++w->written;
  return w->ok ? 1 : 0;
}

int TIFFWriterPageBits(TIFFFileWriter* w, const BitPage* page) {
  if (!w) return 0;
  w->ok = w->ok && page && w->written < w->count &&
          WriteBitPage(w->tif, *page, w->written, w->count, w->quality, kPageSoftware);
  ++w->written;
  return w->ok ? 1 : 0;
}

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
