// Page-by-page reading of TIFFs from outside: one page held at a time, a page
// too large to hold whole read shrunk a few rows at a time.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "faxpage.h"
#include "jpegwatch.h"
#include "log.h"
#include "shrink.h"
#include "tiffpage.h"
#include "tiffshared.h"

using namespace tiffdetail;

namespace {

// What libtiff says while a file is read: its errors are logged and counted
// (a directory chain that breaks off shows so); while a page's pixels are
// decoded, its errors and its fax decoders' warnings (a G4 line cut short,
// runs beyond the row) tell that the page's data are damaged, and the first
// of them is kept for the page's own log line. A warning of libjpeg's asks
// for the page's JPEG check instead (CheckJpegPage).
struct ReadWatch {
  int errors = 0;
  int damage = 0;
  bool decoding = false;
  bool quiet = false;  // errors are neither logged nor counted
  bool jpegCheck = false;  // libjpeg warned while the page was decoded
  bool warned = false;     // a decoder's warning about whole data was logged
  std::string first;

  void Note(const char* module, const char* fmt, va_list ap) {
    ++damage;
    if (!first.empty()) return;
    char msg[256];
    vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
    first = std::string(module ? module : "") + ": " + msg;
  }
};

int WatchError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* watch = static_cast<ReadWatch*>(user);
  if (watch->quiet) return 1;
  // A damaged strip makes libtiff complain of every row after the damage:
  // only the first complaint of a page is logged.
  if (!watch->decoding || watch->damage == 0) {
    va_list copy;
    va_copy(copy, ap);
    TIFFErrorLog(module, fmt, copy);
    va_end(copy);
  }
  ++watch->errors;
  if (watch->decoding) watch->Note(module, fmt, ap);
  return 1;
}

// Warnings while pixels are decoded. A fax decoder's ("Fax...Decode...")
// is damage: a line whose codes do not fill the page's width, or data that
// end early, and the decoder fills in what is missing. libjpeg's ("JPEGLib")
// are not judged by their text: libjpeg passes libtiff only the first
// warning of a strip, and most are about data that are whole (stray bytes
// before a marker, an unknown JFIF revision), so they ask for the page's
// JPEG check. Another decoder's warning is about whole data (an LZW strip
// without its end code; data a decoder cannot decode are libtiff's errors)
// and is logged once a page; the others (unknown tags and the like) are
// dropped.
int WatchWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* watch = static_cast<ReadWatch*>(user);
  if (!watch->decoding || !module) return 1;
  if (strcmp(module, "JPEGLib") == 0) {
    watch->jpegCheck = true;
  } else if (strstr(module, "Decode") && !strstr(module, "PreDecode")) {
    if (strncmp(module, "Fax", 3) == 0) {
      watch->Note(module, fmt, ap);
    } else if (!watch->warned) {
      watch->warned = true;
      char msg[256];
      vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
      Log("TIFF warning in %s: %s; no data are lost, the page is kept", module, msg);
    }
  }
  return 1;
}

}  // namespace

struct TIFFPageReader {
  MemoryFile memory{nullptr, 0, 0};
  TIFF* tif = nullptr;
  std::string name;
  int next = 0;         // pages read so far
  ReadWatch watch;      // what libtiff said
  uint64_t pixels = 0;  // pixels of the pages begun so far
  int beyond = 0;       // the page that takes the document beyond the work bound (0: none)
  uint64_t beyondPixels = 0;  // the pixels up to it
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

// The most memory one band of tiles (or of strips that cannot be read a
// row at a time) may take, libtiff's buffers counted: what the 80 MiB of a
// conversion leave beside the largest page read whole (36 MB).
constexpr uint64_t kBandBytes = uint64_t(40) << 20;

// The stored rows of the current directory in the order the file holds
// them, as stored (no flip), one at a time as page pixels, each decoded once
// through libtiff's own conversion of its layout (libtiff's RGBA interface,
// so that every layout it reads comes out as below the page budget):
// - strips of any layout a row at a time from libtiff's scanlines, no strip
//   held whole (one strip of a whole page included); pages of separate
//   planes through one handle of the file per plane, each reading its plane
//   in order;
// - tiles, and the strips that scanlines cannot give (old-style JPEG, raw
//   YCbCr), a band of whole tiles or strips at a time, within kBandBytes.
class RowSource {
 public:
  RowSource(TIFF* tif, TIFFRGBAImage* img, TIFFPageReader* reader)
      : tif_(tif), img_(img), reader_(reader), width_(img->width), height_(img->height) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    tiled_ = TIFFIsTiled(tif);
    colours_ = HasColours(tif);
    // (libtiff has turned JPEG's YCbCr into RGB already: img->photometric)
    if (!tiled_ && compression != COMPRESSION_OJPEG && img->photometric != PHOTOMETRIC_YCBCR)
      mode_ = img->isContig ? kLines : kPlanes;
  }
  ~RowSource() {
    for (Plane& p : planes_)
      if (p.tif && p.tif != tif_) TIFFClose(p.tif);
  }
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  // 0 when the page can be read so, else a negative code (a layout that
  // cannot is logged with the page's number and the reason).
  int Ready(const char* name, int number) {
    try {
      if (mode_ == kLines) return ReadyLines();
      if (mode_ == kPlanes) return ReadyPlanes(name);
      return ReadyBands(name, number);
    } catch (const std::bad_alloc&) {
      return kTiffOutOfMemory;
    }
  }

