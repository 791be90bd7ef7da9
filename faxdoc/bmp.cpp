#include "bmp.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lasterror.h"
#include "log.h"

namespace {

// Bytes of a width x height page, or 0 when it cannot be held in memory.
size_t PixelBytes(int width, int height) {
  uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
  return bytes > SIZE_MAX / 2 ? 0 : size_t(bytes);
}

uint32_t* MemoryRow(const Bmp* bmp, int m) { return bmp->pixels + size_t(m) * size_t(bmp->width); }

bool NearWhite(uint32_t p) { return (p & 0xF8F8F8) == 0xF8F8F8; }

bool Extreme(uint32_t channel) { return channel <= 4 || channel >= 251; }

}  // namespace

Bmp* BmpCreate(int width, int height, uint32_t fill) {
  if (width <= 0 || height <= 0) return nullptr;
  Bmp* bmp = static_cast<Bmp*>(malloc(sizeof(Bmp)));
  if (!bmp) {
    Log("BmpInit: out of memory error");
    return nullptr;
  }
  if (!BmpInit(bmp, width, height, fill)) {
    free(bmp);
    return nullptr;
  }
  return bmp;
}

namespace {

// BmpInit's work; with fill NULL the pixels stay as malloc gives them.
int InitPage(Bmp* bmp, int width, int height, const uint32_t* fill) {
  if (!bmp) return 0;
  *bmp = Bmp{};
  if (width <= 0 || height <= 0) return 0;
  width = std::min(width, kBmpMaxSide);
  height = std::min(height, kBmpMaxSide);
  size_t bytes = PixelBytes(width, height);
  uint32_t* pixels = bytes ? static_cast<uint32_t*>(malloc(bytes)) : nullptr;
  if (!pixels) {
    Log("BmpInit: out of memory error");
    return 0;
  }
  if (!fill) {
  } else if (*fill == 0 || *fill == kBmpWhite) {
    memset(pixels, int(*fill & 0xFF), bytes);  // four bytes alike: the library's fastest fill
  } else {
    std::fill_n(pixels, bytes / 4, *fill);
  }
  bmp->pixels = pixels;
  bmp->width = width;
  bmp->height = height;
  return 1;
}

}  // namespace

int BmpInit(Bmp* bmp, int width, int height, uint32_t fill) { return InitPage(bmp, width, height, &fill); }

int BmpInitUnfilled(Bmp* bmp, int width, int height) { return InitPage(bmp, width, height, nullptr); }

void BmpDestroy(Bmp* bmp) {
  if (!bmp) return;
  GdiDeleteDC(bmp->dc);
  if (bmp->bitmap)
    GdiDeleteBitmap(bmp->bitmap);
  else
    free(bmp->pixels);
  free(bmp->text);
  bmp->dc = nullptr;
  bmp->bitmap = nullptr;
  bmp->pixels = nullptr;
  bmp->text = nullptr;
}

int BitPageInit(BitPage* page, int width, int height) {
  if (!page) return 0;
  *page = BitPage{};
  if (width <= 0 || height <= 0 || width > kBmpMaxSide || height > kBmpMaxSide) return 0;
  const int stride = (width + 7) / 8;
  auto* bits = static_cast<uint8_t*>(calloc(size_t(stride) * size_t(height), 1));
  if (!bits) return 0;
  *page = BitPage{bits, width, height, stride, nullptr};
  return 1;
}

void BitPageDestroy(BitPage* page) {
  if (!page) return;
  free(page->bits);
  free(page->text);
  page->bits = nullptr;
  page->text = nullptr;
}

void BitRowSet(uint8_t* row, uint32_t from, uint32_t to) {
  if (from >= to) return;
  const uint32_t first = from >> 3, last = (to - 1) >> 3;
  const uint8_t head = uint8_t(0xFF >> (from & 7)), tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
  if (first == last) {
    row[first] = uint8_t(row[first] | (head & tail));
    return;
  }
  row[first] = uint8_t(row[first] | head);
  if (last > first + 1) memset(row + first + 1, 0xFF, last - first - 1);
  row[last] = uint8_t(row[last] | tail);
}

