// The page-by-page TIFF reader over the pixel layouts libtiff reads: a page
// read shrunk (above the page budget) has the ink of the same page read
// whole, whatever its layout; pages stored on their side come out turned
// upright; a page whose data break off part-way is named and refused; a
// document whose pages hold too many pixels is refused before a page is
// drawn.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"
#include "layout_docs.h"
#include "faxpage.h"
#include "tiffpage.h"

using namespace faxtest;
using namespace layouts;

namespace {

// The first page of the file read with the budget given.
int ReadFirst(const std::string& path, int64_t maxPixels, Bmp* page) {
  TIFFPageReader* reader = TIFFReaderOpen(path.c_str());
  if (!reader) return -1000;
  TIFFReaderPageCount(reader, kFaxMaxPages);
  const int r = TIFFReaderNext(reader, page, maxPixels);
  TIFFReaderClose(reader);
  return r;
}

int Channel(uint32_t p, int c) { return int((p >> (8 * c)) & 0xFF); }

class LayoutTest : public ConverterTest {};

}  // namespace

// Each layout holds the same drawing; read whole, and read shrunk by 2 (the
// budget a quarter of the page), each shrunk pixel is the average of its
// 2 x 2 block of the whole page, colour by colour: no layout loses ink (or
// colour) above the budget.
TEST_F(LayoutTest, EveryLayoutGivesTheSameInkShrunkAsWhole) {
  const Layout layouts[] = {
      {"palette 8", PHOTOMETRIC_PALETTE, 8, 1},
      {"palette 4", PHOTOMETRIC_PALETTE, 4, 1},
      {"grey 1", PHOTOMETRIC_MINISBLACK, 1, 1},
      {"grey 2", PHOTOMETRIC_MINISBLACK, 2, 1},
      {"grey 4", PHOTOMETRIC_MINISWHITE, 4, 1},
      {"grey 8", PHOTOMETRIC_MINISBLACK, 8, 1},
      {"grey 16", PHOTOMETRIC_MINISBLACK, 16, 1},
      {"grey 8 with alpha", PHOTOMETRIC_MINISBLACK, 8, 2, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA},
      {"rgb 8", PHOTOMETRIC_RGB, 8, 3},
      {"rgb 16", PHOTOMETRIC_RGB, 16, 3},
      {"rgba 8", PHOTOMETRIC_RGB, 8, 4, PLANARCONFIG_CONTIG, EXTRASAMPLE_ASSOCALPHA},
      {"rgba 16", PHOTOMETRIC_RGB, 16, 4, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA},
      {"cmyk 8", PHOTOMETRIC_SEPARATED, 8, 4},
      {"planar rgb 8", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE},
      {"planar rgba 8", PHOTOMETRIC_RGB, 8, 4, PLANARCONFIG_SEPARATE, EXTRASAMPLE_UNASSALPHA},
      {"planar grey 16", PHOTOMETRIC_MINISBLACK, 16, 1, PLANARCONFIG_SEPARATE},
      {"jpeg ycbcr", PHOTOMETRIC_YCBCR, 8, 3, PLANARCONFIG_CONTIG, 0, COMPRESSION_JPEG},
      {"tiled palette 8", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, 0, COMPRESSION_LZW, true},
      {"tiled planar rgb 8", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE, 0, COMPRESSION_ADOBE_DEFLATE, true},
      {"bottom-up palette 8", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, 0, COMPRESSION_LZW, false,
       ORIENTATION_BOTLEFT},
      {"right-to-left rgb 8", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_CONTIG, 0, COMPRESSION_LZW, false,
       ORIENTATION_TOPRIGHT},
  };
  constexpr uint32_t kW = 480, kH = 320;
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string path = dir_ + "/layout.tif";
    ASSERT_TRUE(WriteLayout(path, l, kW, kH));
    Bmp whole{}, shrunk{};
    ASSERT_EQ(ReadFirst(path, int64_t(kW) * kH, &whole), 1);
    ASSERT_EQ(ReadFirst(path, int64_t(kW) * kH / 4, &shrunk), 1);
    ASSERT_EQ(shrunk.width, int(kW / 2));
    ASSERT_EQ(shrunk.height, int(kH / 2));
    // The colour type of the page read whole (grey when averaged from
    // black and white).
    EXPECT_EQ(shrunk.colorType, std::max(whole.colorType, 1));
    int worst = 0, inked = 0;
    for (int y = 0; y < shrunk.height; ++y)
      for (int x = 0; x < shrunk.width; ++x) {
        const uint32_t got = BmpGetPixel(&shrunk, x, y);
        for (int c = 0; c < 3; ++c) {
          int sum = 0;
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) sum += Channel(BmpGetPixel(&whole, 2 * x + dx, 2 * y + dy), c);
          worst = std::max(worst, std::abs(Channel(got, c) - sum / 4));
        }
        inked += PixelGray(got) < 200;
      }
    EXPECT_LE(worst, 2);
    EXPECT_GT(inked, shrunk.width * shrunk.height / 5);  // the drawing is there at all
    BmpDestroy(&whole);
    BmpDestroy(&shrunk);
  }
}

