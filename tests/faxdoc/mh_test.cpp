/*
 * Tests the Modified Huffman line coder in mh.h against libtiff's CCITT RLE codec in both
 * directions, then its code table and its edge cases. Rows of pixels are built from run lengths or
 * taken from a patterned page. They are coded with MHEncodeLine, or bit by bit with MHEncodeRun,
 * and decoded with MHDecodeLine into rows of a Bmp page. Each TIFF file used for comparison is
 * written with the tags from SetRleTags, and OpenQuiet keeps libtiff's errors off the output.
 */
#include "mh.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"

namespace {

using Row = std::vector<uint32_t>;

// Builds a row of `width` pixels from alternating run lengths, white first, so a leading 0 makes
// the row start black. Runs past the width are cut off, and pixels after the last run stay white.
// For example, {0, 10, 1718} makes pixels 0 to 9 black and the rest white.
Row RowOfRuns(std::initializer_list<int> runs, int width = kMHLineWidth) {
  Row row(size_t(width), kBmpWhite);
  int x = 0, colour = 0;
  for (int run : runs) {
    for (int k = x; k < x + run && k < width; ++k) row[size_t(k)] = colour ? kBmpBlack : kBmpWhite;
    x += run;
    colour ^= 1;
  }
  return row;
}

// Rows with every run length of both colours, alternating pixels and
// text-like patterns.
std::vector<Row> OracleRows() {
  std::vector<Row> rows;
  // The first run r is white and the rest black, for r from 0 (all black) to the full width (all
  // white), so each run length from 0 to the width occurs in both colours.
  for (int r = 0; r <= kMHLineWidth; ++r) rows.push_back(RowOfRuns({r, kMHLineWidth - r}));
  // Rows that start black: a white run of 0, then r black pixels, with r rising in steps of 7.
  for (int r = 1; r <= kMHLineWidth; r += 7) rows.push_back(RowOfRuns({0, r, kMHLineWidth - r}));
  Row alternating(kMHLineWidth);
  for (int x = 0; x < kMHLineWidth; ++x) alternating[size_t(x)] = x % 2 ? kBmpBlack : kBmpWhite;
  rows.push_back(alternating);
  Bmp page;
  BmpInit(&page, kMHLineWidth, 400, kBmpWhite);
  faxtest::FillPattern(&page, 42);
  // Copies each of the 400 rows of a page patterned with a fixed seed, so every run repeats the
  // same data.
  for (int y = 0; y < page.height; ++y) rows.emplace_back(BmpGetRow(&page, y), BmpGetRow(&page, y) + kMHLineWidth);
  BmpDestroy(&page);
  return rows;
}

// One coded line as the MH stream needs it: a white line is a white run.
std::vector<uint8_t> Encode(const Row& row) {
  std::vector<uint8_t> out(kMHLineBufferSize);
  int n = MHEncodeLine(row.data(), int(row.size()), out.data(), int(out.size()));
  EXPECT_GE(n, 0);
  // MHEncodeLine gives 0 bytes for an all-white row, but each line in the strip still needs a
  // code, so a single white run of the full width is written from bit 0 and rounded up to whole
  // bytes.
  if (n == 0) n = (MHEncodeRun(out.data(), 0, 0, kMHLineWidth) + 7) / 8;
  out.resize(size_t(n));
  return out;
}

TIFF* OpenQuiet(const std::string& path, const char* mode) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // Returning 1 marks each error as handled, so libtiff's default handler does not print it; the
  // tests check return values, not messages.
  TIFFOpenOptionsSetErrorHandlerExtR(opts, [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

void SetRleTags(TIFF* tif, int height, int rowsPerStrip) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kMHLineWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  // Coded bits are stored least significant first in each byte, the order GetBit reads and
  // MHEncodeRun writes; with white-is-zero, a set bit in a decoded row is black.
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
}

// Codes are kept with the first bit sent in bit 0: 172 is 10101100, the reverse of 00110101.
TEST(MH, CodeTableLooksUpEveryCode) {
  EXPECT_EQ(kMHCodes[0][0].code, 172);  // white run 0, sent 00110101
  EXPECT_EQ(kMHCodes[0][0].bits, 8);
  for (int colour = 0; colour < 2; ++colour) {
    for (int i = 0; i < kMHRowsPerColour; ++i) {
      const MHCode& c = kMHCodes[colour][i];
      // Entries 0 to 63 are the terminating runs 0 to 63, and 64 to 90 the make-up runs 64 to 1728
      // (entry 90 gives 27 x 64). Entries 91 to 103 are the longer make-up runs 1792 to 2560, and
      // entry 104 is the end-of-line entry, kept as run 4095.
      int expectRun = i < 64 ? i : i < 91 ? (i - 63) * 64 : i < 104 ? 1792 + (i - 91) * 64 : 4095;
      EXPECT_EQ(c.run, expectRun) << colour << "/" << i;
      EXPECT_EQ(MHLookup(c.code, colour, c.bits), c.run) << colour << "/" << i;
      // A code's first bits are no code of their own (the codes are prefix-free).
      for (int bits = 2; bits < c.bits; ++bits) {
        // The low `bits` bits of a code are the first bits sent, so the mask keeps a prefix of
        // that length.
        EXPECT_EQ(MHLookup(c.code & ((1 << bits) - 1), colour, bits), -1) << colour << "/" << i << "/" << bits;
      }
    }
  }
  EXPECT_EQ(kMHCodes[1][104].code, 0);   // black end of line: eleven 0 bits
  EXPECT_EQ(kMHCodes[1][104].bits, 11);
  EXPECT_EQ(kMHCodes[0][104].code, 1 << 11);
  // Twelve 0 bits, 13 zero bits with a bit set above them, and a colour other than 0 or 1 all find
  // no code.
  EXPECT_EQ(MHLookup(0, 0, 12), -1);
  EXPECT_EQ(MHLookup(8192, 0, 13), -1);
  EXPECT_EQ(MHLookup(172, 2, 8), -1);
  uint8_t bytes[] = {0x01, 0x80};
  // Bit i is bit i % 8 of byte i / 8: bit 0 is the 0x01 of byte 0, and bit 15 the 0x80 of byte 1.
  EXPECT_EQ(GetBit(bytes, 0), 1);
  EXPECT_EQ(GetBit(bytes, 1), 0);
  EXPECT_EQ(GetBit(bytes, 15), 1);
}

TEST(MH, OurLinesDecodeWithLibtiff) {
  std::vector<Row> rows = OracleRows();
  std::vector<uint8_t> strip;
  // Each coded line is whole bytes, so joining the lines keeps every line starting on a byte
  // boundary, as MH rows in TIFF are; all rows go into one strip.
  for (const Row& r : rows) {
    std::vector<uint8_t> line = Encode(r);
    strip.insert(strip.end(), line.begin(), line.end());
  }
  std::string path = faxtest::ScratchDir() + "/ours.tif";
  TIFF* tif = OpenQuiet(path, "w");
  ASSERT_NE(tif, nullptr);
  SetRleTags(tif, int(rows.size()), int(rows.size()));
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
  TIFFClose(tif);

  tif = OpenQuiet(path, "r");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> line(kMHLineWidth / 8);
  for (size_t y = 0; y < rows.size(); ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, line.data(), uint32_t(y), 0), 1) << y;
    for (int x = 0; x < kMHLineWidth; ++x) {
      // libtiff hands back decoded scanlines most significant bit first, whatever the fill order,
      // with 1 meaning black.
      bool black = (line[size_t(x) / 8] >> (7 - x % 8)) & 1;
      ASSERT_EQ(black, faxtest::IsBlack(rows[y][size_t(x)])) << "row " << y << " x " << x;
    }
  }
  TIFFClose(tif);
}

