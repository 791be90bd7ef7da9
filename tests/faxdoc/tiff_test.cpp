/*
 * Tests the TIFF page reader and writer: bilevel pages written as Group 4, gray or colour pages
 * whose sample layout follows colorType, files from Ghostscript, tiffcp and libtiff directly, page
 * ranges, parsing from memory, result codes and use from several threads. Pages come back through
 * Doc, which frees the page array a read fills. Ghostscript and WriteRawTiff make input files in a
 * scratch folder, while tiffinfo and tiffcp check and convert what the writer produced. Logged
 * errors are captured from stderr and matched against the expected text.
 */
#include "tiffpage.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "faxdoc_testutil.h"
#include "logged.h"

using faxtest::Gray;
using faxtest::Rgb;

namespace {

struct Doc {
  Bmp* pages = nullptr;
  int count = 0;
  // Frees count pages of the array when the test ends, also after a failed ASSERT.
  ~Doc() { BmpFreePages(pages, count); }
};

// Three PostScript pages, each with a filled box at its own place.
const char* kThreePages =
    "%!PS\n100 600 100 100 rectfill showpage\n200 400 100 100 rectfill showpage\n"
    "300 200 100 100 rectfill showpage\n";

// Writes ps to in.ps in dir, runs Ghostscript with the named device and returns the output path;
// the default options give a 1728 by 2292 fax page at 204 by 196 dpi, and a failed run is recorded
// without stopping the caller.
std::string Ghostscript(const std::string& dir, const char* device, const char* ps, const std::string& name,
                        const char* extra = "-r204x196 -g1728x2292") {
  faxtest::WriteAll(dir + "/in.ps", ps, strlen(ps));
  std::string out = dir + "/" + name;
  int status = -1;
  faxtest::Run(std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=") + device + " " + extra +
                   " -sOutputFile='" + out + "' '" + dir + "/in.ps' 2>&1",
               &status);
  EXPECT_EQ(status, 0) << device;
  return out;
}

// A small TIFF written by libtiff directly, for layouts no tool here makes.
void WriteRawTiff(const std::string& path, int width, int height, int photometric, int bits, int samples,
                  bool palette = false) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // The ASSERT returns from this void function on failure, leaving no file for the caller to read.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  std::vector<uint16_t> r(256), g(256), b(256);
  // The palette maps index i to red i * 257 and blue (255 - i) * 257 in 16-bit entries, so index
  // 0x30 reads as red 0x30, blue 0xCF.
  if (palette) {
    for (int i = 0; i < 256; ++i) {
      r[size_t(i)] = uint16_t(i * 257);
      g[size_t(i)] = 0;
      b[size_t(i)] = uint16_t((255 - i) * 257);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  // Every scanline is filled with byte 0x30; the extra byte covers a width whose bits do not fill
  // the last byte.
  std::vector<uint8_t> line(size_t(width) * size_t(samples) * size_t(bits) / 8 + 1, 0x30);
  for (int y = 0; y < height; ++y) TIFFWriteScanline(t, line.data(), uint32_t(y), 0);
  TIFFWriteDirectory(t);
  TIFFClose(t);
}

// Counts the pixels of row y whose blackness equals black: black ones when black is true, the
// others when false.
int Count(const Bmp& page, int y, bool black) {
  int n = 0;
  for (int x = 0; x < page.width; ++x) n += faxtest::IsBlack(BmpGetPixel(&page, x, y)) == black;
  return n;
}

// A patterned bilevel page with text must come out as a Group 4 fax TIFF with the fields tiffinfo
// lists, and read back pixel for pixel with its text.
TEST(TIFFWrite, BilevelPageIsAGroup4FaxPage) {
  std::string dir = faxtest::ScratchDir();
  struct Case {
    int width;
    const char* resolution;
  } cases[] = {{1728, "Resolution: 200, 200 pixels/inch"}, {216, "Resolution: 25, 25 pixels/inch"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    Bmp page;
    BmpInit(&page, c.width, 2338, kBmpWhite);
    faxtest::FillPattern(&page, 5);
    page.text = strdup("Fax from 0301234");
    std::string path = dir + "/g4_" + std::to_string(c.width) + ".tif";
    ASSERT_EQ(TIFFWrite(path.c_str(), &page, 1), 1);
    std::string info = faxtest::Run("tiffinfo '" + path + "' 2>&1");
    for (const char* want : {"Compression Scheme: CCITT Group 4", "Photometric Interpretation: min-is-white",
                             "FillOrder: lsb-to-msb", "Software: KOVARX 3.0.24-32", "Page Number: 0-1",
                             "Subfile Type: multi-page document", "Group 4 Options: (0 = 0x0)",
                             "ImageDescription: Fax from 0301234", "Orientation: row 0 top, col 0 lhs",
                             "Bits/Sample: 1"})
      EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    // The resolution follows the width: 1728 pixels give 200 pixels per inch, and 216 give 216 *
    // 200 / 1728 = 25.
    EXPECT_NE(info.find(c.resolution), std::string::npos) << info;
    // No warning from tiffinfo; matching without the first letter catches either case.
    EXPECT_EQ(info.find("arning"), std::string::npos) << info;

    // libtiff's own copier decodes every row of it.
    int status = -1;
    // tiffcp decoding the whole page to uncompressed shows that libtiff itself can read the Group
    // 4 data.
    faxtest::Run("tiffcp -c none '" + path + "' '" + dir + "/plain.tif' 2>&1", &status);
    EXPECT_EQ(status, 0);
    Doc back;
    back.count = TIFFRead(&back.pages, path.c_str());
    ASSERT_EQ(back.count, 1);
    EXPECT_EQ(back.pages[0].colorType, 0);
    // The ImageDescription read back fills the page's text.
    ASSERT_NE(back.pages[0].text, nullptr);
    EXPECT_STREQ(back.pages[0].text, "Fax from 0301234");
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x)
        ASSERT_EQ(BmpGetPixel(&back.pages[0], x, y), BmpGetPixel(&page, x, y)) << x << "," << y;
    BmpDestroy(&page);
  }
}

// Each colorType picks the writer's sample layout, checked by one tiffinfo line, and decides what
// TIFFRead returns at the last pixel.
TEST(TIFFWrite, SampleDepthFollowsTheColourType) {
  std::string dir = faxtest::ScratchDir();
  struct Case {
    int colorType;
    uint32_t pixel, readBack;
    int readType;
    const char* info;
  } cases[] = {
      {1, Rgb(255, 0, 0), Gray(25), 1, "Compression Scheme: AdobeDeflate"},  // red is dark
      {1, Rgb(0, 0, 255), Gray(76), 1, "Photometric Interpretation: min-is-black"},
      {1, Gray(77), Gray(77), 1, "Bits/Sample: 8"},
      {2, Rgb(1, 2, 3), Rgb(1, 2, 3), 2, "Photometric Interpretation: RGB color"},
      {3, 0x80102030u, 0x80102030u, 2, "Samples/Pixel: 4"},
      {7, Gray(100), kBmpWhite, 0, "Compression Scheme: CCITT Group 4"},  // unknown: bilevel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colorType);
    Bmp page;
    BmpInit(&page, 30, 20, c.pixel);
    // colorType 1 writes 8-bit min-is-black gray with Deflate, 2 writes RGB, 3 four samples, and
    // the unknown 7 falls back to bilevel Group 4.
    page.colorType = c.colorType;
    std::string path = dir + "/depth.tif";
    ASSERT_EQ(TIFFWrite(path.c_str(), &page, 1), 1);
    EXPECT_NE(faxtest::Run("tiffinfo '" + path + "' 2>&1").find(c.info), std::string::npos);
    Doc back;
    back.count = TIFFRead(&back.pages, path.c_str());
    ASSERT_EQ(back.count, 1);
    // Pages written with four samples read back as colorType 2, and the bilevel page as 0.
    EXPECT_EQ(back.pages[0].colorType, c.readType);
    // Colour pages written as gray come back as gray: pure red as Gray(25), pure blue as Gray(76);
    // the uniform Gray(100) page written bilevel reads white at its corner.
    EXPECT_EQ(BmpGetPixel(&back.pages[0], 29, 19), c.readBack);
    BmpDestroy(&page);
  }
}

// A mid-gray page with the default colorType is written bilevel; half-black rows show the gray is
// diffused into a pattern rather than turned white.
TEST(TIFFWrite, GrayBilevelPageIsDiffusedNotWhite) {
  std::string dir = faxtest::ScratchDir() + "/gray.tif";
  Bmp page;
  BmpInit(&page, 1728, 4, Gray(128));
  ASSERT_EQ(TIFFWrite(dir.c_str(), &page, 1), 1);
  Doc back;
  back.count = TIFFRead(&back.pages, dir.c_str());
  ASSERT_EQ(back.count, 1);
  for (int y = 0; y < 4; ++y) {
    // 861 of 1728 pixels in each row are black, starting white at x = 0 and black at x = 1.
    EXPECT_EQ(Count(back.pages[0], y, true), 861) << y;
    EXPECT_FALSE(faxtest::IsBlack(BmpGetPixel(&back.pages[0], 0, y)));
    EXPECT_TRUE(faxtest::IsBlack(BmpGetPixel(&back.pages[0], 1, y)));
  }
  BmpDestroy(&page);
}

// The page holds noisy gray bands, so the compressed size depends on the quality.
TEST(TIFFWrite, QualityIsClampedToThreeToNine) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 400, 300, kBmpWhite);
  faxtest::Random rnd{9};
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) BmpSetPixel(&page, x, y, Gray(int(rnd.Next() % 8) * 30 + (x / 40) * 3));
  page.colorType = 1;
  auto size = [&](int quality) {
    std::string path = dir + "/q" + std::to_string(quality) + ".tif";
    EXPECT_EQ(TIFFWriteQuality(path.c_str(), &page, 1, quality), 1);
    return faxtest::ReadAll(path).size();
  };
  // Quality 1 gives the same size as 3, and 12 the same as 9, so values outside 3 to 9 are
  // clamped.
  EXPECT_EQ(size(1), size(3));
  EXPECT_EQ(size(12), size(9));
  EXPECT_NE(size(3), size(9));  // the quality reaches the codec
  BmpDestroy(&page);
}

