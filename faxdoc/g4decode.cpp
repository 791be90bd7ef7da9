/*
 * Decodes Group 4 rows by reading mode codes with Mode and moving a0 along the row. Each span goes
 * to a fill callback, and the coding line's changes are recorded. At the row's end the coding line
 * becomes the reference line. The two public Row overloads wrap the template with fills for 32-bit
 * pixels or packed bits. TIFFDecodeG4Strip drives them over a page's rows, and any failure ends
 * with false or 0 so that the caller can turn to libtiff.
 */
#include "g4decode.h"

#include <cstring>

#include "mh.h"

template <class Fill>
bool G4Decoder::Row(Fill fill) {
  const uint32_t w = uint32_t(width_);
  size_t changes = 0;  // of the coding line
  // Changes at or past the width are dropped; a change equal to the last one recorded removes it,
  // since a zero-length run changes nothing.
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
      // Summed in 64 bits; a pair of runs that would end past the row makes the strip not plain.
      if (r2 < 0 || uint64_t(a0) + uint64_t(r1) + uint64_t(r2) > w) return false;
      uint32_t a1 = a0 + uint32_t(r1), a2 = a1 + uint32_t(r2);
      fill(a0, a1, colour);
      fill(a1, a2, colour ^ 1);
      change(a1);
      change(a2);
      a0 = a2;
    } else if (mode >= 0) {  // vertical: a1 = b1 + mode - 3
      int64_t a1 = int64_t(b1) + mode - 3;
      // A vertical a1 must lie between a0 and the width; anything else is refused.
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
  // A row must end exactly at the width, or the strip is rejected.
  if (a0 != w) return false;
  // Four width entries after the changes, as the constructor sets for the first reference line,
  // keep the b1/b2 reads at i + 1 inside the list.
  std::fill(coding_.begin() + ptrdiff_t(changes), coding_.begin() + ptrdiff_t(changes) + 4, w);
  coding_.swap(reference_);
  return true;
}

int G4Decoder::Mode() {
  const uint64_t total = uint64_t(bytes_) * 8;
  if (pos_ >= total) return -1;
  uint32_t i = pos_ >> 3;
  uint64_t word = 0;
  // Loads up to eight bytes from pos_'s byte, first byte lowest, so the shift below puts the next
  // bit to read at bit 0.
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
      // Near the end, missing bits read as zero, so a code is taken only if it wholly fits in the
      // data left.
      if (c.length > total - pos_) return -1;
      pos_ += c.length;
      return c.mode;
    }
  return -1;
}

bool G4Decoder::Row(uint32_t* row, uint32_t one, uint32_t zero) {
  return Row([&](uint32_t from, uint32_t to, int colour) {
    BmpFillPixels(row + from, int(to - from), colour ? one : zero);
  });
}

// The packed row is expected white; only spans of colour black are set.
bool G4Decoder::Row(uint8_t* row, int black) {
  return Row([&](uint32_t from, uint32_t to, int colour) {
    if (colour == black) BitRowSet(row, from, to);
  });
}

int TIFFDecodeG4Strip(Bmp* page, int firstRow, int rows, const uint8_t* data, uint32_t bytes, uint32_t one,
                      uint32_t zero) {
  // firstRow > height - rows is used instead of firstRow + rows > height so that the bound cannot
  // overflow.
  if (!page || !page->pixels || !data || firstRow < 0 || rows < 0 || firstRow > page->height - rows) return 0;
  G4Decoder decoder(data, bytes, page->width);
  for (int y = firstRow; y < firstRow + rows; ++y) {
    BmpPrefetchRow(page, y + 1, true);
    // Rows decoded before a failure stay filled; the 0 tells the reader to decode the page another
    // way.
    if (!decoder.Row(BmpGetRow(page, y), one, zero)) return 0;
  }
  return 1;
}
