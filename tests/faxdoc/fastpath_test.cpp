// The fast ways of the fax page paths beside the plain rule of the same
// result, on the same pages: pages of pure black and white (where the fast
// ways apply) and pages where other pixels turn up anywhere in a row (where
// they must hand over to the general way without a trace).
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "bmp.h"
#include "faxdoc_testutil.h"
#include "mh.h"
#include "pdf.h"
#include "pngfile.h"
#include "sff.h"
#include "tiffpage.h"

using faxtest::Gray;
using faxtest::Page;
using faxtest::Rgb;

namespace {

// Pixels that are not pure black or pure white, or pure ones with another
// alpha: each is a case a fast way for pure pixels could get wrong.
const uint32_t kOdd[] = {Gray(3), Gray(252), Gray(128), Rgb(10, 20, 30), 0x00000000, 0x00FFFFFF, 0xFF000001,
                         0xFFFFFFFE, Gray(200)};

// A text-like page with, when every is not 0, about one odd pixel in every.
void MakePage(Bmp* page, uint32_t seed, int every) {
  faxtest::FillPattern(page, seed);
  if (every == 0) return;
  faxtest::Random rnd{seed ^ 0x5A5A5A5Au};
  for (int y = 0; y < page->height; ++y)
    for (int x = 0; x < page->width; ++x)
      if (rnd.Next() % uint32_t(every) == 0) BmpSetPixel(page, x, y, kOdd[rnd.Next() % std::size(kOdd)]);
}

bool Pure(uint32_t p) { return (p & 0xFFFFFF) == 0 || (p & 0xFFFFFF) == 0xFFFFFF; }

// The coded line of a row by the plain rule: runs found pixel by pixel, each
// coded by MHEncodeRun.
std::vector<uint8_t> PlainMHLine(const uint32_t* row, int width) {
  std::vector<uint8_t> out(kMHLineBufferSize, 0);
  auto black = [&](int x) { return x < width && faxtest::IsBlack(row[x]); };
  bool any = false;
  for (int x = 0; x < std::min(width, kMHLineWidth); ++x) any = any || black(x);
  if (!any) return {};
  int bit = 0, x = 0, colour = 0;
  while (x < kMHLineWidth) {
    int start = x;
    while (x < kMHLineWidth && black(x) == (colour == 1)) ++x;
    bit = MHEncodeRun(out.data(), bit, colour, x - start);
    colour ^= 1;
  }
  out.resize(size_t((bit + 7) / 8));
  return out;
}

// BmpDither's rule, pixel by pixel.
void PlainDither(Bmp* page) {
  for (int y = 0; y < page->height; ++y) {
    uint32_t* row = BmpGetRow(page, y);
    int error = 0;
    for (int x = 0; x < page->width; ++x) {
      uint32_t p = row[x];
      int v = int((77 * ((p >> 16) & 0xFF) + 153 * ((p >> 8) & 0xFF) + 26 * (p & 0xFF)) >> 8) + error;
      row[x] = v >= 128 ? p | 0xFFFFFF : p & 0xFF000000;
      error = v >= 128 ? v - 255 : v;
    }
  }
}

int PlainColorType(const Bmp* page) {
  int result = 0;
  for (int y = 0; y < page->height; ++y)
    for (int x = 0; x < page->width; ++x) {
      uint32_t p = BmpGetPixel(page, x, y), b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
      if (b != g || g != r) return 2;
      if (b > 4 && b < 251) result = 1;
    }
  return result;
}

// The TIFF writer's 1-bit rule: (r + g + b) / 3 plus the carried error.
std::vector<uint8_t> PlainTiffRow(const uint32_t* row, int width) {
  std::vector<uint8_t> line(size_t(width + 7) / 8, 0);
  int e = 0;
  for (int x = 0; x < width; ++x) {
    int v = PixelGray(row[x]) + e;
    if (v < 128) {
      line[size_t(x / 8)] = uint8_t(line[size_t(x / 8)] | (0x80 >> (x % 8)));
      e = v;
    } else {
      e = v - 255;
    }
  }
  return line;
}

}  // namespace