TEST(MH, LibtiffLinesDecodeWithOurs) {
  std::vector<Row> rows = OracleRows();
  std::string path = faxtest::ScratchDir() + "/libtiff.tif";
  TIFF* tif = OpenQuiet(path, "w");
  ASSERT_NE(tif, nullptr);
  SetRleTags(tif, int(rows.size()), 1);  // one line per strip: each coded line on its own
  std::vector<uint8_t> line(kMHLineWidth / 8);
  for (size_t y = 0; y < rows.size(); ++y) {
    std::fill(line.begin(), line.end(), 0);
    for (int x = 0; x < kMHLineWidth; ++x)
      if (faxtest::IsBlack(rows[y][size_t(x)])) line[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
    ASSERT_EQ(TIFFWriteScanline(tif, line.data(), uint32_t(y), 0), 1);
  }
  TIFFClose(tif);

  tif = OpenQuiet(path, "r");
  ASSERT_NE(tif, nullptr);
  Bmp page;
  BmpInit(&page, kMHLineWidth, int(rows.size()), kBmpWhite);
  // One coded line fits easily; the alternating row, the longest here, codes to 972 bytes.
  std::vector<uint8_t> raw(4096);
  for (size_t y = 0; y < rows.size(); ++y) {
    tmsize_t n = TIFFReadRawStrip(tif, uint32_t(y), raw.data(), tmsize_t(raw.size()));
    ASSERT_GT(n, 0);
    // With a last argument of 0, the line goes into row y alone; with 1 it fills two rows, as the
    // next test shows.
    EXPECT_EQ(MHDecodeLine(&page, int(y), raw.data(), int(n), 0), 1);
    const uint32_t* got = BmpGetRow(&page, int(y));
    for (int x = 0; x < kMHLineWidth; ++x)
      ASSERT_EQ(faxtest::IsBlack(got[x]), faxtest::IsBlack(rows[y][size_t(x)])) << "row " << y << " x " << x;
  }
  TIFFClose(tif);
  BmpDestroy(&page);
}

TEST(MH, EncodeLineEdgeCases) {
  uint8_t out[kMHLineBufferSize];
  struct Case {
    const char* what;
    Row row;
    int bytes;          // -1: not checked
    int firstByte;      // -1: not checked
  } cases[] = {
      {"white", Row(kMHLineWidth, kBmpWhite), 0, -1},
      {"near black is white", Row(kMHLineWidth, 0xFF010000u), 0, -1},
      {"black only beyond 1728", [] { Row r(2000, kBmpWhite); r[1800] = kBmpBlack; return r; }(), 0, -1},
      {"black from x = 0", RowOfRuns({0, 10, 1718}), -1, 172},
      {"black with any alpha", Row(kMHLineWidth, 0x00000000u), -1, 172},
      {"alternating", [] { Row r(kMHLineWidth); for (int x = 0; x < kMHLineWidth; ++x) r[size_t(x)] = x % 2 ? kBmpBlack : kBmpWhite; return r; }(), 972, -1},
  };
  // The alternating row is 864 white and 864 black runs of one pixel, 6 + 3 bits a pair, so 7776
  // bits or 972 bytes. Both rows whose first byte is 172 open with the white run of 0 that comes
  // before black.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filling with 0xEE first lets the check below catch any byte the encoder leaves uncleared.
    memset(out, 0xEE, sizeof out);
    int n = MHEncodeLine(c.row.data(), int(c.row.size()), out, sizeof out);
    if (c.bytes >= 0) {
      EXPECT_EQ(n, c.bytes);
    }
    if (c.firstByte >= 0) {
      EXPECT_EQ(out[0], c.firstByte);
    }
    // n is -1 on error, so in that case the check starts at byte 0.
    for (int i = std::max(n, 0); i < kMHLineBufferSize; ++i) ASSERT_EQ(out[i], 0) << i;  // cleared
  }
  // A short row is white beyond its width: 100 black pixels, then white.
  Row shortRow(100, kBmpBlack);
  // Coded from only 100 pixels, the line still decodes as a full line: pixel 99 black, pixel 100
  // white.
  int n = MHEncodeLine(shortRow.data(), 100, out, sizeof out);
  Bmp page;
  BmpInit(&page, kMHLineWidth, 1, kBmpWhite);
  MHDecodeLine(&page, 0, out, n, 0);
  EXPECT_EQ(BmpGetPixel(&page, 99, 0), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 100, 0), kBmpWhite);
  BmpDestroy(&page);
  // Too small an output buffer is an error, not an overrun.
  EXPECT_EQ(MHEncodeLine(cases[5].row.data(), kMHLineWidth, out, 100), -1);
}