void BmpFree(Bmp* bmp) {
  if (!bmp) return;
  BmpDestroy(bmp);
  free(bmp);
}

void BmpFreePages(Bmp* pages, int count) {
  if (!pages) return;
  for (int i = 0; i < count; ++i) BmpDestroy(&pages[i]);
  free(pages);
}

int BmpFill(Bmp* bmp, uint32_t value) {
  if (!bmp || !bmp->pixels) return 0;
  size_t n = size_t(bmp->width) * size_t(bmp->height);
  std::fill_n(bmp->pixels, n, value);
  return int(n);
}

int BmpCreateDC(Bmp* bmp) {
  if (!bmp) return 0;
  if (bmp->dc) return 1;
  GdiDC* dc = GdiCreateMemoryDC();
  if (!dc) {
    Log("BmpCreateDC: CreateCompatibleDC: error %u", GetLastError());
    return 0;
  }
  uint32_t* bits = nullptr;
  GdiBitmap* bitmap = GdiCreateDIBSection(bmp->width, bmp->height, &bits);
  if (!bitmap) {
    Log("BmpCreateDC: CreateDIBSection: error %u", GetLastError());
    GdiDeleteDC(dc);
    return 0;
  }
  if (!GdiSelectBitmap(dc, bitmap)) {
    Log("BmpCreateDC: SelectObject: error %u", GetLastError());
    GdiDeleteDC(dc);
    GdiDeleteBitmap(bitmap);
    return 0;
  }
  if (bmp->pixels) memcpy(bits, bmp->pixels, PixelBytes(bmp->width, bmp->height));
  free(bmp->pixels);
  bmp->pixels = bits;
  bmp->dc = dc;
  bmp->bitmap = bitmap;
  return 1;
}

void BmpBlitRect(GdiDC* targetDC, int x, int y, int cx, int cy, Bmp* bmp) {
  if (!bmp) return;
  if (!bmp->dc && !BmpCreateDC(bmp)) return;
  if (cx < 0) cx = bmp->width;
  if (cy < 0) cy = bmp->height;
  if (!targetDC) {
    GdiDC* screen = GdiCreateDisplayDC();
    GdiBitBlt(screen, x, y, cx, cy, bmp->dc, 0, 0);
    GdiDeleteDC(screen);
    return;
  }
  GdiBitBlt(targetDC, x, y, cx, cy, bmp->dc, 0, 0);
}

void BmpBlit(GdiDC* targetDC, int x, int y, Bmp* bmp) { BmpBlitRect(targetDC, x, y, -1, -1, bmp); }

uint32_t* BmpGetRow(const Bmp* bmp, int y) {
  if (!bmp || !bmp->pixels || y < 0 || y >= bmp->height) return nullptr;
  return MemoryRow(bmp, bmp->height - 1 - y);
}

uint32_t BmpGetPixel(const Bmp* bmp, int x, int y) {
  const uint32_t* row = BmpGetRow(bmp, y);
  if (!row || x < 0 || x >= bmp->width) return 0;
  return row[x];
}

void BmpSetPixel(Bmp* bmp, int x, int y, uint32_t value) {
  uint32_t* row = BmpGetRow(bmp, y);
  if (row && x >= 0 && x < bmp->width) row[x] = value;
}

namespace {

// For four pixels: lanes of all 1 bits where the colour bits are all 0, and
// where they are neither all 0 nor all 1.
inline __m128i Black4(__m128i v) {
  return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFFFFFF)), _mm_setzero_si128());
}
inline __m128i Mixed4(__m128i v) {
  __m128i c = _mm_and_si128(v, _mm_set1_epi32(0xFFFFFF));
  __m128i pure = _mm_or_si128(_mm_cmpeq_epi32(c, _mm_setzero_si128()), _mm_cmpeq_epi32(c, _mm_set1_epi32(0xFFFFFF)));
  return _mm_andnot_si128(pure, _mm_set1_epi32(-1));
}
inline __m128i Load4(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bit i set for lane results of pixels i = 0 .. 15.
inline unsigned Mask16(__m128i a, __m128i b, __m128i c, __m128i d) {
  return unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d))));
}

