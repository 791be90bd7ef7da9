// G.711 A-law and mu-law coders, the bit-reversed A-law variant, and the six
// lookup tables through which the sound readers and writers apply them.
#pragma once
#include <cstdint>

// A-law code of a 16-bit linear sample (ITU-T G.711; 0 codes as 0xD5).
uint8_t ALawEncode(int16_t sample);
// 16-bit linear value of an A-law code (0xD5 gives 8).
int16_t ALawDecode(uint8_t code);
// mu-law code of a 16-bit linear sample (ITU-T G.711, 0 codes as 0xFF).
// Never gives 0x00 or 0x01: both become 0x02, so the loudest negative
// samples decode to -30076.
uint8_t MuLawEncode(int16_t sample);
// 16-bit linear value of a mu-law code (0xFF gives 0).
int16_t MuLawDecode(uint8_t code);
// The byte with its bit order reversed (bit 0 <-> bit 7 ...).
uint8_t BitReverse8(uint8_t byte);

// The six process-wide tables. Decode tables are indexed by the code byte,
// encode tables by the 16-bit sample taken as unsigned.
struct CodecTables {
  int16_t alawDecode[256];
  int16_t mulawDecode[256];
  int16_t alawRevDecode[256];   // index: an A-law code with its bits reversed
  uint8_t alawEncode[65536];
  uint8_t mulawEncode[65536];
  uint8_t alawRevEncode[65536];
};

// Fills the six tables once per process. Safe when several threads call it
// at once: every caller returns only after the tables are complete.
void InitCodecTables();
// The tables, built first when this process has not done so yet.
const CodecTables& CodecTablesGet();
