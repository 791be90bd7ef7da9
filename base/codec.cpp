/*
 * Builds the six G.711 lookup tables once per process from the scalar coders: 256-entry decode
 * tables and 65536-entry encode tables, with the reversed A-law tables made by bit-reversing the
 * code byte. call_once guards the filling, so CodecTablesGet can be called from any thread and
 * returns only complete tables.
 */
#include "codec.h"

#include <mutex>

namespace {

CodecTables tables;
std::once_flag tablesOnce;

void FillTables() {
  for (int c = 0; c < 256; ++c) {
    tables.alawDecode[c] = ALawDecode(uint8_t(c));
    tables.mulawDecode[c] = MuLawDecode(uint8_t(c));
    tables.alawRevDecode[BitReverse8(uint8_t(c))] = ALawDecode(uint8_t(c));
  }
  for (int i = 0; i < 65536; ++i) {
    // Indexes 0x8000..0xFFFF stand for the negative samples, so 0xFFFF is -1.
    int16_t s = int16_t(i < 0x8000 ? i : i - 65536);
    uint8_t a = ALawEncode(s);
    tables.alawEncode[i] = a;
    tables.mulawEncode[i] = MuLawEncode(s);
    tables.alawRevEncode[i] = BitReverse8(a);
  }
}

}  // namespace

uint8_t ALawEncode(int16_t sample) {
  int v = sample >> 3;            // the 13 most significant bits
  int sign = 0x80;
  if (v < 0) {
    sign = 0;
    // This maps -1 to 0, so both signs share the range 0..4095.
    v = -v - 1;                   // one's complement: 0..4095
  }
  int seg = 0;
  // The highest set bit among 11..5 gives segment bit - 4 (1..7), and no set bit gives 0. Example:
  // v 100 has bit 6 as its highest, so the segment is 2 and the mantissa is the low four bits of
  // 100 >> 2 = 25, which is 9.
  for (int bit = 11; bit >= 5; --bit) {
    if (v & (1 << bit)) {
      seg = bit - 4;
      break;
    }
  }
  int mant = (seg <= 1 ? v >> 1 : v >> seg) & 0x0F;
  return uint8_t((sign | seg << 4 | mant) ^ 0x55);
}

int16_t ALawDecode(uint8_t code) {
  int c = code ^ 0x55;
  int m = c & 0x0F;
  int e = (c >> 4) & 0x07;
  int mag;
  if (e == 0)
    mag = m * 16 + 8;
  else
    mag = (m * 16 + 0x108) << (e - 1);
  return int16_t((c & 0x80) ? mag : -mag);
}

uint8_t MuLawEncode(int16_t sample) {
  int v = sample >> 2;            // the 14 most significant bits
  int sign = v >= 0 ? 0x80 : 0;
  int mag = v >= 0 ? v : -v;
  int code;
  if (mag > 8158) {
    // (sign | 0x7F) ^ 0x7F is just the sign: 0x80 for positive and 0x00 for negative.
    code = (sign | 0x7F) ^ 0x7F;  // top code of its sign
  } else {
    int biased = mag + 33;
    int seg = 0;
    for (int bit = 12; bit >= 6; --bit) {
      if (biased & (1 << bit)) {
        seg = bit - 5;
        break;
      }
    }
    int mant = (biased >> (seg + 1)) & 0x0F;
    code = (sign | seg << 4 | mant) ^ 0x7F;
  }
  // This system never writes the two loudest negative codes.
  if (code < 0x02) code = 0x02;
  return uint8_t(code);
}

int16_t MuLawDecode(uint8_t code) {
  int c = code ^ 0x7F;
  int m = c & 0x0F;
  int e = (c >> 4) & 0x07;
  int t = (m * 8 + 132) << e;
  return int16_t((c & 0x80) ? t - 132 : 132 - t);
}

uint8_t BitReverse8(uint8_t byte) {
  unsigned b = byte;
  b = (b & 0xF0) >> 4 | (b & 0x0F) << 4;
  b = (b & 0xCC) >> 2 | (b & 0x33) << 2;
  b = (b & 0xAA) >> 1 | (b & 0x55) << 1;
  return uint8_t(b);
}

void InitCodecTables() { std::call_once(tablesOnce, FillTables); }

const CodecTables& CodecTablesGet() {
  InitCodecTables();
  return tables;
}