// TIFF orientations 5 to 8 store a page on its side: row 0 of the file is
// the left (5, 8) or right (6, 7) edge of the page, column 0 its top (5, 6)
// or bottom (7, 8). Whole or shrunk, the page comes out upright and as wide
// as the file is high. The file holds a black block at its first row and
// column and a grey bar along its first row.
TEST_F(LayoutTest, PagesStoredOnTheirSideComeOutUpright) {
  constexpr uint32_t kW = 200, kH = 120;  // as stored
  struct Case {
    uint16_t orientation;
    bool sideways;
    bool blockRight, blockBottom;  // where the file's corner (0, 0) shows
  } cases[] = {{1, false, false, false}, {2, false, true, false}, {3, false, true, true},
               {4, false, false, true},  {5, true, false, false}, {6, true, true, false},
               {7, true, true, true},    {8, true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string path = dir_ + "/side.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    std::vector<uint8_t> row(kW);
    for (uint32_t y = 0; y < kH; ++y) {
      for (uint32_t x = 0; x < kW; ++x) row[x] = (x < 20 && y < 20) ? 0 : y < 10 ? 128 : 255;
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    TIFFClose(tif);
    for (int k : {1, 2}) {
      SCOPED_TRACE(k);
      Bmp page{};
      ASSERT_EQ(ReadFirst(path, int64_t(kW) * kH / (k * k), &page), 1);
      const int w = int((c.sideways ? kH : kW) / k), h = int((c.sideways ? kW : kH) / k);
      ASSERT_EQ(page.width, w);
      ASSERT_EQ(page.height, h);
      const int x = c.blockRight ? w - 1 : 0, y = c.blockBottom ? h - 1 : 0;
      EXPECT_EQ(BmpGetPixel(&page, x, y) & 0xFFFFFF, 0u);
      // The grey bar runs along the page's side where the file's row 0 lies:
      // its left or right edge for a page on its side, else its top or
      // bottom edge; in the middle of that edge.
      const int bx = c.sideways ? (c.blockRight ? w - 1 : 0) : w / 2;
      const int by = c.sideways ? h / 2 : (c.blockBottom ? h - 1 : 0);
      EXPECT_EQ(BmpGetPixel(&page, bx, by) & 0xFF, 128u);
      EXPECT_EQ(BmpGetPixel(&page, w / 2, h / 2) & 0xFFFFFF, 0xFFFFFFu);
      BmpDestroy(&page);
    }
  }
}

// A TIFF whose pages hold more pixels than a document may have decoded (a
// few kilobytes of Group 4 claiming 32768 x 32768 pixels a page) is refused
// before a page is drawn, with the page where the bound is passed and why.
TEST_F(LayoutTest, ADocumentOfTooManyPixelsIsRefusedBeforeAPageIsDrawn) {
  const std::string path = dir_ + "/vast.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  constexpr uint32_t kSide = 32768;
  const int pages = int(kFaxMaxDocumentPixels / (int64_t(kSide) * kSide)) + 4;
  std::vector<uint8_t> line(kSide / 8, 0);
  for (int i = 0; i < pages; ++i) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kSide);
    if (i == 0) {
      for (uint32_t y = 0; y < kSide; ++y) ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
      ASSERT_TRUE(TIFFWriteDirectory(tif));
      continue;
    }
    // The later pages share the first one's coded strip.
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, line.data(), 1), 1);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
  const std::string said = "page " + std::to_string(kFaxMaxDocumentPixels / (int64_t(kSide) * kSide) + 1) +
                           ": the pages up to it hold";

  TIFFPageReader* reader = TIFFReaderOpen(path.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(TIFFReaderPageCount(reader, kFaxMaxPages), pages);
  Bmp page{};
  EXPECT_EQ(TIFFReaderNext(reader, &page, kFaxMaxPagePixels), kTiffTooMuchWork);
  EXPECT_EQ(page.pixels, nullptr);
  TIFFReaderClose(reader);
  EXPECT_NE(LogText().find(said), std::string::npos) << LogText();
  EXPECT_NE(LogText().find("a document may have; the document is not read"), std::string::npos);
}