// Covers writing zero pages, appending to an existing file, and write failures with their logged
// message.
TEST(TIFFWrite, CountZeroAppendAndFailures) {
  std::string dir = faxtest::ScratchDir();
  Bmp pages[2];
  BmpInit(&pages[0], 100, 50, kBmpBlack);
  BmpInit(&pages[1], 100, 50, kBmpWhite);
  std::string empty = dir + "/empty.tif";
  // A count of 0 succeeds and leaves a file with no pages.
  EXPECT_EQ(TIFFWrite(empty.c_str(), pages, 0), 1);
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(TIFFPageCount(empty.c_str()), 0);

  std::string path = dir + "/append.tif";
  ASSERT_EQ(TIFFWrite(path.c_str(), pages, 1), 1);
  ASSERT_EQ(TIFFAppend(path.c_str(), pages, 2), 1);
  ASSERT_EQ(TIFFAppendQuality(path.c_str(), pages + 1, 1, 5), 1);
  // One written page, two appended and one appended with quality 5 give four pages.
  EXPECT_EQ(TIFFPageCount(path.c_str()), 4);
  std::string info = faxtest::Run("tiffinfo '" + path + "' 2>&1");
  // tiffinfo numbers directories from 0, so directory 3 is the fourth page.
  EXPECT_NE(info.find("=== TIFF directory 3 ==="), std::string::npos) << info;

  testing::internal::CaptureStderr();
  std::string missing = dir + "/no/such/out.tif";
  EXPECT_EQ(TIFFWrite(missing.c_str(), pages, 1), 0);
  // A folder that does not exist fails with a logged open error naming the path.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(testkit::AsLoggedStart("file write error: can't open <" + missing + ">")),
            std::string::npos);
  EXPECT_EQ(TIFFWrite("/dev/full", pages, 2), 0);  // a full disk is a failure
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  // A null path returns 0.
  EXPECT_EQ(TIFFWrite(nullptr, pages, 1), 0);
  BmpDestroy(&pages[0]);
  BmpDestroy(&pages[1]);
}

