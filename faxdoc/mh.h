// Modified Huffman (one-dimensional T.4) line coding of fax pages.
//
// Bits are taken and written least significant bit first within each byte.
// Colour 0 is white, 1 black; a page pixel is black when its colour bits (the
// low 24 bits) are all 0.
#pragma once
#include <cstdint>

#include "bmp.h"
#include "mhcodes.h"

constexpr int kMHLineWidth = 1728;
constexpr int kMHLineBufferSize = 1728;  // enough for any coded 1728-pixel line

// Bit index of a byte string, bit 0 of the first byte first.
int GetBit(const uint8_t* data, int index);
// Run length of the code of exactly bits bits with these code bits in that
// colour, or -1.
int MHLookup(int code, int colour, int bits);
// Kept for callers of the library: the decode lookup is a constant built
// with the program, so there is nothing to make ready and this does nothing.
void MHBuildDecodeTable();

// Appends the codes of one run at bit position bitPos, ORing the bits into
// buffer (which must be zeroed); returns the new bit position.
int MHEncodeRun(uint8_t* buffer, int bitPos, int colour, int run);
// Clears out and encodes one 1728-pixel line from a row of width pixels
// (pixels at or beyond width are white); returns the bytes written, 0 for a
// white line, -1 when outSize is too small for the code.
int MHEncodeLine(const uint32_t* pixels, int width, uint8_t* out, int outSize);
// The same from a packed row of a BitPage (most significant bit leftmost, 1
// black).
int MHEncodeBits(const uint8_t* row, int width, uint8_t* out, int outSize);

// Reads the codes of one run of that colour (0 white, 1 black) from bit
// position *pos on (bits taken first bit lowest): make-up codes, then the
// terminating code; *pos moves behind them. The run length, or -1 for a code
// that is not a run (end of line, no code) or data that end inside it.
int MHReadRun(const uint8_t* data, uint32_t bytes, uint32_t* pos, int colour);

// Decodes one coded line into page row line (rows 2 x line and 2 x line + 1
// with doubled set); pixels beyond the page are not drawn. An unknown code is
// logged and ends the line. Returns 1, or 0 when such a code ended it (the
// line's rest is lost).
int MHDecodeLine(Bmp* page, int line, const uint8_t* data, int bytes, int doubled);
// Walks the line records of one page, decoding coded lines into page (nothing
// is drawn for a NULL page), and returns where it stopped: at a page header
// (254), or behind a record that the data do not hold whole. *lines receives
// the lines counted (low 16 bits) when not NULL.
const uint8_t* MHDecodePage(Bmp* page, const uint8_t* data, int len, uint16_t* lines, int doubled);
// MHDecodePage into a page whose pixels are not set yet (BmpInitUnfilled):
// each row is made white just before its line is drawn and the rows no line
// reaches are made white at the end, so the page is written in one pass
// while its rows are in the cache. The same pixels as MHDecodePage into a
// white page. *damaged (when given) receives the lines that an unknown code
// cut short.
const uint8_t* MHDecodeFreshPage(Bmp* page, const uint8_t* data, int len, int doubled, int* damaged = nullptr);