TEST(FastPath, BilevelPackingMatchesThePixelRule) {
  faxtest::Random rnd{7};
  for (int count : {0, 1, 7, 8, 15, 16, 17, 31, 33, 64, 100, 1727, 1728}) {
    for (int odd = -1; odd < count; odd += count > 40 ? 37 : 1) {  // -1: none
      std::vector<uint32_t> row(size_t(count) + 1);
      for (auto& p : row) p = rnd.Next() % 3 ? kBmpWhite : kBmpBlack;
      if (odd >= 0) row[size_t(odd)] = kOdd[rnd.Next() % std::size(kOdd)];
      row[size_t(count)] = Gray(128);  // beyond count: never looked at
      int first = count;
      for (int x = 0; x < count; ++x)
        if (!Pure(row[size_t(x)])) {
          first = x;
          break;
        }
      SCOPED_TRACE("count " + std::to_string(count) + " odd " + std::to_string(odd));
      EXPECT_EQ(BmpFirstNonBilevel(row.data(), count), first);
      for (bool white : {false, true}) {
        std::vector<uint8_t> expect(size_t(count + 7) / 8, 0), got(expect.size() + 1, 0xA5);
        for (int x = 0; x < first; ++x)
          if (faxtest::IsBlack(row[size_t(x)]) != white) expect[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
        EXPECT_EQ(BmpPackBilevel(row.data(), count, got.data(), white), first);
        // The bytes of the pixels before the odd one are written whole.
        for (int i = 0; i < (first + 7) / 8; ++i) EXPECT_EQ(got[size_t(i)], expect[size_t(i)]) << white << " byte " << i;
        EXPECT_EQ(got[expect.size()], 0xA5);  // nothing written beyond
      }
    }
  }
}

TEST(FastPath, RunFillSetsExactlyItsPixels) {
  for (int count = 0; count <= 40; ++count)
    for (int at : {0, 1, 3}) {
      std::vector<uint32_t> row(48, 0x12345678);
      BmpFillPixels(row.data() + at, count, kBmpBlack);
      for (int x = 0; x < int(row.size()); ++x)
        EXPECT_EQ(row[size_t(x)], x >= at && x < at + count ? kBmpBlack : 0x12345678u)
            << "count " << count << " at " << at << " pixel " << x;
    }
}

TEST(FastPath, MHLinesMatchRunByRunCoding) {
  for (int width : {1, 15, 203, 1727, 1728, 1800}) {
    for (int every : {0, 50, 3}) {
      Page page(width, 40);
      MakePage(&page.bmp, uint32_t(width * 31 + every), every);
      for (int y = 0; y < page.bmp.height; ++y) {
        const uint32_t* row = BmpGetRow(&page.bmp, y);
        std::vector<uint8_t> expect = PlainMHLine(row, width);
        std::vector<uint8_t> got(kMHLineBufferSize, 0x5A);
        int n = MHEncodeLine(row, width, got.data(), int(got.size()));
        ASSERT_EQ(n, int(expect.size())) << width << "/" << every << " row " << y;
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got.begin())) << width << " row " << y;
        for (size_t i = size_t(n); i < got.size(); ++i) {
          ASSERT_EQ(got[i], 0) << "not cleared at " << i;
        }
        if (n > 2) {
          EXPECT_EQ(MHEncodeLine(row, width, got.data(), n - 1), -1);  // too small a buffer
        }
      }
    }
  }
}

TEST(FastPath, FreshPageDecodingMatchesDecodingIntoAWhitePage) {
  Page source(1728, 300);
  MakePage(&source.bmp, 99, 0);
  int len = 0;
  uint8_t* encoded = SFFEncodePage(&source.bmp, &len);
  ASSERT_NE(encoded, nullptr);
  // Blank runs, an uncodable line and user data, then the page's line
  // records twice over, more lines than some of the pages below hold.
  std::vector<uint8_t> records = {253, 253, 240, 255, 0, 255, 2, 9, 9, 217};
  records.insert(records.end(), encoded + 18, encoded + len);
  records.insert(records.end(), encoded + 18, encoded + len);
  free(encoded);

  for (int doubled : {0, 1}) {
    for (int height : {250, 2292, 700}) {
      SCOPED_TRACE(std::to_string(doubled) + "/" + std::to_string(height));
      Page white(1728, height);
      Bmp fresh{};
      ASSERT_EQ(BmpInitUnfilled(&fresh, 1728, height), 1);
      std::fill_n(fresh.pixels, size_t(1728) * size_t(height), 0x12345678u);  // what an old block might hold
      uint16_t lines = 0;
      const uint8_t* a = MHDecodePage(&white.bmp, records.data(), int(records.size()), &lines, doubled);
      const uint8_t* b = MHDecodeFreshPage(&fresh, records.data(), int(records.size()), doubled);
      EXPECT_EQ(a, b);
      EXPECT_GT(lines, 300);
      EXPECT_EQ(memcmp(white.bmp.pixels, fresh.pixels, size_t(1728) * size_t(height) * 4), 0);
      BmpDestroy(&fresh);
    }
  }
  // SFFParse decodes that way: the page of an SFF document is the source page.
  int docLen = 0;
  uint8_t* doc = SFFCreate(&source.bmp, 1, &docLen);
  Bmp* pages = nullptr;
  ASSERT_EQ(SFFParse(&pages, doc, docLen), 1);
  for (int y = 0; y < 2292; ++y)
    for (int x = 0; x < 1728; ++x)
      ASSERT_EQ(BmpGetPixel(&pages[0], x, y), y < 300 && faxtest::IsBlack(BmpGetPixel(&source.bmp, x, y)) ? kBmpBlack
                                                                                                      : kBmpWhite)
          << x << "," << y;
  BmpDestroy(&pages[0]);
  free(pages);
  free(doc);
}

