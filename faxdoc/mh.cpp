#include "mh.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "log.h"

namespace {

constexpr int kEndOfLine = 4095;
constexpr int kWindowBits = 13;  // the longest code
constexpr uint32_t kWindowMask = (1u << kWindowBits) - 1;

// Decode lookup: for each colour and each 13 bits that follow in the data
// (first bit in bit 0), the code they begin with, as length << 12 | run;
// 0 when no code is a prefix of them. The codes of one colour are prefix-free,
// so this gives the same match as collecting bit by bit and looking up the
// bits collected so far after each one. Built by the compiler: nothing to set
// up at run time and nothing for threads to race on.
constexpr std::array<uint16_t, 2 << kWindowBits> BuildWindowTable() {
  std::array<uint16_t, 2 << kWindowBits> table{};
  for (int colour = 0; colour < 2; ++colour)
    for (const MHCode& c : kMHCodes[colour])
      for (uint32_t high = 0; high < (1u << (kWindowBits - c.bits)); ++high)
        table[(colour << kWindowBits) | (high << c.bits) | c.code] = uint16_t(c.bits << 12 | c.run);
  return table;
}
constexpr std::array<uint16_t, 2 << kWindowBits> kWindow = BuildWindowTable();

// Table index of the code row that codes (part of) a run: the make-up row for
// runs of 64 and more (at most the 1792 row), else the terminating row.
constexpr int RunRow(int run) {
  if (run < 64) return run;
  if (run >= 1792) return 91;
  return 63 + run / 64;
}

// Gives emit, in order, the code rows that code one run: make-up rows (for a
// rest of 64 and more, at most the 1792 row each), then the terminating row.
template <class Emit>
constexpr void ForEachRunRow(int colour, int run, Emit emit) {
  for (;;) {
    const MHCode& c = kMHCodes[colour][RunRow(run)];
    emit(c);
    if (c.run < 64) return;
    run -= c.run;
  }
}

bool IsBlack(uint32_t pixel) { return (pixel & 0xFFFFFF) == 0; }

// The whole code of every run a 1728-pixel line can hold, make-up code (for
// runs of 64 and more) and terminating code joined: at most 13 + 12 bits, in
// transmission order from bit 0. Built by the compiler from the code table,
// so that a run costs one lookup and one write of its bits.
struct RunCode {
  uint32_t code;
  uint32_t bits;
};
constexpr int kRunCodes = kMHLineWidth + 1;
constexpr std::array<RunCode, 2 * kRunCodes> BuildRunCodes() {
  std::array<RunCode, 2 * kRunCodes> table{};
  for (int colour = 0; colour < 2; ++colour)
    for (int run = 0; run <= kMHLineWidth; ++run) {
      uint32_t code = 0, bits = 0;
      ForEachRunRow(colour, run, [&](const MHCode& c) {
        code |= uint32_t(c.code) << bits;
        bits += c.bits;
      });
      table[size_t(colour * kRunCodes + run)] = RunCode{code, bits};
    }
  return table;
}
constexpr std::array<RunCode, 2 * kRunCodes> kRunCode = BuildRunCodes();

// A 1728-pixel line as bits, 1 for black: bit x % 64 of word x / 64.
constexpr int kLineWords = kMHLineWidth / 64;
static_assert(kMHLineWidth % 64 == 0);

// The black pixels among the first w (at most 1728) of a row as line bits;
// columns from w on are white. Sixteen pixels a step: each pixel's colour
// bits compared with 0, the lane results narrowed to bytes and gathered into
// one 16-bit mask.
void LineBits(const uint32_t* pixels, int w, uint64_t* words) {
  memset(words, 0, kLineWords * sizeof(uint64_t));
  const __m128i colour = _mm_set1_epi32(0xFFFFFF);
  const __m128i zero = _mm_setzero_si128();
  auto black4 = [&](const uint32_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_cmpeq_epi32(_mm_and_si128(v, colour), zero);
  };
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    __m128i a = _mm_packs_epi32(black4(pixels + x), black4(pixels + x + 4));
    __m128i b = _mm_packs_epi32(black4(pixels + x + 8), black4(pixels + x + 12));
    uint64_t mask = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    words[x >> 6] |= mask << (x & 63);
  }
  for (; x < w; ++x)
    if (IsBlack(pixels[x])) words[x >> 6] |= uint64_t(1) << (x & 63);
}

// The first column from x on whose bit differs from colour (0 white, 1
// black), or 1728 when the line keeps that colour to its end.
int NextChange(const uint64_t* words, int x, int colour) {
  const uint64_t flip = colour ? ~uint64_t(0) : 0;
  int i = x >> 6;
  uint64_t w = (words[i] ^ flip) & (~uint64_t(0) << (x & 63));
  while (w == 0) {
    if (++i == kLineWords) return kMHLineWidth;
    w = words[i] ^ flip;
  }
  return (i << 6) + __builtin_ctzll(w);
}