  // Stored row f (rows are asked for in order, from 0) into out.
  bool Row(uint32_t f, uint32_t* out) {
    if (mode_ == kLines) {
      if (TIFFReadScanline(tif_, planes_[0].line.data(), f, 0) != 1) return false;
      img_->put.contig(img_, out, 0, f, width_, 1, 0, 0, planes_[0].line.data());
    } else if (mode_ == kPlanes) {
      for (Plane& p : planes_)
        if (TIFFReadScanline(p.tif, p.line.data(), f, p.sample) != 1) return false;
      unsigned char* alpha = alpha_ >= 0 ? planes_[size_t(alpha_)].line.data() : nullptr;
      img_->put.separate(img_, out, 0, f, width_, 1, 0, 0, planes_[0].line.data(), planes_[second_].line.data(),
                         planes_[third_].line.data(), alpha);
    } else {
      if (f < first_ || f >= first_ + rows_) {
        first_ = f / band_ * band_;
        rows_ = std::min(band_, height_ - first_);
        img_->row_offset = int(first_);
        img_->col_offset = 0;
        if (!TIFFRGBAImageGet(img_, raster_.data(), width_, rows_)) return false;
      }
      memcpy(out, raster_.data() + size_t(f - first_) * width_, size_t(width_) * 4);
    }
    // libtiff's red-lowest pixels turned blue-lowest (SwapRB, written out:
    // it runs over every pixel); a grey pixel is the same either way.
    for (uint32_t x = 0; colours_ && x < width_; ++x) {
      const uint32_t p = out[x];
      out[x] = (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
    }
    return true;
  }

 private:
  enum Mode { kLines, kPlanes, kBands };
  struct Plane {
    TIFF* tif = nullptr;
    uint16_t sample = 0;
    std::vector<uint8_t> line;
  };

  bool AddPlane(TIFF* tif, uint16_t sample) {
    const tmsize_t bytes = TIFFScanlineSize(tif);
    if (bytes <= 0) return false;
    planes_.push_back(Plane{tif, sample, std::vector<uint8_t>(size_t(bytes))});
    return true;
  }

  int ReadyLines() { return AddPlane(tif_, 0) ? 0 : kTiffUnsupported; }

  // One handle per plane, as libtiff reads planes: one (grey, palette) or
  // three colour planes, then alpha.
  int ReadyPlanes(const char* name) {
    const int colours = img_->photometric == PHOTOMETRIC_MINISWHITE || img_->photometric == PHOTOMETRIC_MINISBLACK ||
                                img_->photometric == PHOTOMETRIC_PALETTE
                            ? 1
                            : 3;
    const int planes = colours + (img_->alpha ? 1 : 0);
    if (planes > img_->samplesperpixel) return kTiffUnsupported;
    const tdir_t directory = TIFFCurrentDirectory(tif_);
    for (int s = 0; s < planes; ++s) {
      TIFF* tif = s == 0 ? tif_ : OpenAgain(name, directory);
      if (!tif) return kTiffOutOfMemory;
      if (!AddPlane(tif, uint16_t(s))) {
        if (tif != tif_) TIFFClose(tif);
        return kTiffUnsupported;
      }
    }
    second_ = colours == 3 ? 1 : 0;
    third_ = colours == 3 ? 2 : 0;
    alpha_ = img_->alpha ? colours : -1;
    return 0;
  }

  // The same file once more, at the page being read.
  TIFF* OpenAgain(const char* name, tdir_t directory) {
    OpenOptions options(WatchError, &reader_->watch, WatchWarning, &reader_->watch);
    TIFF* tif = nullptr;
    if (reader_->memory.data) {
      memories_.push_back(std::make_unique<MemoryFile>(MemoryFile{reader_->memory.data, reader_->memory.size, 0}));
      tif = OpenMemory(memories_.back().get(), options);
    } else {
      tif = TIFFOpenExt(name, "rm", options.opts);
    }
    if (tif && !TIFFSetDirectory(tif, directory)) {
      TIFFClose(tif);
      tif = nullptr;
    }
    return tif;
  }

  int ReadyBands(const char* name, int number) {
    // Rows as stored: the orientation is the caller's.
    img_->req_orientation = img_->orientation;
    uint32_t unit = 0, unitWidth = width_;
    if (tiled_) {
      TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &unitWidth);
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &unit);
    } else {
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    unit = std::clamp<uint32_t>(unit, 1, height_);
    // Bands of about 4 MB of pixels, each whole tiles or strips.
    const uint32_t rows = std::max<uint32_t>(1, uint32_t((4u << 20) / (size_t(width_) * 4)));
    band_ = uint32_t(std::min<uint64_t>((uint64_t(rows) + unit - 1) / unit * unit, height_));
    // The band's pixels, and what libtiff decodes them from: one tile, or
    // the band's strips.
    const uint64_t stored = tiled_ ? uint64_t(std::max<tmsize_t>(TIFFTileSize(tif_), 0))
                                   : uint64_t(std::max<tmsize_t>(TIFFScanlineSize(tif_), 0)) * band_;
    const uint64_t need = uint64_t(band_) * width_ * 4 + stored;
    if (need > kBandBytes) {
      Log("TIFF error in %s: page %d is stored in %s of %u x %u pixels, too large to read: a band of them "
          "across the page takes %llu MB, more than %llu MB",
          name, number, tiled_ ? "tiles" : "strips", unitWidth, unit, (unsigned long long)(need >> 20),
          (unsigned long long)(kBandBytes >> 20));
      return kTiffUnsupported;
    }
    raster_.resize(size_t(width_) * band_);
    return 0;
  }