TEST(FastPath, DitherAndColourTypeMatchThePixelRules) {
  for (int every : {0, 1000, 40, 2}) {
    SCOPED_TRACE(every);
    Page page(203, 60), plain(203, 60);
    MakePage(&page.bmp, uint32_t(every + 5), every);
    memcpy(plain.bmp.pixels, page.bmp.pixels, size_t(203) * 60 * 4);
    EXPECT_EQ(BmpColorType(&page.bmp), PlainColorType(&plain.bmp));
    BmpDither(&page.bmp);
    PlainDither(&plain.bmp);
    EXPECT_EQ(memcmp(page.bmp.pixels, plain.bmp.pixels, size_t(203) * 60 * 4), 0);
  }
  // Gray pages (type 1) that hold pure pixels too.
  Page gray(64, 4);
  BmpSetPixel(&gray.bmp, 63, 3, Gray(3));
  BmpSetPixel(&gray.bmp, 17, 1, Gray(100));
  EXPECT_EQ(BmpColorType(&gray.bmp), 1);
  BmpSetPixel(&gray.bmp, 62, 3, Rgb(1, 1, 2));
  EXPECT_EQ(BmpColorType(&gray.bmp), 2);
}

TEST(FastPath, PdfSamplesMatchTheGeneralPacking) {
  for (int width : {1727, 1728, 9}) {
    for (int every : {0, 5000}) {
      SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(every));
      Page page(width, 50);
      MakePage(&page.bmp, uint32_t(width + every), every);
      // Keep the page bilevel by type: only extreme grays among the odd pixels.
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < width; ++x) {
          uint32_t p = BmpGetPixel(&page.bmp, x, y);
          if (!Pure(p)) BmpSetPixel(&page.bmp, x, y, (x + y) % 2 ? Gray(3) : Gray(252));
        }
      int type = -1;
      void* data = nullptr;
      int len = PDFCompressImage(&data, &page.bmp, &type);
      ASSERT_GT(len, 0);
      EXPECT_EQ(type, 0);
      size_t rowBytes = size_t(width + 7) / 8;
      std::vector<uint8_t> samples(rowBytes * 50 + 1);
      uLongf n = uLongf(samples.size());
      ASSERT_EQ(uncompress(samples.data(), &n, static_cast<Bytef*>(data), uLong(len)), Z_OK);
      free(data);
      ASSERT_EQ(n, rowBytes * 50);
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < width; ++x) {
          bool white = ((BmpGetPixel(&page.bmp, x, y) >> 8) & 0xFF) >= 128;
          ASSERT_EQ((samples[size_t(y) * rowBytes + size_t(x / 8)] >> (7 - x % 8)) & 1, white ? 1 : 0) << x << "," << y;
        }
      for (int y = 0; y < 50 && width % 8; ++y)
        EXPECT_EQ(samples[size_t(y) * rowBytes + rowBytes - 1] & (0xFF >> (width % 8)), 0);
    }
  }
}