TEST(MH, DecodeLineStopsAtTheEndOfTheCode) {
  // White 10, black 5 (0011), then the rest of the data.
  auto coded = [](std::initializer_list<std::pair<int, int>> runs) {
    std::vector<uint8_t> buf(64, 0);
    int pos = 0;
    // MHEncodeRun returns the bit position after the run it writes, so runs chain on from bit 0.
    for (auto [colour, run] : runs) pos = MHEncodeRun(buf.data(), pos, colour, run);
    buf.resize(size_t(pos + 7) / 8);
    return std::make_pair(buf, pos);
  };
  Bmp page;
  BmpInit(&page, kMHLineWidth, 4, kBmpWhite);

  // An end-of-line code ends the line: the black run behind it is not drawn.
  {
    std::vector<uint8_t> buf(8, 0);
    int pos = MHEncodeRun(buf.data(), 0, 0, 10);
    pos = MHEncodeRun(buf.data(), pos, 1, 5);
    // The buffer is zeroed, so skipping eleven positions leaves eleven 0 bits; the closing 1 then
    // goes at bit pos % 8 of its byte, least significant first.
    for (int k = 0; k < 11; ++k) ++pos;  // white end of line: eleven 0 bits and a 1
    buf[size_t(pos) / 8] |= uint8_t(1 << (pos % 8));
    ++pos;
    pos = MHEncodeRun(buf.data(), pos, 0, 3);
    pos = MHEncodeRun(buf.data(), pos, 1, 7);
    // If the runs after the end of line were drawn, pixels from 10 + 5 + 3 = 18 on would turn
    // black.
    MHDecodeLine(&page, 0, buf.data(), (pos + 7) / 8, 0);
    EXPECT_EQ(BmpGetPixel(&page, 10, 0), kBmpBlack);
    EXPECT_EQ(BmpGetPixel(&page, 14, 0), kBmpBlack);
    EXPECT_EQ(BmpGetPixel(&page, 15, 0), kBmpWhite);
    EXPECT_EQ(BmpGetPixel(&page, 18, 0), kBmpWhite);
  }
  // Make-up codes keep the colour; runs beyond the page are not drawn; a
  // doubled line fills two rows.
  {
    // White 1700 needs a make-up code for 1664 and a terminating code for 36; black 100 would end
    // at 1800, past the last pixel, 1727.
    auto [buf, bits] = coded({{0, 1700}, {1, 100}});
    MHDecodeLine(&page, 1, buf.data(), int(buf.size()), 1);
    for (int y : {2, 3}) {
      EXPECT_EQ(BmpGetPixel(&page, 1699, y), kBmpWhite);
      EXPECT_EQ(BmpGetPixel(&page, 1700, y), kBmpBlack);
      EXPECT_EQ(BmpGetPixel(&page, 1727, y), kBmpBlack);
    }
    EXPECT_EQ(BmpGetPixel(&page, 1700, 1), kBmpWhite);
  }
  BmpDestroy(&page);
}