// Ghostscript writes three pages, each with its box at its own place, so pageOf can tell which
// source page a read page is.
TEST(TIFFRead, PageRanges) {
  std::string dir = faxtest::ScratchDir();
  std::string path = Ghostscript(dir, "tiffg4", kThreePages, "three.tif");
  EXPECT_EQ(TIFFPageCount(path.c_str()), 3);
  // Page k (from 1) has its box at x = 100 k points: 100 k * 204 / 72 pixels.
  auto pageOf = [](const Bmp& p) {
    // Page k's box spans 100 k to 100 k + 100 points across and is centred 850 - 200 k points up;
    // for k = 1 the probe is x = 150 * 204 / 72 = 425 and y = 2291 - 650 * 196 / 72 = 522.
    for (int k = 1; k <= 3; ++k)
      if (faxtest::IsBlack(BmpGetPixel(&p, (100 * k + 50) * 204 / 72, p.height - 1 - (850 - 200 * k) * 196 / 72)))
        return k;
    return 0;
  };
  struct Case {
    int start, count;
    std::vector<int> pages;
  } cases[] = {
      {2, 1, {2}},       {5, 0, {}},          {0, 0, {1, 2, 3}},     {-7, 2, {1, 2}},
      {3, 99, {3}},      {0x10000000, 1, {1}}, {0xFFFFFFF, 1, {}},   {2, -1, {2, 3}},
  };
  // Start counts pages from 1 and a start below 1 reads from the first page; a count of 0 or below
  // reads to the last page, a count past the end stops there, and a start past the end reads
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "/" << c.count);
    Doc d;
    d.count = TIFFReadEx(&d.pages, path.c_str(), c.start, c.count);
    ASSERT_EQ(d.count, int(c.pages.size()));
    // A read of no pages leaves the array pointer null.
    if (d.count == 0) {
      EXPECT_EQ(d.pages, nullptr);
    }
    for (int i = 0; i < d.count; ++i) {
      EXPECT_EQ(d.pages[i].width, 1728);
      EXPECT_EQ(d.pages[i].height, 2292);
      EXPECT_EQ(pageOf(d.pages[i]), c.pages[size_t(i)]) << i;
    }
  }
}