TEST(FastPath, TiffBilevelRowsMatchTheDiffusion) {
  std::string dir = faxtest::ScratchDir();
  for (int every : {0, 300, 7}) {
    SCOPED_TRACE(every);
    Page page(203, 80);
    MakePage(&page.bmp, uint32_t(every + 11), every);
    std::string path = dir + "/page" + std::to_string(every) + ".tif";
    ASSERT_EQ(TIFFWrite(path.c_str(), &page.bmp, 1), 1);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
    for (int y = 0; y < 80; ++y) {
      ASSERT_EQ(TIFFReadScanline(tif, line.data(), uint32_t(y), 0), 1);
      std::vector<uint8_t> expect = PlainTiffRow(BmpGetRow(&page.bmp, y), 203);
      ASSERT_TRUE(std::equal(expect.begin(), expect.end(), line.begin())) << "row " << y;
    }
    TIFFClose(tif);
  }
}

TEST(FastPath, PngShrinkMatchesTheBoxAverage) {
  std::string dir = faxtest::ScratchDir();
  // Factor 8 sums columns in 16 bits, factor 301 in 32 bits.
  struct Case {
    int w, h, maxW, maxH, c;
  };
  for (Case k : {Case{203, 70, 25, 8, 8}, Case{600, 602, 1, 0, 301}}) {
    const int w = k.w, h = k.h, c = k.c;
    SCOPED_TRACE(c);
    Page page(w, h);
    faxtest::Random rnd{uint32_t(c)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) BmpSetPixel(&page.bmp, x, y, rnd.Next() | (rnd.Next() << 24));
    std::string path = dir + "/shrunk" + std::to_string(c) + ".png";
    ASSERT_EQ(PNGWrite(path.c_str(), &page.bmp, k.maxW, k.maxH), 1);
    Bmp* back = nullptr;
    ASSERT_EQ(PNGRead(&back, path.c_str()), 1);
    ASSERT_EQ(back->width, w / c);
    ASSERT_EQ(back->height, h / c);
    for (int r = 0; r < h / c; ++r)
      for (int x = 0; x < w / c; ++x)
        for (int ch = 0; ch < 4; ++ch) {
          uint64_t sum = 0;
          for (int k = 0; k < c; ++k)
            for (int j = 0; j < c; ++j) sum += (BmpGetPixel(&page.bmp, x * c + j, r * c + k) >> (8 * ch)) & 0xFF;
          ASSERT_EQ((BmpGetPixel(back, x, r) >> (8 * ch)) & 0xFF, sum / (uint64_t(c) * c)) << x << "," << r;
        }
    BmpFree(back);
  }
}

namespace {

std::vector<uint8_t> RawStrip(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  std::vector<uint8_t> strip(size_t(TIFFRawStripSize(tif, 0)));
  EXPECT_EQ(TIFFReadRawStrip(tif, 0, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
  TIFFClose(tif);
  return strip;
}

}  // namespace

TEST(FastPath, Group4StripIsTheOneLibtiffCodes) {
  // Our Group 4 coder against libtiff's encoder fed the same rows: text
  // pages, odd pixels, widths with a part byte or a part word, and runs that
  // need the long make-up codes.
  std::string dir = faxtest::ScratchDir();
  for (int width : {1, 63, 64, 203, 1728, 3000}) {
    for (int every : {0, 11}) {
      SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(every));
      Page page(width, 90);
      MakePage(&page.bmp, uint32_t(width * 7 + every), every);
      for (int x = 0; x < width * 9 / 10; ++x) BmpSetPixel(&page.bmp, x, 30, kBmpBlack);
      std::string ours = dir + "/ours.tif", theirs = dir + "/libtiff.tif";
      ASSERT_EQ(TIFFWrite(ours.c_str(), &page.bmp, 1), 1);
      TIFF* tif = TIFFOpen(theirs.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 90u);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
      TIFFSetField(tif, TIFFTAG_GROUP4OPTIONS, 0);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(0xFFFFFFFF));
      TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
      for (int y = 0; y < 90; ++y) {
        std::vector<uint8_t> row = PlainTiffRow(BmpGetRow(&page.bmp, y), width);
        row.push_back(0);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), uint32_t(y), 0), 1);
      }
      TIFFClose(tif);
      std::vector<uint8_t> a = RawStrip(ours), b = RawStrip(theirs);
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(a, b);
    }
  }
}