// Each byte with its bit order reversed.
constexpr std::array<uint8_t, 256> BuildReversed() {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int k = 0; k < 8; ++k)
      if (b & (1 << k)) r |= 0x80 >> k;
    t[size_t(b)] = uint8_t(r);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kReversed = BuildReversed();

bool Pure(uint32_t p) {
  uint32_t c = p & 0xFFFFFF;
  return c == 0 || c == 0xFFFFFF;
}

}  // namespace

int BmpFirstNonBilevel(const uint32_t* pixels, int count) {
  if (!pixels) return 0;
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    unsigned mixed = Mask16(Mixed4(Load4(pixels + x)), Mixed4(Load4(pixels + x + 4)), Mixed4(Load4(pixels + x + 8)),
                            Mixed4(Load4(pixels + x + 12)));
    if (mixed) return x + __builtin_ctz(mixed);
  }
  while (x < count && Pure(pixels[x])) ++x;
  return std::max(x, 0);
}

int BmpPackBilevel(const uint32_t* pixels, int count, uint8_t* out, bool whiteBits) {
  if (!pixels || !out || count <= 0) return 0;
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    __m128i v0 = Load4(pixels + x), v1 = Load4(pixels + x + 4), v2 = Load4(pixels + x + 8),
            v3 = Load4(pixels + x + 12);
    unsigned mixed = Mask16(Mixed4(v0), Mixed4(v1), Mixed4(v2), Mixed4(v3));
    unsigned bits = Mask16(Black4(v0), Black4(v1), Black4(v2), Black4(v3));
    if (whiteBits) bits ^= 0xFFFF;
    unsigned keep = mixed ? (1u << __builtin_ctz(mixed)) - 1 : 0xFFFF;
    bits &= keep;
    out[x >> 3] = kReversed[bits & 0xFF];
    if (mixed == 0 || (keep >> 8)) out[(x >> 3) + 1] = kReversed[bits >> 8];
    if (mixed) return x + __builtin_ctz(mixed);
  }
  if (x < count) memset(out + (x >> 3), 0, size_t((count - x + 7) / 8));
  for (; x < count; ++x) {
    uint32_t p = pixels[x];
    if (!Pure(p)) return x;
    if (((p & 0xFFFFFF) == 0) != whiteBits) out[x >> 3] = uint8_t(out[x >> 3] | (0x80 >> (x & 7)));
  }
  return count;
}

void BmpFillPixels(uint32_t* pixels, int count, uint32_t value) {
  if (!pixels) return;
  int x = 0;
  if (count >= 4) {
    const __m128i v = _mm_set1_epi32(int(value));
    for (; x + 16 <= count; x += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x + 4), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x + 8), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x + 12), v);
    }
    for (; x + 4 <= count; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + x), v);
    // The last pixels by one store ending at the last one (it overlaps).
    if (x < count) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + count - 4), v);
    return;
  }
  for (; x < count; ++x) pixels[x] = value;
}

void BmpPrefetchRow(const Bmp* bmp, int y, bool forWrite) {
  const uint32_t* row = BmpGetRow(bmp, y);
  if (!row) return;
  if (forWrite)
    for (int x = 0; x < bmp->width; x += 16) __builtin_prefetch(row + x, 1);
  else
    for (int x = 0; x < bmp->width; x += 16) __builtin_prefetch(row + x, 0);
}

