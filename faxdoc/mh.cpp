#include "mh.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "log.h"

namespace {

// A code row from its bits as transmitted ("00110101" is sent left to right).
constexpr MHCode C(uint16_t run, const char* sent) {
  uint16_t code = 0, bits = 0;
  for (; sent[bits]; ++bits)
    if (sent[bits] == '1') code = uint16_t(code | (1u << bits));
  return MHCode{run, code, bits};
}

}  // namespace

// The extended make-up codes, which both colours share.
#define KOVA_MH_EXTENDED_MAKEUP                                                   \
  C(1792, "00000001000"), C(1856, "00000001100"), C(1920, "00000001101"),         \
  C(1984, "000000010010"), C(2048, "000000010011"), C(2112, "000000010100"),      \
  C(2176, "000000010101"), C(2240, "000000010110"), C(2304, "000000010111"),      \
  C(2368, "000000011100"), C(2432, "000000011101"), C(2496, "000000011110"),      \
  C(2560, "000000011111"),

constexpr MHCode kMHCodes[2][kMHRowsPerColour] = {
    {
        // white terminating codes
        C(0, "00110101"), C(1, "000111"), C(2, "0111"), C(3, "1000"), C(4, "1011"),
        C(5, "1100"), C(6, "1110"), C(7, "1111"), C(8, "10011"), C(9, "10100"),
        C(10, "00111"), C(11, "01000"), C(12, "001000"), C(13, "000011"), C(14, "110100"),
        C(15, "110101"), C(16, "101010"), C(17, "101011"), C(18, "0100111"), C(19, "0001100"),
        C(20, "0001000"), C(21, "0010111"), C(22, "0000011"), C(23, "0000100"),
        C(24, "0101000"), C(25, "0101011"), C(26, "0010011"), C(27, "0100100"),
        C(28, "0011000"), C(29, "00000010"), C(30, "00000011"), C(31, "00011010"),
        C(32, "00011011"), C(33, "00010010"), C(34, "00010011"), C(35, "00010100"),
        C(36, "00010101"), C(37, "00010110"), C(38, "00010111"), C(39, "00101000"),
        C(40, "00101001"), C(41, "00101010"), C(42, "00101011"), C(43, "00101100"),
        C(44, "00101101"), C(45, "00000100"), C(46, "00000101"), C(47, "00001010"),
        C(48, "00001011"), C(49, "01010010"), C(50, "01010011"), C(51, "01010100"),
        C(52, "01010101"), C(53, "00100100"), C(54, "00100101"), C(55, "01011000"),
        C(56, "01011001"), C(57, "01011010"), C(58, "01011011"), C(59, "01001010"),
        C(60, "01001011"), C(61, "00110010"), C(62, "00110011"), C(63, "00110100"),
        // white make-up codes
        C(64, "11011"), C(128, "10010"), C(192, "010111"), C(256, "0110111"),
        C(320, "00110110"), C(384, "00110111"), C(448, "01100100"), C(512, "01100101"),
        C(576, "01101000"), C(640, "01100111"), C(704, "011001100"), C(768, "011001101"),
        C(832, "011010010"), C(896, "011010011"), C(960, "011010100"), C(1024, "011010101"),
        C(1088, "011010110"), C(1152, "011010111"), C(1216, "011011000"),
        C(1280, "011011001"), C(1344, "011011010"), C(1408, "011011011"),
        C(1472, "010011000"), C(1536, "010011001"), C(1600, "010011010"), C(1664, "011000"),
        C(1728, "010011011"),
        KOVA_MH_EXTENDED_MAKEUP
        // end of line
        C(4095, "000000000001"),
    },
    {
        // black terminating codes
        C(0, "0000110111"), C(1, "010"), C(2, "11"), C(3, "10"), C(4, "011"), C(5, "0011"),
        C(6, "0010"), C(7, "00011"), C(8, "000101"), C(9, "000100"), C(10, "0000100"),
        C(11, "0000101"), C(12, "0000111"), C(13, "00000100"), C(14, "00000111"),
        C(15, "000011000"), C(16, "0000010111"), C(17, "0000011000"), C(18, "0000001000"),
        C(19, "00001100111"), C(20, "00001101000"), C(21, "00001101100"),
        C(22, "00000110111"), C(23, "00000101000"), C(24, "00000010111"),
        C(25, "00000011000"), C(26, "000011001010"), C(27, "000011001011"),
        C(28, "000011001100"), C(29, "000011001101"), C(30, "000001101000"),
        C(31, "000001101001"), C(32, "000001101010"), C(33, "000001101011"),
        C(34, "000011010010"), C(35, "000011010011"), C(36, "000011010100"),
        C(37, "000011010101"), C(38, "000011010110"), C(39, "000011010111"),
        C(40, "000001101100"), C(41, "000001101101"), C(42, "000011011010"),
        C(43, "000011011011"), C(44, "000001010100"), C(45, "000001010101"),
        C(46, "000001010110"), C(47, "000001010111"), C(48, "000001100100"),
        C(49, "000001100101"), C(50, "000001010010"), C(51, "000001010011"),
        C(52, "000000100100"), C(53, "000000110111"), C(54, "000000111000"),
        C(55, "000000100111"), C(56, "000000101000"), C(57, "000001011000"),
        C(58, "000001011001"), C(59, "000000101011"), C(60, "000000101100"),
        C(61, "000001011010"), C(62, "000001100110"), C(63, "000001100111"),
        // black make-up codes
        C(64, "0000001111"), C(128, "000011001000"), C(192, "000011001001"),
        C(256, "000001011011"), C(320, "000000110011"), C(384, "000000110100"),
        C(448, "000000110101"), C(512, "0000001101100"), C(576, "0000001101101"),
        C(640, "0000001001010"), C(704, "0000001001011"), C(768, "0000001001100"),
        C(832, "0000001001101"), C(896, "0000001110010"), C(960, "0000001110011"),
        C(1024, "0000001110100"), C(1088, "0000001110101"), C(1152, "0000001110110"),
        C(1216, "0000001110111"), C(1280, "0000001010010"), C(1344, "0000001010011"),
        C(1408, "0000001010100"), C(1472, "0000001010101"), C(1536, "0000001011010"),
        C(1600, "0000001011011"), C(1664, "0000001100100"), C(1728, "0000001100101"),
        KOVA_MH_EXTENDED_MAKEUP
        // end of line: eleven 0 bits
        C(4095, "00000000000"),
    },
};
#undef KOVA_MH_EXTENDED_MAKEUP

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
const uint8_t* DecodePage(Bmp* page, const uint8_t* data, int len, uint16_t* lines, int doubled, bool fresh) {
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
      MHDecodeLine(page, int(count), line, bytes, doubled);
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
  return DecodePage(page, data, len, lines, doubled, false);
}

const uint8_t* MHDecodeFreshPage(Bmp* page, const uint8_t* data, int len, int doubled) {
  return DecodePage(page, data, len, nullptr, doubled, true);
}