// The 13 bits from bit position pos on, 0 bits beyond the data.
uint32_t Peek(const uint8_t* data, uint32_t bytes, uint32_t pos) {
  uint32_t i = pos >> 3;
  uint32_t v;
  if (i + 8 <= bytes) {  // one unaligned load away from the end of the line
    uint64_t word;
    memcpy(&word, data + i, 8);
    return uint32_t(word >> (pos & 7)) & kWindowMask;
  }
  if (i + 3 <= bytes) {
    v = data[i] | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16;
  } else {
    v = data[i];
    if (i + 1 < bytes) v |= uint32_t(data[i + 1]) << 8;
  }
  return (v >> (pos & 7)) & kWindowMask;
}

}  // namespace

int GetBit(const uint8_t* data, int index) { return (data[index >> 3] >> (index & 7)) & 1; }

int MHLookup(int code, int colour, int bits) {
  if (code < 0 || code > int(kWindowMask) || bits < 1 || bits > kWindowBits || (colour != 0 && colour != 1) ||
      (code >> bits) != 0)
    return -1;
  uint16_t e = kWindow[(colour << kWindowBits) | code];
  return (e >> 12) == bits ? (e & 0xFFF) : -1;
}

// The decode lookup is built by the compiler; nothing is left to do.
void MHBuildDecodeTable() {}

int MHEncodeRun(uint8_t* buffer, int bitPos, int colour, int run) {
  if (!buffer || bitPos < 0 || run < 0) return bitPos;
  ForEachRunRow(colour ? 1 : 0, run, [&](const MHCode& c) {
    for (int k = 0; k < c.bits; ++k, ++bitPos)
      if ((c.code >> k) & 1) buffer[bitPos >> 3] = uint8_t(buffer[bitPos >> 3] | (1u << (bitPos & 7)));
  });
  return bitPos;
}

namespace {

// The black pixels among the first w (at most 1728) of a packed row (most
// significant bit leftmost, 1 black) as line bits; columns from w on are
// white. Eight bytes a step, the bits of each byte reversed in place.
void PackedLineBits(const uint8_t* row, int w, uint64_t* words) {
  memset(words, 0, kLineWords * sizeof(uint64_t));
  const int bytes = (w + 7) / 8;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t v;
    memcpy(&v, row + i, 8);
    v = (v & 0x0F0F0F0F0F0F0F0FULL) << 4 | (v >> 4 & 0x0F0F0F0F0F0F0F0FULL);
    v = (v & 0x3333333333333333ULL) << 2 | (v >> 2 & 0x3333333333333333ULL);
    v = (v & 0x5555555555555555ULL) << 1 | (v >> 1 & 0x5555555555555555ULL);
    words[i >> 3] = v;
  }
  for (; i < bytes; ++i)
    for (int k = 0; k < 8; ++k)
      if (row[i] & (0x80 >> k)) words[i >> 3] |= uint64_t(1) << ((i & 7) * 8 + k);
  if (w % 64) words[w >> 6] &= (uint64_t(1) << (w & 63)) - 1;
}

// Codes the line bits into out as MHEncodeLine describes.
int EncodeLineBits(const uint64_t* words, uint8_t* out, int outSize) {
  uint64_t any = 0;
  for (int i = 0; i < kLineWords; ++i) any |= words[i];
  if (any == 0) {  // a white line is not coded
    memset(out, 0, size_t(outSize));
    return 0;
  }
  // The longest code of a 1728-pixel line (alternating pixels) takes 972
  // bytes; the whole codes are gathered 32 bits at a time into a line buffer
  // of the documented size and then copied out.
  uint8_t code[kMHLineBufferSize + 8];
  uint8_t* at = code;
  uint64_t acc = 0;
  int fill = 0;
  int x = 0, colour = 0;
  while (x < kMHLineWidth) {
    int next = NextChange(words, x, colour);
    const RunCode& c = kRunCode[size_t(colour * kRunCodes + next - x)];
    acc |= uint64_t(c.code) << fill;
    fill += int(c.bits);
    if (fill >= 32) {
      uint32_t low = uint32_t(acc);
      memcpy(at, &low, 4);
      at += 4;
      acc >>= 32;
      fill -= 32;
    }
    x = next;
    colour ^= 1;
  }
  for (; fill > 0; fill -= 8, acc >>= 8) *at++ = uint8_t(acc);
  const int bytes = int(at - code);
  if (bytes > outSize) {
    memset(out, 0, size_t(outSize));
    return -1;
  }
  memcpy(out, code, size_t(bytes));
  memset(out + bytes, 0, size_t(outSize - bytes));
  return bytes;
}

}  // namespace

int MHEncodeLine(const uint32_t* pixels, int width, uint8_t* out, int outSize) {
  if (!out || outSize <= 0) return -1;
  const int w = pixels ? std::clamp(width, 0, kMHLineWidth) : 0;
  uint64_t words[kLineWords];
  LineBits(pixels, w, words);
  return EncodeLineBits(words, out, outSize);
}

int MHEncodeBits(const uint8_t* row, int width, uint8_t* out, int outSize) {
  if (!out || outSize <= 0) return -1;
  const int w = row ? std::clamp(width, 0, kMHLineWidth) : 0;
  uint64_t words[kLineWords];
  PackedLineBits(row, w, words);
  return EncodeLineBits(words, out, outSize);
}