// Files Ghostscript writes in RGB, gray and two-dimensional Group 3, plus tiffcp copies in JPEG
// and LZW, must read with the right page count and colorType.
TEST(TIFFRead, FilesFromOtherTools) {
  std::string dir = faxtest::ScratchDir();
  const char* ps = "%!PS\n1 0 0 setrgbcolor 100 600 100 100 rectfill 0.5 setgray 300 600 100 100 rectfill showpage\n";
  std::string rgb = Ghostscript(dir, "tiff24nc", ps, "rgb.tif", "-r50");
  std::string gray = Ghostscript(dir, "tiffgray", ps, "gray.tif", "-r50");
  std::string g3 = Ghostscript(dir, "tiffg32d", kThreePages, "g3.tif", "-r50");
  int status = -1;
  faxtest::Run("tiffcp -c jpeg -r 16 '" + rgb + "' '" + dir + "/jpeg.tif' 2>&1", &status);
  ASSERT_EQ(status, 0);
  // The mixed file holds the single gray page followed by the three Group 3 pages, four in all,
  // with the gray page first.
  faxtest::Run("tiffcp -c lzw '" + gray + "' '" + g3 + "' '" + dir + "/mixed.tif' 2>&1", &status);
  ASSERT_EQ(status, 0);
  // Points (150, 650) is in the red box, (350, 650) in the gray one at 50 dpi.
  auto at = [](const Bmp& p, int px, int py) { return BmpGetPixel(&p, px * 50 / 72, p.height - py * 50 / 72); };
  struct Case {
    std::string path;
    int pages, colorType;
    bool colour;
  } cases[] = {
      {rgb, 1, 2, true}, {dir + "/jpeg.tif", 1, 2, true}, {gray, 1, 1, false}, {g3, 3, 0, false},
      {dir + "/mixed.tif", 4, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Doc d;
    d.count = TIFFRead(&d.pages, c.path.c_str());
    ASSERT_EQ(d.count, c.pages);
    // colorType of the first page: 2 for colour, 1 for gray, 0 for bilevel, whose pixels are not
    // checked further.
    EXPECT_EQ(d.pages[0].colorType, c.colorType);
    if (c.colorType == 0) continue;
    uint32_t red = at(d.pages[0], 150, 650), mid = at(d.pages[0], 350, 650);
    if (c.colour) {
      // Pixels hold red in bits 16 to 23 and blue in the low byte, so the red box reads high there
      // and low below.
      EXPECT_GT((red >> 16) & 0xFF, 200u);  // red lands in the red byte
      EXPECT_LT(red & 0xFF, 60u);
    }
    // The 0.5 gray box reads close to 128 in the low byte with a full alpha byte; the tolerance
    // allows for JPEG loss.
    EXPECT_NEAR(int(mid & 0xFF), 128, 8);
    EXPECT_EQ(mid >> 24, 0xFFu);
  }
}

TEST(TIFFRead, BilevelLayoutsReadAlike) {
  // Strips and tiles, either fill order, either photometric: the same pixels.
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 203, 150, kBmpWhite);  // a width that leaves a part byte
  faxtest::FillPattern(&page, 77);
  std::string g4 = dir + "/g4.tif";
  // The Group 4 file is copied by tiffcp to uncompressed strips with msb2lsb fill order and to LZW
  // in 32 by 32 tiles; all three must read as the same bilevel page.
  ASSERT_EQ(TIFFWrite(g4.c_str(), &page, 1), 1);
  int status = -1;
  faxtest::Run("tiffcp -c none -f msb2lsb '" + g4 + "' '" + dir + "/plain.tif' 2>&1", &status);
  ASSERT_EQ(status, 0);
  faxtest::Run("tiffcp -c lzw -t -w 32 -l 32 '" + g4 + "' '" + dir + "/tiled.tif' 2>&1", &status);
  ASSERT_EQ(status, 0);
  for (const char* name : {"/g4.tif", "/plain.tif", "/tiled.tif"}) {
    SCOPED_TRACE(name);
    Doc d;
    d.count = TIFFRead(&d.pages, (dir + name).c_str());
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.pages[0].colorType, 0);
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x)
        ASSERT_EQ(BmpGetPixel(&d.pages[0], x, y), BmpGetPixel(&page, x, y)) << x << "," << y;
  }
  // Min-is-black: a 1 bit is white. Every byte of the file is 0x30.
  std::string black = dir + "/minisblack.tif";
  WriteRawTiff(black, 16, 2, PHOTOMETRIC_MINISBLACK, 1, 1);
  Doc d;
  d.count = TIFFRead(&d.pages, black.c_str());
  ASSERT_EQ(d.count, 1);
  // Byte 0x30 sets the third and fourth bits from the top, so pixels with x % 8 of 2 or 3 are 1
  // bits and read white, and the rest read black.
  for (int x = 0; x < 16; ++x)
    EXPECT_EQ(BmpGetPixel(&d.pages[0], x, 1), x % 8 == 2 || x % 8 == 3 ? kBmpWhite : kBmpBlack) << x;
  BmpDestroy(&page);
}