TEST(MH, UnknownCodeIsLoggedNotPrinted) {
  // 13 white bits without a code after a black run of 3: the run stays, the
  // rest of the line is white, and the diagnostic goes to the log.
  std::vector<uint8_t> buf(8, 0);
  int pos = MHEncodeRun(buf.data(), 0, 0, 2);
  pos = MHEncodeRun(buf.data(), pos, 1, 3);
  // White 2 (4 bits) and black 3 (2 bits) end at bit 6; 16 more bits make 22, rounded up to 3
  // bytes, so 18 zero bits follow the black run.
  pos += 16;  // zero bits: no white code begins with twelve 0 bits and a 0
  int bytes = (pos + 7) / 8;
  Bmp page;
  BmpInit(&page, kMHLineWidth, 1, kBmpWhite);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Nothing goes to stdout; the diagnostic goes to stderr only.
  MHDecodeLine(&page, 0, buf.data(), bytes, 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("0000000000000, pixel=0, unknown code, break"), std::string::npos) << err;
  EXPECT_EQ(BmpGetPixel(&page, 2, 0), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 4, 0), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 5, 0), kBmpWhite);

  // Fewer than 13 bits left: the data end quietly.
  testing::internal::CaptureStderr();
  uint8_t tail[] = {0x00};
  // A lone zero byte holds 8 bits, fewer than 13, so no message is written.
  MHDecodeLine(&page, 0, tail, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  BmpDestroy(&page);
}

}  // namespace