TEST(FastPath, Group4ReadingMatchesLibtiff) {
  // Pages that libtiff codes, in strips and in either fill order, read by our
  // decoder and by libtiff's: the same pixels. A strip cut short is left to
  // libtiff.
  std::string dir = faxtest::ScratchDir();
  for (int width : {1, 63, 64, 203, 1728, 3000}) {
    for (uint16_t fill : {FILLORDER_LSB2MSB, FILLORDER_MSB2LSB}) {
      SCOPED_TRACE(std::to_string(width) + "/" + std::to_string(fill));
      Page page(width, 90);
      MakePage(&page.bmp, uint32_t(width * 3 + fill), 0);
      for (int x = 0; x < width * 9 / 10; ++x) BmpSetPixel(&page.bmp, x, 30, kBmpBlack);
      for (int y = 40; y < 50; ++y) BmpSetPixel(&page.bmp, width - 1, y, kBmpBlack);
      std::string path = dir + "/g4.tif";
      TIFF* tif = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 90u);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 17u);
      TIFFSetField(tif, TIFFTAG_FILLORDER, fill);
      std::vector<std::vector<uint8_t>> rows;
      for (int y = 0; y < 90; ++y) {
        rows.push_back(PlainTiffRow(BmpGetRow(&page.bmp, y), width));
        rows.back().push_back(0);
        ASSERT_EQ(TIFFWriteScanline(tif, rows.back().data(), uint32_t(y), 0), 1);
      }
      TIFFClose(tif);
      // Each strip through our decoder on its own, which must take it.
      Page direct(width, 90, 0x12345678);
      tif = TIFFOpen(path.c_str(), "r");
      for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        std::vector<uint8_t> strip(size_t(TIFFGetStrileByteCount(tif, s)));
        ASSERT_EQ(TIFFReadRawStrip(tif, s, strip.data(), tmsize_t(strip.size())), tmsize_t(strip.size()));
        if (fill == FILLORDER_MSB2LSB) TIFFReverseBits(strip.data(), tmsize_t(strip.size()));
        int first = int(s) * 17;
        ASSERT_EQ(TIFFDecodeG4Strip(&direct.bmp, first, std::min(17, 90 - first), strip.data(), uint32_t(strip.size()),
                                    kBmpBlack, kBmpWhite),
                  1)
            << "strip " << s;
      }
      TIFFClose(tif);
      Bmp* read = nullptr;
      ASSERT_EQ(TIFFRead(&read, path.c_str()), 1);
      EXPECT_EQ(memcmp(read->pixels, direct.bmp.pixels, size_t(width) * 90 * 4), 0);
      for (int y = 0; y < 90; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(BmpGetPixel(read, x, y), (rows[size_t(y)][size_t(x / 8)] >> (7 - x % 8)) & 1 ? kBmpBlack : kBmpWhite)
              << x << "," << y;
      BmpDestroy(read);
      free(read);
    }
  }
  // The first strip cut short: libtiff reads the page (and reports what it
  // finds); the result is the one libtiff's scanline reading gives.
  Page page(203, 40);
  MakePage(&page.bmp, 5, 0);
  std::string whole = dir + "/whole.tif", cut = dir + "/cut.tif";
  ASSERT_EQ(TIFFWrite(whole.c_str(), &page.bmp, 1), 1);
  std::vector<uint8_t> bytes = faxtest::ReadAll(whole);
  TIFF* tif = TIFFOpen(whole.c_str(), "r");
  uint64_t offset = TIFFGetStrileOffset(tif, 0), size = TIFFGetStrileByteCount(tif, 0);
  TIFFClose(tif);
  for (uint64_t k = offset + size / 2; k < offset + size; ++k) bytes[k] = 0;  // zero bits: no mode code
  faxtest::WriteAll(cut, bytes.data(), bytes.size());
  Bmp* ours = nullptr;
  int n = TIFFRead(&ours, cut.c_str());
  tif = TIFFOpen(cut.c_str(), "r");
  std::vector<uint8_t> line(size_t(TIFFScanlineSize(tif)));
  bool libtiffOk = true;
  for (int y = 0; y < 40 && libtiffOk; ++y) libtiffOk = TIFFReadScanline(tif, line.data(), uint32_t(y), 0) == 1;
  TIFFClose(tif);
  EXPECT_EQ(n, libtiffOk ? 1 : kTiffReadError);
  if (n == 1) {
    BmpDestroy(ours);
    free(ours);
  }
}