  TIFF* tif_;
  TIFFRGBAImage* img_;
  TIFFPageReader* reader_;
  uint32_t width_, height_;
  Mode mode_ = kBands;
  bool tiled_ = false, colours_ = true;
  std::vector<Plane> planes_;
  std::vector<std::unique_ptr<MemoryFile>> memories_;
  size_t second_ = 0, third_ = 0;  // the planes of the second and third colour
  int alpha_ = -1;
  std::vector<uint32_t> raster_;
  uint32_t band_ = 1, first_ = 0, rows_ = 0;
};

// Reads the current directory, page number of the file (w x h, each row
// taken repeat times), row by row in the order stored, shrunk by the whole
// factor k (1: not shrunk) into page, shown as orientation says, averaging
// each k x k block of the rows as taken. Stops at the first row whose data
// the watch finds damaged.
int ReadRows(TIFFPageReader* r, Bmp* page, int repeat, int k, int orientation) {
  TIFF* tif = r->tif;
  const char* name = r->name.c_str();
  char emsg[1024] = "";
  TIFFRGBAImage img;
  if (!TIFFRGBAImageBegin(&img, tif, 1, emsg)) {
    LogTiffError(name, "%s", emsg);
    return kTiffUnsupported;
  }
  const uint32_t w = img.width, h = img.height;
  const int colorType = PageColorType(tif);
  int result = 0;
  {
    RowSource source(tif, &img, r);
    std::vector<uint32_t> row;
    RowShrinker shrinker;
    result = source.Ready(name, r->next);
    if (result == 0) {
      try {
        row.resize(w);
      } catch (const std::bad_alloc&) {
        result = kTiffOutOfMemory;
      }
    }
    if (result == 0 && !shrinker.Begin(page, w, uint64_t(h) * uint64_t(repeat), k, HasColours(tif), orientation))
      result = kTiffOutOfMemory;
    for (uint32_t y = 0; y < h && result == 0; ++y) {
      if (!source.Row(y, row.data()) || r->watch.damage > 0) {
        result = kTiffReadError;
        break;
      }
      for (int i = 0; i < repeat; ++i) shrinker.Add(row.data());
    }
  }
  if (result < 0) {
    BmpDestroy(page);
  } else {
    // The colour type of the page read whole; a page averaged from black
    // and white is grey.
    page->colorType = k > 1 ? std::max(colorType, 1) : colorType;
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
  OpenOptions options(WatchError, &r->watch, WatchWarning, &r->watch);
  r->tif = TIFFOpenExt(path, "rm", options.opts);
  return OpenReader(r);
}

TIFFPageReader* TIFFReaderOpenData(const void* data, int len) {
  if (!data || len <= 0) return nullptr;
  auto* r = new (std::nothrow) TIFFPageReader;
  if (!r) return nullptr;
  r->name = "memory";
  r->memory = MemoryFile{static_cast<const uint8_t*>(data), toff_t(len), 0};
  OpenOptions options(WatchError, &r->watch, WatchWarning, &r->watch);
  r->tif = OpenMemory(&r->memory, options);
  return OpenReader(r);
}

int TIFFReaderPageCount(TIFFPageReader* r, int limit) {
  if (!r || !r->tif) return 0;
  const int before = r->watch.errors;
  uint64_t count = TIFFNumberOfDirectories(r->tif);
  // A chain of directories that breaks off (an offset beyond the file, a
  // directory that cannot be read) ends the count with an error: the page
  // that cannot be had counts as well, so that reading it fails with its
  // number instead of the document seeming whole.
  if (r->watch.errors > before) ++count;
  // Before a page is drawn: the pages' sizes, read from their directories
  // (what each page's own reading says of a damaged one is left to it).
  if (r->next == 0 && count <= uint64_t(std::max(limit, 0))) {
    r->watch.quiet = true;
    uint64_t pixels = 0;
    for (int page = 1;; ++page) {
      uint32_t w = 0, h = 0;
      TIFFGetField(r->tif, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(r->tif, TIFFTAG_IMAGELENGTH, &h);
      pixels += uint64_t(w) * h;
      if (pixels > uint64_t(kFaxMaxDocumentPixels)) {
        r->beyond = page;
        r->beyondPixels = pixels;
        break;
      }
      if (uint64_t(page) >= count || !TIFFReadDirectory(r->tif)) break;
    }
    TIFFSetDirectory(r->tif, 0);
    r->watch.quiet = false;
  }
  return int(std::min<uint64_t>(count, uint64_t(std::max(limit, 0)) + 1));
}

namespace {

// Moves to the next page and finds its size: 1, 0 when there is none, or a
// negative code for a page no reader takes or one beyond the work bound.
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
  // Every pixel of a page is decoded, shrunk or not: the document's pixels
  // bound the time it takes. A document whose pages were counted is
  // refused before its first page is drawn.
  r->pixels += uint64_t(*w) * *h;
  if (r->beyond > 0 || r->pixels > uint64_t(kFaxMaxDocumentPixels)) {
    Log("TIFF error in %s: page %d: the pages up to it hold %llu million pixels, more than the %llu million "
        "a document may have; the document is not read",
        r->name.c_str(), r->beyond > 0 ? r->beyond : r->next,
        (unsigned long long)((r->beyond > 0 ? r->beyondPixels : r->pixels) / 1000000),
        (unsigned long long)(kFaxMaxDocumentPixels / 1000000));
    return kTiffTooMuchWork;
  }
  return 1;
}

// The JPEG check of the current page after libjpeg warned (WatchWarning):
// each strip or tile decoded once more by the check that docpost's JPEG
// reader uses, which sees every warning by its code; data that are lost
// there count as the page's damage. A strip the check cannot decode at all
// (libtiff has decoded it: 12-bit samples, say) is left as libtiff read it.
void CheckJpegPage(TIFFPageReader* r) {
  TIFF* tif = r->tif;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JPEG) return;
  uint32_t tablesLen = 0;
  const void* tables = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesLen, &tables)) tablesLen = 0;
  const bool tiled = TIFFIsTiled(tif);
  const uint32_t units = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::vector<uint8_t> data;
  for (uint32_t i = 0; i < units; ++i) {
    const uint64_t bytes = TIFFGetStrileByteCount(tif, i);
    std::string reason;
    if (bytes == 0 || bytes > uint64_t(kMaxLibtiffAlloc)) {
      reason = "no data";
    } else {
      try {
        data.resize(size_t(bytes));
      } catch (const std::bad_alloc&) {
        reason = "no memory to check it";
      }
    }
    if (reason.empty()) {
      const tmsize_t got = tiled ? TIFFReadRawTile(tif, i, data.data(), tmsize_t(bytes))
                                 : TIFFReadRawStrip(tif, i, data.data(), tmsize_t(bytes));
      char why[JMSG_LENGTH_MAX] = "";
      const int whole = got <= 0 ? 0
                                 : JpegStreamWhole(tablesLen ? static_cast<const uint8_t*>(tables) : nullptr,
                                                   tablesLen, data.data(), size_t(got), r->name.c_str(), why, sizeof why);
      if (got <= 0)
        reason = "its data can't be read";
      else if (whole == 0)
        reason = why;
      else if (whole < 0)
        Log("TIFF warning in %s: page %d: the JPEG data of %s %u can't be checked (%s); the page is kept as read",
            r->name.c_str(), r->next, tiled ? "tile" : "strip", i + 1, why);
    }
    if (!reason.empty()) {
      ++r->watch.damage;
      r->watch.first = "JPEG data of " + std::string(tiled ? "tile " : "strip ") + std::to_string(i + 1) + ": " + reason;
      return;
    }
  }
}