// Checks TIFFRead's results: a page count on success, or kTiffUnsupported, kTiffOutOfMemory,
// kTiffCannotOpen or kTiffBadArgument, with logged errors for unsupported data.
TEST(TIFFRead, ResultCodes) {
  std::string dir = faxtest::ScratchDir();
  std::string palette = dir + "/palette.tif";
  WriteRawTiff(palette, 16, 4, PHOTOMETRIC_PALETTE, 8, 1, true);
  std::string mask = dir + "/mask.tif";
  WriteRawTiff(mask, 16, 4, PHOTOMETRIC_MASK, 1, 1);
  std::string wide = dir + "/wide.tif";
  // A single row 40000 pixels wide makes the read fail with kTiffOutOfMemory.
  WriteRawTiff(wide, 40000, 1, PHOTOMETRIC_MINISWHITE, 1, 1);
  std::string notTiff = dir + "/not.tif";
  faxtest::WriteAll(notTiff, "plain text, no TIFF", 19);
  // A good page first, then one that cannot be read as RGBA: nothing is kept.
  std::string goodThenBad = dir + "/goodbad.tif";
  Bmp page;
  BmpInit(&page, 16, 4, kBmpWhite);
  ASSERT_EQ(TIFFWrite(goodThenBad.c_str(), &page, 1), 1);
  {
    // A second page is appended in mask photometric, which cannot be read as RGBA.
    TIFF* t = TIFFOpen(goodThenBad.c_str(), "a");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MASK);
    uint8_t line[2] = {};
    TIFFWriteScanline(t, line, 0, 0);
    TIFFClose(t);
  }
  struct Case {
    std::string path;
    int result;
    const char* log;
  } cases[] = {
      {palette, 1, nullptr},
      {mask, kTiffUnsupported, "TIFF error in "},
      {goodThenBad, kTiffUnsupported, "TIFF error in "},
      {wide, kTiffOutOfMemory, nullptr},
      {notTiff, kTiffCannotOpen, nullptr},
      {dir + "/missing.tif", kTiffCannotOpen, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Doc d;
    testing::internal::CaptureStderr();
    int r = TIFFRead(&d.pages, c.path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Only a positive result is kept as the page count, so Doc frees nothing after a negative
    // code.
    if (r > 0) d.count = r;
    EXPECT_EQ(r, c.result);
    // Any failure leaves the output pointer null, even when an earlier page was read.
    if (r < 0) {
      EXPECT_EQ(d.pages, nullptr);
    }
    if (c.log) {
      EXPECT_NE(err.find(testkit::AsLoggedStart(std::string(c.log) + c.path + ": ")), std::string::npos) << err;
    }
    if (c.path == palette) {
      EXPECT_EQ(d.pages[0].colorType, 1);  // palette pages count as gray
      // Palette index 0x30 maps through the colormap to red 0x30 and blue 0xCF, yet the page is
      // reported as colorType 1.
      EXPECT_EQ(BmpGetPixel(&d.pages[0], 0, 0), Rgb(0x30, 0, 0xCF));
    }
  }
  // A null output pointer or a null path gives kTiffBadArgument.
  EXPECT_EQ(TIFFRead(nullptr, palette.c_str()), kTiffBadArgument);
  Bmp* pages = nullptr;
  EXPECT_EQ(TIFFRead(&pages, nullptr), kTiffBadArgument);
  EXPECT_EQ(TIFFPageCount(notTiff.c_str()), 0);
  EXPECT_EQ(TIFFPageCount(nullptr), 0);
  // SwapRB exchanges the lowest byte and the third, keeping the top and second bytes; PixelGray
  // gives 5 for (3, 4, 8).
  EXPECT_EQ(SwapRB(0x11223344u), 0x11443322u);
  EXPECT_EQ(PixelGray(Rgb(3, 4, 8)), 5);
  BmpDestroy(&page);
}

// A Ghostscript file at 100 dpi is parsed from memory; every page is fitted to 1728 by 2338
// whatever its source size.
TEST(TIFFParse, ReadsFromMemoryAndFitsEveryPage) {
  std::string dir = faxtest::ScratchDir();
  std::string path = Ghostscript(dir, "tiffg4", kThreePages, "three.tif", "-r100");
  std::vector<uint8_t> data = faxtest::ReadAll(path);
  Doc d;
  d.count = TIFFParse(&d.pages, data.data(), int(data.size()));
  ASSERT_EQ(d.count, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.pages[i].width, 1728);
    EXPECT_EQ(d.pages[i].height, 2338);
  }
  Doc range;
  // A range from page 3 asking for 5 pages returns only the one page there is.
  range.count = TIFFParseRange(&range.pages, data.data(), int(data.size()), 3, 5);
  EXPECT_EQ(range.count, 1);

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    const char* log;
  } cases[] = {
      {"junk", std::vector<uint8_t>(100, 'x'), "error: TIFFParse: bad format"},
      {"cut short", std::vector<uint8_t>(data.begin(), data.begin() + 200), "error: TIFFParse: bad"},
      {"empty", {}, "error: TIFFParse: bad format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bmp* pages = nullptr;
    testing::internal::CaptureStderr();
    // Bad data give 0 pages, a logged bad-format error and a null pointer; the file cut to 200
    // bytes logs an error starting the same way.
    EXPECT_EQ(TIFFParse(&pages, c.data.data(), int(c.data.size())), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.log), std::string::npos);
    EXPECT_EQ(pages, nullptr);
  }
}