namespace {

// A pure black-and-white page as a packed page.
struct Packed {
  BitPage page{};
  explicit Packed(const Bmp& bmp) {
    EXPECT_EQ(BitPageInit(&page, bmp.width, bmp.height), 1);
    for (int y = 0; y < bmp.height; ++y)
      EXPECT_EQ(BmpPackBilevel(BmpGetRow(&bmp, y), bmp.width, BitPageRow(&page, y), false), bmp.width);
  }
  Packed() = default;
  Packed(const Packed&) = delete;
  Packed& operator=(const Packed&) = delete;
  ~Packed() { BitPageDestroy(&page); }
};

// The image streams of a PDF file, in order.
std::vector<std::string> PdfImageStreams(const std::string& path) {
  std::vector<uint8_t> bytes = faxtest::ReadAll(path);
  std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> streams;
  for (size_t at = text.find("/Subtype /Image"); at != std::string::npos; at = text.find("/Subtype /Image", at + 1)) {
    size_t begin = text.find("stream\r\n", at) + 8, end = text.find("\r\nendstream", begin);
    streams.push_back(text.substr(at, end - at));  // the image's dictionary from its subtype on, and its data
  }
  return streams;
}

}  // namespace

TEST(FastPath, PackedPagesAreWrittenAsTheirPixelsAre) {
  // Every writer, handed the packed form of a black-and-white page, writes
  // the bytes it writes for the page's pixels: widths with a part byte or a
  // part word, wider and narrower than a fax line.
  std::string dir = faxtest::ScratchDir();
  for (int width : {1, 63, 64, 203, 1728, 3000}) {
    SCOPED_TRACE(width);
    Page page(width, 301);
    MakePage(&page.bmp, uint32_t(width), 0);
    for (int x = 0; x < width * 9 / 10; ++x) BmpSetPixel(&page.bmp, x, 30, kBmpBlack);
    for (int y = 0; y < 301; ++y) BmpSetPixel(&page.bmp, width - 1, y, kBmpBlack);  // ink in the last column
    page.bmp.colorType = 0;
    Packed bits(page.bmp);
    page.bmp.text = strdup("Seite 1");
    bits.page.text = strdup("Seite 1");
    const std::string a = dir + "/pixels", b = dir + "/bits";

    TIFFFileWriter* tw = TIFFWriterOpen((a + ".tif").c_str(), 1, 3);
    ASSERT_EQ(TIFFWriterPage(tw, &page.bmp), 1);
    ASSERT_EQ(TIFFWriterClose(tw, true), 1);
    tw = TIFFWriterOpen((b + ".tif").c_str(), 1, 3);
    ASSERT_EQ(TIFFWriterPageBits(tw, &bits.page), 1);
    ASSERT_EQ(TIFFWriterClose(tw, true), 1);
    EXPECT_TRUE(faxtest::ReadAll(a + ".tif") == faxtest::ReadAll(b + ".tif"));

    SFFFileWriter* sw = SFFWriterOpen((a + ".sff").c_str(), 1);
    ASSERT_EQ(SFFWriterPage(sw, &page.bmp), 1);
    ASSERT_EQ(SFFWriterClose(sw, true), 1);
    sw = SFFWriterOpen((b + ".sff").c_str(), 1);
    ASSERT_EQ(SFFWriterPageBits(sw, &bits.page), 1);
    ASSERT_EQ(SFFWriterClose(sw, true), 1);
    EXPECT_TRUE(faxtest::ReadAll(a + ".sff") == faxtest::ReadAll(b + ".sff"));

    // The pages in one file (its date is written once); the packed page
    // twice, so that the writer's compressor is used again.
    PDFFileWriter* pw = PDFWriterOpen((a + ".pdf").c_str(), 3);
    ASSERT_EQ(PDFWriterPage(pw, &page.bmp), 1);
    ASSERT_EQ(PDFWriterPageBits(pw, &bits.page), 1);
    ASSERT_EQ(PDFWriterPageBits(pw, &bits.page), 1);
    ASSERT_EQ(PDFWriterClose(pw, true), 1);
    std::vector<std::string> images = PdfImageStreams(a + ".pdf");
    ASSERT_EQ(images.size(), 3u);
    EXPECT_TRUE(images[0] == images[1]);
    EXPECT_TRUE(images[0] == images[2]);

    // Previews shrunk by several factors (the widest by more than 257), and
    // not at all.
    for (int factor : {1, 2, 8, 100, 300}) {
      SCOPED_TRACE(factor);
      ASSERT_EQ(PNGWrite((a + ".png").c_str(), &page.bmp, width / factor, 0), 1);
      ASSERT_EQ(PNGWriteBits((b + ".png").c_str(), &bits.page, width / factor, 0), 1);
      EXPECT_TRUE(faxtest::ReadAll(a + ".png") == faxtest::ReadAll(b + ".png"));
    }
  }
}

