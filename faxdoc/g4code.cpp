#include "g4code.h"

#include <algorithm>
#include <cstring>

#include "mhcodes.h"

// Each row is first turned into its changing elements (the columns where the
// colour changes, from white at the left edge), so that every mode decision
// is a look at the next entry of two lists.

namespace {

// A code from its bits as transmitted, first bit lowest: bits and length.
struct Sent {
  uint32_t bits = 0, length = 0;
  constexpr explicit Sent(const char* text) {
    for (; text[length]; ++length)
      if (text[length] == '1') bits |= 1u << length;
  }
};

constexpr Sent kHorizontal("001");
constexpr Sent kPass("0001");
constexpr Sent kEndOfLine("000000000001");
// Indexed by b1 - a1 + 3.
constexpr Sent kVertical[7] = {Sent("0000011"), Sent("000011"), Sent("011"), Sent("1"),
                               Sent("010"),     Sent("000010"), Sent("0000010")};
// The width stands behind a line's changes this many times, so that any
// look ahead of the coder finds the end of the row.
constexpr size_t kEnds = 4;

}  // namespace

G4Coder::G4Coder(int width)
    : width_(uint32_t(width)),
      coding_(size_t(width) + 64 + kEnds),
      reference_(size_t(width) + 64 + kEnds, uint32_t(width)) {}

void G4Coder::Row(const uint8_t* packed) {
  Changes(packed, coding_.data());
  const uint32_t* cod = coding_.data();
  const uint32_t* ref = reference_.data();
  const uint32_t bits = width_;
  // a0 starts on an imaginary white pixel left of the row: the first
  // changes looked for are those from column 0 on.
  uint32_t a0 = 0;
  size_t i = 0, j = 0;  // the first changes right of a0 in each line
  uint32_t colour = 0;  // of a0
  for (;;) {
    // b1: the first change of the reference line right of a0 to the colour
    // opposite a0's (changes to black have even indexes).
    const size_t k = j + ((j & 1) != colour ? 1 : 0);
    const uint32_t b1 = ref[k], b2 = ref[k + 1], a1 = cod[i];
    if (b2 >= a1) {
      const int32_t d = int32_t(b1) - int32_t(a1);
      if (d < -3 || d > 3) {  // horizontal mode
        const uint32_t a2 = cod[i + 1];
        Put(kHorizontal.bits, kHorizontal.length);
        Span(int(colour), a1 - a0);
        Span(int(colour ^ 1), a2 - a1);
        a0 = a2;
      } else {  // vertical mode
        Put(kVertical[d + 3].bits, kVertical[d + 3].length);
        a0 = a1;
      }
    } else {  // pass mode
      Put(kPass.bits, kPass.length);
      a0 = b2;
    }
    if (a0 >= bits) break;
    while (cod[i] <= a0) ++i;
    while (ref[j] <= a0) ++j;
    colour = uint32_t(i & 1);
  }
  coding_.swap(reference_);
}

std::vector<uint8_t>& G4Coder::Finish() {
  Put(kEndOfLine.bits, kEndOfLine.length);
  Put(kEndOfLine.bits, kEndOfLine.length);
  for (; fill_ > 0; fill_ -= std::min(fill_, 8), acc_ >>= 8) out_.push_back(uint8_t(acc_));
  fill_ = 0;
  return out_;
}

// The columns of the packed row where the colour changes, in order, then the
// width kEnds times (a row has room for a change at every column of its last
// word). 64 pixels a step: a word's bits against the word moved right by one
// (with the last pixel of the word before), each set bit a change.
void G4Coder::Changes(const uint8_t* packed, uint32_t* out) const {
  const size_t bytes = (size_t(width_) + 7) / 8;
  uint32_t n = 0;
  uint64_t before = 0;  // the pixel left of the word
  for (size_t at = 0; at < bytes; at += 8) {
    uint64_t w = 0;
    if (at + 8 <= bytes) {
      memcpy(&w, packed + at, 8);
      w = __builtin_bswap64(w);
    } else {
      for (size_t k = 0; k < 8; ++k) w = w << 8 | (at + k < bytes ? packed[at + k] : 0);
    }
    uint64_t t = w ^ (w >> 1 | before << 63);
    before = w & 1;
    const uint32_t base = uint32_t(at * 8);
    while (t) {
      const int lead = __builtin_clzll(t);
      out[n++] = base + uint32_t(lead);
      t &= ~(uint64_t(1) << (63 - lead));
    }
  }
  // A change at the width (black up to the last pixel) is no change.
  while (n > 0 && out[n - 1] >= width_) --n;
  for (size_t k = 0; k < kEnds; ++k) out[n + k] = width_;
}

void G4Coder::Put(uint32_t bits, uint32_t length) {
  acc_ |= uint64_t(bits) << fill_;
  fill_ += int(length);
  if (fill_ >= 32) {
    const size_t at = out_.size();
    out_.resize(at + 4);
    const uint32_t low = uint32_t(acc_);
    memcpy(out_.data() + at, &low, 4);
    acc_ >>= 32;
    fill_ -= 32;
  }
}

// One run: 2560 make-up codes while 2624 or more remain, a make-up code for
// 64 and more, then the terminating code.
void G4Coder::Span(int colour, uint32_t run) {
  const MHCode* table = kMHCodes[colour];
  while (run >= 2624) {
    Put(table[103].code, table[103].bits);
    run -= 2560;
  }
  if (run >= 64) {
    const MHCode& m = table[63 + (run >> 6)];
    Put(m.code, m.bits);
    run -= m.run;
  }
  Put(table[run].code, table[run].bits);
}