// Reads the current page with read (a result of 0 or a negative code) while
// the watch looks at what libtiff says: a page whose data fail to decode
// part-way is cleared with clear and named in the log (kTiffDamaged).
template <class Read, class Clear>
int Watched(TIFFPageReader* r, Read read, Clear clear) {
  r->watch.decoding = true;
  r->watch.damage = 0;
  r->watch.jpegCheck = false;
  r->watch.warned = false;
  r->watch.first.clear();
  int result = read();
  r->watch.decoding = false;
  if (result >= 0 && r->watch.damage == 0 && r->watch.jpegCheck) CheckJpegPage(r);
  if (result == kTiffReadError || (result >= 0 && r->watch.damage > 0)) {
    clear();
    Log("TIFF error in %s: page %d can't be decoded whole%s%s", r->name.c_str(), r->next,
        r->watch.first.empty() ? "" : ": ", r->watch.first.c_str());
    return kTiffDamaged;
  }
  return result < 0 ? result : 1;
}

// Reads the current page (w x h) as TIFFReaderNext describes: a page within
// the budget and shown as stored whole through libtiff's RGBA interface; a
// larger one, or one flipped or turned, row by row, each row put where the
// page shows it.
int ReadCurrent(TIFFPageReader* r, uint32_t w, uint32_t h, Bmp* page, int64_t maxPixels) {
  const int repeat = HalfHeightRows(r->tif) ? 2 : 1;
  const int64_t rows = int64_t(h) * repeat;
  const int orientation = PageOrientation(r->tif);
  maxPixels = std::max<int64_t>(maxPixels, 1);
  const bool whole = int64_t(w) * rows <= maxPixels;
  return Watched(
      r,
      [&] {
        if (whole && orientation == ORIENTATION_TOPLEFT) {
          int result = ReadOnePage(r->tif, r->name.c_str(), page);
          if (result < 0) return result;
          if (repeat == 2 && !DoubleRows(page)) {
            BmpDestroy(page);
            return kTiffOutOfMemory;
          }
          return 0;
        }
        const int k = whole ? 1 : std::max(2, ShrinkFactor(w, uint64_t(rows), maxPixels));
        return ReadRows(r, page, repeat, k, orientation);
      },
      [page] { BmpDestroy(page); });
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
  result = Watched(
      r, [&] { return ReadBitPage(r->tif, bits) ? 0 : kTiffReadError; }, [bits] { BitPageDestroy(bits); });
  if (result != 1) return result;
  char* description = nullptr;
  if (TIFFGetField(r->tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description) bits->text = strdup(description);
  return 1;
}

void TIFFReaderClose(TIFFPageReader* r) {
  if (!r) return;
  if (r->tif) TIFFClose(r->tif);
  delete r;
}
