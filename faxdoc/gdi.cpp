/*
 * Device contexts and 32-bit bitmaps behind GDI-style calls. A memory DC holds one selected bitmap
 * and a font pointer, while a display DC refuses bitmaps and accepts blits without copying.
 * Bitmaps are stored bottom-up: page row r is memory row height - 1 - r. Failures set the last
 * error (lasterror.h) and return 0 or null. Deleting a DC frees neither its bitmap nor its font.
 */
#include "gdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lasterror.h"

// bits holds width * height pixels, calloc'ed by GdiCreateDIBSection and freed only by
// GdiDeleteBitmap.
struct GdiBitmap {
  uint32_t* bits;
  int width;
  int height;
};

struct GdiDC {
  GdiBitmap* selected;
  bool display;
  GdiFont* font = nullptr;
};

namespace {

GdiDC* NewDC(bool display) {
  // The font is left null by its default member initialiser.
  GdiDC* dc = new (std::nothrow) GdiDC{nullptr, display};
  if (!dc) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return dc;
}

}  // namespace

GdiDC* GdiCreateMemoryDC() { return NewDC(false); }

GdiDC* GdiCreateDisplayDC() { return NewDC(true); }

void GdiDeleteDC(GdiDC* dc) { delete dc; }

GdiBitmap* GdiCreateDIBSection(int width, int height, uint32_t** bits) {
  // Each side must lie in 1..32768.
  if (width < 1 || height < 1 || width > 32768 || height > 32768) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
  // The largest bitmap, 32768 x 32768 x 4 = 4 GiB, is refused where size_t has 32 bits, so the
  // calloc size below cannot be cut short.
  if (bytes > SIZE_MAX / 2) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  GdiBitmap* bitmap = new (std::nothrow) GdiBitmap{nullptr, width, height};
  // calloc zeroes the pixels, so a new bitmap starts with every pixel 0.
  if (bitmap) bitmap->bits = static_cast<uint32_t*>(calloc(size_t(bytes), 1));
  if (!bitmap || !bitmap->bits) {
    delete bitmap;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (bits) *bits = bitmap->bits;
  return bitmap;
}

void GdiDeleteBitmap(GdiBitmap* bitmap) {
  if (!bitmap) return;
  free(bitmap->bits);
  delete bitmap;
}

int GdiSelectBitmap(GdiDC* dc, GdiBitmap* bitmap) {
  if (!dc || !bitmap || dc->display) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The bitmap selected before is simply replaced, not freed.
  dc->selected = bitmap;
  return 1;
}

int GdiBitBlt(GdiDC* dst, int x, int y, int cx, int cy, GdiDC* src, int sx, int sy) {
  if (!dst || !src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A blit to a display DC reports success without looking at the source's bitmap.
  if (dst->display) return 1;
  const GdiBitmap* d = dst->selected;
  const GdiBitmap* s = src->selected;
  if (!d || !s) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Clip in 64 bits so that no sum of outside values can wrap.
  int64_t x0 = x, y0 = y, sx0 = sx, sy0 = sy, w = cx, h = cy;
  // A negative source origin moves the destination right and shortens the copy: sx = -5, x = 10,
  // cx = 20 gives sx0 = 0, x0 = 15, w = 15.
  if (sx0 < 0) { x0 -= sx0; w += sx0; sx0 = 0; }
  if (sy0 < 0) { y0 -= sy0; h += sy0; sy0 = 0; }
  if (x0 < 0) { sx0 -= x0; w += x0; x0 = 0; }
  if (y0 < 0) { sy0 -= y0; h += y0; y0 = 0; }
  w = std::min({w, int64_t(s->width) - sx0, int64_t(d->width) - x0});
  h = std::min({h, int64_t(s->height) - sy0, int64_t(d->height) - y0});
  // A copy clipped to nothing still counts as success.
  if (w <= 0 || h <= 0) return 1;
  // Page row r lives in memory row height - 1 - r. When the copy moves
  // rows down the same surface, go from the last row up so that no source
  // row is overwritten before it is read; memmove handles overlap in a row.
  bool backwards = d->bits == s->bits && y0 > sy0;
  for (int64_t k = 0; k < h; ++k) {
    int64_t r = backwards ? h - 1 - k : k;
    uint32_t* to = d->bits + (d->height - 1 - (y0 + r)) * int64_t(d->width) + x0;
    const uint32_t* from = s->bits + (s->height - 1 - (sy0 + r)) * int64_t(s->width) + sx0;
    memmove(to, from, size_t(w) * 4);
  }
  return 1;
}

GdiBitmap* GdiSelectedBitmap(const GdiDC* dc) { return dc && !dc->display ? dc->selected : nullptr; }

uint32_t* GdiBitmapBits(const GdiBitmap* bitmap, int* width, int* height) {
  if (!bitmap) return nullptr;
  if (width) *width = bitmap->width;
  if (height) *height = bitmap->height;
  return bitmap->bits;
}

// Returns the previous font so that a caller can put it back; the DC owns neither font.
GdiFont* GdiSelectFont(GdiDC* dc, GdiFont* font) {
  if (!dc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  GdiFont* previous = dc->font;
  dc->font = font;
  return previous;
}

GdiFont* GdiCurrentFont(const GdiDC* dc) { return dc ? dc->font : nullptr; }