// The header test and the quiet page count of bytes held in memory, on a
// Ghostscript file and tiffcp's big-endian copy of it.
TEST(TIFFParse, HeaderAndPageCountOfBytesInMemory) {
  // TIFFIsData looks only at the header, and TIFFParsePageCount counts pages without logging
  // anything, in either byte order.
  std::string dir = faxtest::ScratchDir();
  std::string path = Ghostscript(dir, "tiffg4", kThreePages, "three.tif", "-r50");
  int status = 0;
  // tiffcp -B writes a big-endian copy, which starts with 'M'.
  faxtest::Run("tiffcp -B " + path + " " + dir + "/big.tif 2>&1", &status);
  ASSERT_EQ(status, 0);
  std::vector<uint8_t> little = faxtest::ReadAll(path);
  std::vector<uint8_t> big = faxtest::ReadAll(dir + "/big.tif");
  ASSERT_EQ(big[0], 'M');

  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int isTiff;
    int pages;
  } cases[] = {
      {"little-endian file", little, 1, 3},
      {"big-endian file", big, 1, 3},
      {"little-endian header alone", {'I', 'I', 42, 0}, 1, 0},
      {"big-endian header alone", {'M', 'M', 0, 42}, 1, 0},
      {"mixed byte order", {'I', 'I', 0, 42, 8, 0, 0, 0}, 0, 0},
      {"three bytes", {'I', 'I', 42}, 0, 0},
      {"junk", std::vector<uint8_t>(100, 'x'), 0, 0},
      {"directory beyond the data", {'I', 'I', 42, 0, 0, 16, 0, 0}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A header alone is TIFF but counts 0 pages; mismatched byte-order marks, three bytes and junk
    // are not TIFF; a first-directory offset past the 8 bytes is TIFF with 0 pages.
    EXPECT_EQ(TIFFIsData(c.data.data(), int(c.data.size())), c.isTiff);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TIFFParsePageCount(c.data.data(), int(c.data.size())), c.pages);
    // Nothing may be written to stderr, even for data that are not TIFF.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(TIFFIsData(nullptr, 4), 0);
  EXPECT_EQ(TIFFParsePageCount(nullptr, 4), 0);
}

