// Page-by-page reading of TIFFs from outside: one page held at a time, a page
// too large to hold whole read shrunk a few rows at a time.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "log.h"
#include "shrink.h"
#include "tiffpage.h"
#include "tiffshared.h"

using namespace tiffdetail;

struct TIFFPageReader {
  MemoryFile memory{nullptr, 0, 0};
  TIFF* tif = nullptr;
  std::string name;
  int next = 0;    // pages read so far
  int errors = 0;  // libtiff's errors so far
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

// The most pixels libtiff's RGBA interface is asked for at once (16 MB of
// raster). A page whose strips or tiles are so large that one band of them
// holds more is refused: libtiff decodes a strip or tile whole, and reading
// such a page in smaller bands would decode it again for every band.
constexpr uint64_t kBandPixels = uint64_t(1) << 22;

// The rows of the current directory from the top, one at a time, as page
// pixels: simple layouts straight from libtiff's scanlines (any strip size,
// no strip held whole, JPEG strips included), everything else through the
// RGBA interface a band of whole strips or tiles at a time, so that each is
// decoded once.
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
    bottomUp_ = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
    const bool simple = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT &&
                        compression != COMPRESSION_OJPEG;
    // libjpeg turns YCbCr into RGB row by row.
    const bool jpegYCbCr = compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR;
    if (simple && samples == 1 && (bits == 1 || bits == 8) &&
        (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK)) {
      kind_ = bits == 1 ? kBilevel : kGray;
      inverted_ = photometric == PHOTOMETRIC_MINISWHITE;
    } else if (simple && samples == 3 && bits == 8 && (photometric == PHOTOMETRIC_RGB || jpegYCbCr) &&
               (!jpegYCbCr || TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))) {
      kind_ = kRgb;
    }
    if (kind_ != kRgba) {
      tmsize_t bytes = TIFFScanlineSize(tif);
      size_t need = kind_ == kBilevel ? (width_ + 7) / 8 : kind_ == kGray ? width_ : size_t(width_) * 3;
      if (bytes < tmsize_t(need)) kind_ = kRgba;
      else line_.resize(size_t(bytes));
    }
    if (kind_ == kRgba) {
      // Rows from the top within each band; a bottom-up page's bands are
      // taken from the end of the file.
      img_->req_orientation = ORIENTATION_TOPLEFT;
      tiled_ = TIFFIsTiled(tif);
      if (tiled_) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &unitWidth_);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit_);
      } else {
        unitWidth_ = width_;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit_);
      }
      unit_ = std::clamp<uint32_t>(unit_, 1, height_);
      // Bands of about 4 MB, each whole strips or tiles.
      const uint32_t rows = std::max<uint32_t>(1, uint32_t((4u << 20) / (size_t(width_) * 4)));
      band_ = uint32_t(std::min<uint64_t>((uint64_t(rows) + unit_ - 1) / unit_ * unit_, height_));
    }
  }

  // 0 when the page can be read so, else a negative code (a layout that
  // cannot is logged with the page's number).
  int Ready(const char* name, int number) {
    if (kind_ != kRgba) return 0;
    if (uint64_t(band_) * width_ > kBandPixels) {
      Log("TIFF error in %s: page %d is stored in %s of %u x %u pixels, too large to read", name, number,
          tiled_ ? "tiles" : "strips", unitWidth_, unit_);
      return kTiffUnsupported;
    }
    try {
      raster_.resize(size_t(width_) * band_);
    } catch (const std::bad_alloc&) {
      return kTiffOutOfMemory;
    }
    return 0;
  }

  // Page row y (rows are asked for in order) into out.
  bool Row(uint32_t y, uint32_t* out) {
    if (kind_ == kRgba) {
      const uint32_t f = bottomUp_ ? height_ - 1 - y : y;  // the row in file order
      if (f < first_ || f >= first_ + rows_) {
        first_ = f / band_ * band_;
        rows_ = std::min(band_, height_ - first_);
        img_->row_offset = int(first_);
        img_->col_offset = 0;
        if (!TIFFRGBAImageGet(img_, raster_.data(), width_, rows_)) return false;
      }
      // The band's rows lie from the top, a bottom-up page's from its end.
      const uint32_t r = bottomUp_ ? rows_ - 1 - (f - first_) : f - first_;
      const uint32_t* row = raster_.data() + size_t(r) * width_;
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
  bool inverted_ = false, bottomUp_ = false, tiled_ = false;
  std::vector<uint8_t> line_;
  std::vector<uint32_t> raster_;
  uint32_t unit_ = 0, unitWidth_ = 0;  // the rows (and columns) libtiff decodes together
  uint32_t band_ = 0, first_ = 0, rows_ = 0;
};

// Reads the current directory, page number of the file (w x h, each row
// taken repeat times), shrunk by the whole factor k into page, averaging each
// k x k block of the rows as taken.
int ReadShrunk(TIFF* tif, const char* name, int number, Bmp* page, int repeat, int k) {
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    LogTiffError(name, "%s", emsg);
    return kTiffUnsupported;
  }
  const uint32_t w = img.width, h = img.height;
  uint16_t bits = 1, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const bool colour = bits * samples >= 24;
  RowSource source(tif, &img);
  std::vector<uint32_t> row;
  RowShrinker shrinker;
  int result = source.Ready(name, number);
  if (result == 0) {
    try {
      row.resize(w);
    } catch (const std::bad_alloc&) {
      result = kTiffOutOfMemory;
    }
  }
  if (result == 0 && !shrinker.Begin(page, w, uint64_t(h) * uint64_t(repeat), k, colour)) result = kTiffOutOfMemory;
  for (uint32_t y = 0; y < h && result == 0; ++y) {
    if (!source.Row(y, row.data())) {
      result = kTiffReadError;
      break;
    }
    for (int r = 0; r < repeat; ++r) shrinker.Add(row.data());
  }
  if (result < 0) {
    BmpDestroy(page);
  } else {
    char* description = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
      page->text = strdup(description);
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
  OpenOptions options(ReadErrorHandler, &r->errors);
  r->tif = TIFFOpenExt(path, "rm", options.opts);
  return OpenReader(r);
}

TIFFPageReader* TIFFReaderOpenData(const void* data, int len) {
  if (!data || len <= 0) return nullptr;
  auto* r = new (std::nothrow) TIFFPageReader;
  if (!r) return nullptr;
  r->name = "memory";
  r->memory = MemoryFile{static_cast<const uint8_t*>(data), toff_t(len), 0};
  OpenOptions options(ReadErrorHandler, &r->errors);
  r->tif = OpenMemory(&r->memory, options);
  return OpenReader(r);
}

int TIFFReaderPageCount(TIFFPageReader* r, int limit) {
  if (!r || !r->tif) return 0;
  const int before = r->errors;
  uint64_t count = TIFFNumberOfDirectories(r->tif);
  // A chain of directories that breaks off (an offset beyond the file, a
  // directory that cannot be read) ends the count with an error: the page
  // that cannot be had counts as well, so that reading it fails with its
  // number instead of the document seeming whole.
  if (r->errors > before) ++count;
  return int(std::min<uint64_t>(count, uint64_t(std::max(limit, 0)) + 1));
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
  const int k = std::max(2, ShrinkFactor(w, uint64_t(rows), maxPixels));
  int result = ReadShrunk(r->tif, r->name.c_str(), r->next, page, repeat, k);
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