Bmp* BmpDither(Bmp* bmp) {
  if (!bmp || !bmp->pixels) return bmp;
  for (int m = 0; m < bmp->height; ++m) {
    uint32_t* row = MemoryRow(bmp, m);
    int error = 0;
    // Pure black and pure white pixels stay as they are and carry no error
    // (gray 0 or 255), so the diffusion starts at the first other pixel.
    for (int x = BmpFirstNonBilevel(row, bmp->width); x < bmp->width; ++x) {
      uint32_t p = row[x];
      int g = int((77 * ((p >> 16) & 0xFF) + 153 * ((p >> 8) & 0xFF) + 26 * (p & 0xFF)) >> 8);
      int v = g + error;
      if (v >= 128) {
        row[x] = p | 0xFFFFFF;
        error = v - 255;
      } else {
        row[x] = p & 0xFF000000;
        error = v;
      }
    }
  }
  return bmp;
}

int BmpColorType(const Bmp* bmp) {
  if (!bmp || !bmp->pixels) return 0;
  int result = 0;
  // The result does not depend on the order of the pixels: memory order.
  for (int m = 0; m < bmp->height; ++m) {
    const uint32_t* row = MemoryRow(bmp, m);
    // Pure black and pure white pixels are extreme grays: only the blocks
    // that hold another pixel are looked at pixel by pixel.
    for (int x = 0; x < bmp->width; x += 16) {
      int n = std::min(16, bmp->width - x);
      if (n == 16 && BmpFirstNonBilevel(row + x, 16) == 16) continue;
      for (int k = x; k < x + n; ++k) {
        uint32_t p = row[k];
        uint32_t b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        if (b != g || g != r) return 2;
        if (!Extreme(b)) result = 1;
      }
    }
  }
  return result;
}

int BmpBitsPerPixel(int colorType) {
  switch (colorType) {
    case 1: return 8;
    case 2: return 24;
    case 3: return 32;
    default: return 1;
  }
}

int BmpBlankRows(const Bmp* bmp) {
  if (!bmp || !bmp->pixels) return 0;
  for (int m = 0; m < bmp->height; ++m) {
    const uint32_t* row = MemoryRow(bmp, m);
    if (!std::all_of(row, row + bmp->width, NearWhite)) return m;
  }
  return bmp->height;
}