// A page whose scaled height rounds to 0 is fitted like any other.
TEST(TIFFParse, AVeryWidePageComesOutAFaxPage) {
  std::string dir = faxtest::ScratchDir();
  // A 20000 by 10 gray page scales to 10 * 1728 / 20000 rows, below one row, yet comes out the
  // usual 1728 by 2338.
  WriteRawTiff(dir + "/wide.tif", 20000, 10, PHOTOMETRIC_MINISBLACK, 8, 1);
  std::vector<uint8_t> data = faxtest::ReadAll(dir + "/wide.tif");
  Doc d;
  d.count = TIFFParse(&d.pages, data.data(), int(data.size()));
  ASSERT_EQ(d.count, 1);
  EXPECT_EQ(d.pages[0].width, 1728);
  EXPECT_EQ(d.pages[0].height, 2338);
}

TEST(TIFFRead, ThreadsReadAndWriteAtOnce) {
  // Each thread has its own error handling: a thread that meets broken files
  // does not disturb one that reads and writes good ones.
  std::string dir = faxtest::ScratchDir();
  std::string broken = dir + "/mask.tif";
  WriteRawTiff(broken, 16, 4, PHOTOMETRIC_MASK, 1, 1);
  // Failures from all three threads go into one atomic counter, checked after the joins.
  std::atomic<int> failures{0};
  auto good = [&](int id) {
    Bmp page;
    BmpInit(&page, 300, 200, kBmpWhite);
    faxtest::FillPattern(&page, uint32_t(id));
    for (int i = 0; i < 20; ++i) {
      std::string path = dir + "/t" + std::to_string(id) + "_" + std::to_string(i) + ".tif";
      Doc d;
      // A round trip fails if writing or reading fails or if the read pixels differ from the
      // page's 300 * 200 four-byte pixels.
      if (TIFFWrite(path.c_str(), &page, 1) != 1 || (d.count = TIFFRead(&d.pages, path.c_str())) != 1 ||
          memcmp(d.pages[0].pixels, page.pixels, 300 * 200 * 4) != 0)
        ++failures;
    }
    BmpDestroy(&page);
  };
  auto bad = [&] {
    for (int i = 0; i < 40; ++i) {
      Bmp* pages = nullptr;
      // Each of the 40 reads of the mask file must give kTiffUnsupported.
      if (TIFFRead(&pages, broken.c_str()) != kTiffUnsupported) ++failures;
    }
  };
  // stderr is captured to hold the errors the broken reads log; the text itself is not checked.
  testing::internal::CaptureStderr();
  std::thread a(good, 1), b(good, 2), c(bad);
  a.join();
  b.join();
  c.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 0);
}

}  // namespace