TEST(FastPath, FaxSizedBlackAndWhitePagesAreReadPacked) {
  // A 1728 x 2338 page of one bit per pixel is read packed, in whatever
  // layout: the same pixels as the page bitmap reading gives. Other sizes, a
  // normal-resolution page and a grey one go into a page bitmap as before.
  std::string dir = faxtest::ScratchDir();
  Page page(1728, 2338);
  MakePage(&page.bmp, 99, 0);
  for (int y = 0; y < 2338; ++y) BmpSetPixel(&page.bmp, 1727, y, kBmpBlack);
  struct Case {
    const char* name;
    uint16_t compression, photometric, fill;
    uint32_t width, height, rowsPerStrip;
    float yResolution;
    int bitsPerSample;
    bool packed;
  } cases[] = {
      {"g4", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_LSB2MSB, 1728, 2338, 2338, 200, 1, true},
      {"g4strips", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1728, 2338, 100, 200, 1, true},
      {"g3", COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1728, 2338, 50, 196, 1, true},
      {"plain", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB, 1728, 2338, 64, 200, 1, true},
      {"packbits", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1728, 2338, 2338, 200, 1, true},
      {"short", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1728, 2200, 2200, 200, 1, false},
      {"narrow", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1700, 2338, 2338, 200, 1, false},
      {"normal", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, FILLORDER_MSB2LSB, 1728, 2338, 2338, 98, 1, false},
      {"grey", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, FILLORDER_MSB2LSB, 1728, 2338, 64, 200, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name + ".tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_FILLORDER, c.fill);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, c.yResolution);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "Fax von 0301234");
    std::vector<uint8_t> line(c.bitsPerSample == 8 ? c.width : (c.width + 7) / 8);
    for (uint32_t y = 0; y < c.height; ++y) {
      const uint32_t* row = BmpGetRow(&page.bmp, int(y));
      std::fill(line.begin(), line.end(), uint8_t(0));
      for (uint32_t x = 0; x < c.width; ++x) {
        const bool black = faxtest::IsBlack(row[x]);
        if (c.bitsPerSample == 8)
          line[x] = black ? 0 : 255;
        else if (black == (c.photometric == PHOTOMETRIC_MINISWHITE))
          line[x / 8] = uint8_t(line[x / 8] | (0x80 >> (x % 8)));
      }
      ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
    }
    TIFFClose(tif);

    TIFFPageReader* reader = TIFFReaderOpen(path.c_str());
    ASSERT_NE(reader, nullptr);
    Bmp read{};
    Packed bits;
    ASSERT_EQ(TIFFReaderNextFax(reader, &read, &bits.page, 9000000, 1728, 2338), 1);
    Bmp none{};
    EXPECT_EQ(TIFFReaderNextFax(reader, &none, &bits.page, 9000000, 1728, 2338), 0);  // one page only
    TIFFReaderClose(reader);
    reader = TIFFReaderOpen(path.c_str());
    Bmp plain{};
    ASSERT_EQ(TIFFReaderNext(reader, &plain, 9000000), 1);
    TIFFReaderClose(reader);
    EXPECT_EQ(bits.page.bits != nullptr, c.packed);
    EXPECT_EQ(read.pixels != nullptr, !c.packed);
    if (c.packed) {
      ASSERT_EQ(plain.width, 1728);
      ASSERT_EQ(plain.height, 2338);
      Packed expected(plain);
      EXPECT_EQ(memcmp(bits.page.bits, expected.page.bits, size_t(1728 / 8) * 2338), 0);
      ASSERT_NE(bits.page.text, nullptr);
      EXPECT_STREQ(bits.page.text, "Fax von 0301234");
    } else {
      ASSERT_EQ(read.width, plain.width);
      ASSERT_EQ(read.height, plain.height);
      EXPECT_EQ(memcmp(read.pixels, plain.pixels, size_t(read.width) * size_t(read.height) * 4), 0);
    }
    BmpDestroy(&read);
    BmpDestroy(&plain);
  }
}