namespace {

// The box filter of BmpShrink; *madeWidth and *madeHeight receive the
// columns and rows the passes actually produced, which can be one more or
// fewer than asked for.
int Shrink(Bmp* bmp, int newWidth, int newHeight, int* madeWidth, int* madeHeight) {
  if (!bmp || !bmp->pixels || newWidth <= 0 || newHeight <= 0 || newWidth > bmp->width ||
      newHeight > bmp->height)
    return 0;
  struct Sums {
    uint32_t b, g, r, spare;
  };
  std::vector<Sums> acc;
  try {
    acc.assign(size_t(newWidth), Sums{});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const int width = bmp->width, height = bmp->height;
  const uint32_t stepX = uint32_t((uint64_t(newWidth) + 1) * 1024 / uint32_t(width));
  const uint32_t stepY = uint32_t((uint64_t(newHeight) + 1) * 1024 / uint32_t(height));
  auto setBGR = [](uint32_t& p, uint32_t b, uint32_t g, uint32_t r) {
    p = (p & 0xFF000000) | (r << 16) | (g << 8) | b;
  };

  // Horizontal pass: each memory row is shrunk into its own first pixels.
  for (int m = 0; m < height; ++m) {
    uint32_t* row = MemoryRow(bmp, m);
    uint32_t b = 0, g = 0, r = 0, count = 0, pos = 0;
    int out = 0;
    for (int x = 0; x + 1 < width; ++x) {
      uint32_t p = row[x];
      b += p & 0xFF;
      g += (p >> 8) & 0xFF;
      r += (p >> 16) & 0xFF;
      ++count;
      pos += stepX;
      if (pos >= 1024) {
        setBGR(row[out++], b / count, g / count, r / count);
        pos -= 1024;
        b = g = r = count = 0;
      }
    }
    if (count != 0)
      setBGR(row[out], b / count, g / count, r / count);
    else
      row[out] = row[width - 1];
    *madeWidth = out + 1;  // the same for every row
  }

  // Vertical pass over the first newWidth columns, from the bottom up.
  uint32_t count = 0, pos = 0;
  int out = 0;
  for (int m = 0; m < height; ++m) {
    const uint32_t* row = MemoryRow(bmp, m);
    for (int x = 0; x < newWidth; ++x) {
      uint32_t p = row[x];
      acc[x].b += p & 0xFF;
      acc[x].g += (p >> 8) & 0xFF;
      acc[x].r += (p >> 16) & 0xFF;
    }
    ++count;
    pos += stepY;
    if (pos >= 1024 || m == height - 1) {
      uint32_t* target = MemoryRow(bmp, out++);
      for (int x = 0; x < newWidth; ++x) {
        setBGR(target[x], acc[x].b / count, acc[x].g / count, acc[x].r / count);
        acc[x] = Sums{};
      }
      pos -= std::min<uint32_t>(pos, 1024);
      count = 0;
    }
  }
  *madeHeight = out;
  return 1;
}

}  // namespace

int BmpShrink(Bmp* bmp, int newWidth, int newHeight) {
  int madeWidth = 0, madeHeight = 0;
  return Shrink(bmp, newWidth, newHeight, &madeWidth, &madeHeight);
}

void BmpFitPage(Bmp* bmp, int W, int H) {
  if (!bmp || !bmp->pixels) return;
  if (bmp->width == W && bmp->height == H) return;

  // The new page first: when it cannot be had, the old one stays untouched.
  Bmp fitted;
  if (!BmpInit(&fitted, W, H, kBmpWhite)) return;

  int pictureWidth = bmp->width, pictureHeight = bmp->height;
  // What is copied: the picture, or as much of it as the shrink produced
  // (the rest of the picture's place stays white).
  int copyWidth = pictureWidth, copyHeight = pictureHeight;
  int colorType = bmp->colorType;
  bool scaled = false;
  if (bmp->width <= W && bmp->height <= H) {
    // placed as it is
  } else if (bmp->width <= W && BmpBlankRows(bmp) >= bmp->height - H) {
    pictureHeight = copyHeight = H;  // only white rows at the bottom are cut
  } else {
    double s = std::min(double(W) / bmp->width, double(H) / bmp->height);
    // A very long or wide page still keeps one row or column.
    pictureHeight = std::max(1, int(unsigned(bmp->height * s)));
    pictureWidth = std::max(1, int(unsigned(bmp->width * s)));
    int madeWidth = 0, madeHeight = 0;
    if (!Shrink(bmp, pictureWidth, pictureHeight, &madeWidth, &madeHeight)) {
      BmpDestroy(&fitted);
      return;
    }
    // An extra column lies right of the picture and an extra row above it:
    // neither is taken over. Beyond fewer ones lie stale pixels of the
    // source: neither are they.
    copyWidth = std::min(madeWidth, pictureWidth);
    copyHeight = std::min(madeHeight, pictureHeight);
    scaled = true;
    if (colorType != 2) colorType = 1;
  }

  pictureWidth = std::min(pictureWidth, fitted.width);
  pictureHeight = std::min(pictureHeight, fitted.height);
  copyWidth = std::min(copyWidth, pictureWidth);
  copyHeight = std::min(copyHeight, pictureHeight);
  int dx = (fitted.width - pictureWidth) / 2;
  int dy = (fitted.height - pictureHeight) / 2;
  for (int k = 0; k < copyHeight; ++k) {
    // A shrunk picture sits in memory rows 0 .. copyHeight - 1, its top row last.
    const uint32_t* from = scaled ? MemoryRow(bmp, copyHeight - 1 - k) : BmpGetRow(bmp, k);
    memcpy(BmpGetRow(&fitted, dy + k) + dx, from, size_t(copyWidth) * 4);
  }
  fitted.colorType = colorType;
  fitted.text = bmp->text;  // the description moves to the fitted page
  bmp->text = nullptr;
  BmpDestroy(bmp);
  *bmp = fitted;
}
