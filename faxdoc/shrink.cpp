/*
 * Shrinks a picture by a whole factor k while its rows arrive, so the whole picture is never held.
 * Begin sizes the shrunk picture, makes one sum per output pixel and one output line, and starts
 * the page at the size its orientation shows. Add adds each stored row's k-pixel runs into those
 * sums. After k rows, or after the picture's last row, Flush turns the sums into averaged pixels
 * and Place puts that line on the page. Add does nothing until Begin succeeds.
 */
#include "shrink.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "orient.h"

int ShrinkFactor(uint64_t width, uint64_t rows, int64_t maxPixels) {
  const uint64_t budget = uint64_t(std::max<int64_t>(maxPixels, 1));
  uint64_t k = 1;
  while ((width + k - 1) / k * ((rows + k - 1) / k) > budget) ++k;
  return int(std::min<uint64_t>(k, uint64_t(kBmpMaxSide)));
}

bool RowShrinker::Begin(Bmp* page, uint32_t width, uint64_t rows, int k, bool colour, int orientation) {
  k = std::max(k, 1);
  const uint64_t outW = (uint64_t(width) + uint64_t(k) - 1) / uint64_t(k), outH = (rows + uint64_t(k) - 1) / uint64_t(k);
  // A zero size or a side above kBmpMaxSide fails before anything is allocated.
  if (outW == 0 || outH == 0 || outW > uint64_t(kBmpMaxSide) || outH > uint64_t(kBmpMaxSide)) return false;
  try {
    sum_.assign(size_t(outW) * 3, 0);
    line_.resize(size_t(outW));
  } catch (const std::bad_alloc&) {
    return false;
  }
  orientation_ = OrientValue(orientation);
  int shownW = 0, shownH = 0;
  OrientShownSize(orientation_, int(outW), int(outH), &shownW, &shownH);
  if (!BmpInit(page, shownW, shownH, kBmpWhite)) return false;
  outW_ = int(outW);
  outH_ = int(outH);
  page->colorType = colour ? 2 : 1;
  page_ = page;
  width_ = width;
  rows_ = rows;
  added_ = 0;
  k_ = k;
  taken_ = out_ = 0;
  colour_ = colour;
  return true;
}

void RowShrinker::Add(const uint32_t* row) {
  if (!page_ || added_ >= rows_) return;
  ++added_;
  // (the shrunk row as stored: for a picture on its side, a column of the
  // page)
  const uint32_t k = uint32_t(k_), outW = uint32_t(outW_);
  for (uint32_t ox = 0; ox < outW; ++ox) {
    const uint32_t from = ox * k, to = std::min(width_, from + k);
    uint64_t* s = &sum_[size_t(ox) * 3];
    // A grey picture sums only its green byte, into s[1].
    if (colour_) {
      uint32_t b = 0, g = 0, r = 0;  // (at most 32768 pixels of a row)
      for (uint32_t x = from; x < to; ++x) {
        const uint32_t p = row[x];
        b += p & 0xFF;
        g += (p >> 8) & 0xFF;
        r += (p >> 16) & 0xFF;
      }
      s[0] += b;
      s[1] += g;
      s[2] += r;
    } else {
      uint32_t g = 0;
      for (uint32_t x = from; x < to; ++x) g += (row[x] >> 8) & 0xFF;
      s[1] += g;
    }
  }
  // The last row flushes a short band, so the bottom shrunk row averages fewer rows.
  if (++taken_ == k_ || added_ == rows_) Flush();
}

void RowShrinker::Flush() {
  uint32_t* target = line_.data();
  const uint32_t k = uint32_t(k_);
  for (int x = 0; x < outW_; ++x) {
    // The block's pixel count: taken_ rows times the block width, narrower in the last column;
    // e.g. width 10, k 4, x 2: min(4, 10-8) = 2.
    const uint64_t n = uint64_t(taken_) * std::min<uint32_t>(k, width_ - uint32_t(x) * k);
    uint64_t* s = &sum_[size_t(x) * 3];
    const uint32_t g = uint32_t(s[1] / n), b = colour_ ? uint32_t(s[0] / n) : g, r = colour_ ? uint32_t(s[2] / n) : g;
    target[x] = 0xFF000000u | r << 16 | g << 8 | b;
    s[0] = s[1] = s[2] = 0;
  }
  taken_ = 0;
  Place(target);
}

// Shrunk stored row o (outW_ pixels) onto the page, where the orientation
// shows it.
void RowShrinker::Place(const uint32_t* line) {
  if (out_ < outH_) OrientPutRow(page_, orientation_, out_++, line);
}