int MHReadRun(const uint8_t* data, uint32_t bytes, uint32_t* pos, int colour) {
  if (!data || !pos || (colour != 0 && colour != 1)) return -1;
  const uint64_t total = uint64_t(bytes) * 8;
  int run = 0;
  for (;;) {
    if (*pos >= total) return -1;
    uint16_t e = kWindow[(colour << kWindowBits) | Peek(data, bytes, *pos)];
    uint32_t bits = e >> 12;
    int length = e & 0xFFF;
    if (bits == 0 || bits > total - *pos || length == kEndOfLine) return -1;
    *pos += bits;
    run += length;
    if (length < 64) return run;
  }
}

int MHDecodeLine(Bmp* page, int line, const uint8_t* data, int bytes, int doubled) {
  if (!data || bytes <= 0) return 1;
  uint32_t* rows[2] = {nullptr, nullptr};
  if (page) {
    if (doubled) {
      if (line <= (INT32_MAX - 1) / 2) {
        rows[0] = BmpGetRow(page, 2 * line);
        rows[1] = BmpGetRow(page, 2 * line + 1);
      }
    } else {
      rows[0] = BmpGetRow(page, line);
    }
  }
  const int64_t width = page ? page->width : 0;
  const uint32_t total = uint32_t(bytes) * 8;
  uint32_t pos = 0;
  int colour = 0;
  int64_t x = 0;
  while (pos < total) {
    uint32_t window = Peek(data, uint32_t(bytes), pos);
    uint16_t e = kWindow[(colour << kWindowBits) | window];
    uint32_t bits = e >> 12;
    if (bits == 0) {
      if (total - pos >= kWindowBits) {
        char text[kWindowBits + 1];
        for (int k = 0; k < kWindowBits; ++k) text[k] = ((window >> k) & 1) ? '1' : '0';
        text[kWindowBits] = 0;
        Log("%s, pixel=%d, unknown code, break", text, colour);
        return 0;
      }
      break;
    }
    if (bits > total - pos) break;  // the data end inside the code
    pos += bits;
    int run = e & 0xFFF;
    if (run == kEndOfLine) break;
    if (colour == 1 && x < width) {
      int64_t stop = std::min<int64_t>(x + run, width);
      for (uint32_t* row : rows)
        if (row) std::fill(row + x, row + stop, kBmpBlack);
    }
    x += run;
    if (run < 64) colour ^= 1;
  }
  return 1;
}

namespace {

// The page walker behind MHDecodePage and MHDecodeFreshPage; with fresh set,
// every page row is made white just before the first line drawn into it or
// below it, and the rows left at the end are made white last.
const uint8_t* DecodePage(Bmp* page, const uint8_t* data, int len, uint16_t* lines, int doubled, bool fresh,
                          int* damaged) {
  if (damaged) *damaged = 0;
  int filled = 0;  // page rows made white so far, from the top
  auto whiten = [&](int64_t upTo) {
    if (!fresh || !page) return;
    upTo = std::min<int64_t>(upTo, page->height);
    for (; filled < upTo; ++filled) {
      BmpPrefetchRow(page, filled + 1, true);
      memset(BmpGetRow(page, filled), 0xFF, size_t(page->width) * 4);
    }
  };
  if (!data || len <= 0) {
    if (lines) *lines = 0;
    whiten(INT64_MAX);
    return data;
  }
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  int64_t count = 0;
  auto decode = [&](const uint8_t* line, int bytes) {
    if (page && count <= INT32_MAX / 2) {
      whiten(doubled ? 2 * count + 2 : count + 1);
      if (!MHDecodeLine(page, int(count), line, bytes, doubled) && damaged) ++*damaged;
    }
  };
  while (p < end) {
    uint8_t lead = *p;
    if (lead >= 1 && lead <= 216) {
      if (end - (p + 1) < lead) {
        ++p;
        break;
      }
      decode(p + 1, lead);
      ++count;
      p += 1 + lead;
    } else if (lead == 0) {
      if (end - p < 3) {
        p = end;
        break;
      }
      int n = p[1] | p[2] << 8;
      p += 3;
      if (end - p < n) break;
      decode(p, n);
      ++count;
      p += n;
    } else if (lead <= 253) {
      count += lead - 216;
      ++p;
    } else if (lead == 254) {
      break;
    } else {
      if (end - p < 2) {
        p = end;
        break;
      }
      int n = p[1];
      if (n == 0) {
        ++count;
      } else if (end - (p + 2) < n) {
        p = end;
        break;
      }
      p += 2 + n;
    }
  }
  if (lines) *lines = uint16_t(count);
  whiten(INT64_MAX);
  return p;
}

}  // namespace

const uint8_t* MHDecodePage(Bmp* page, const uint8_t* data, int len, uint16_t* lines, int doubled) {
  return DecodePage(page, data, len, lines, doubled, false, nullptr);
}

const uint8_t* MHDecodeFreshPage(Bmp* page, const uint8_t* data, int len, int doubled, int* damaged) {
  return DecodePage(page, data, len, nullptr, doubled, true, damaged);
}
