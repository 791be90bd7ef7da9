/*
 * Tests that PNGRead turns every PNG layout into a BGRA page and reports failures as -1 without
 * printing anything, and that PNGWrite shrinks a page by one whole factor, averaging each channel
 * over its blocks. WritePng makes the inputs through libpng directly, so the reader is checked
 * against libpng's own packing and interlacing rather than against PNGWrite. Read wraps each
 * PNGRead call and frees the page when it goes out of scope. Ghostscript and pngcheck run as
 * external commands to check real producers and the written files.
 */
#include "pngfile.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"
#include "logged.h"

using faxtest::Gray;
using faxtest::Rgb;

namespace {

// A PNG of the given layout written by libpng itself; rows hold the raw
// samples (packed as PNG packs them).
void WritePng(const std::string& path, int width, int height, int colorType, int bitDepth,
              const std::vector<std::vector<uint8_t>>& rows, const std::vector<png_color>& palette = {},
              const std::vector<uint8_t>& trns = {}, int interlace = PNG_INTERLACE_NONE) {
  // ASSERT_NE in a void helper only returns from WritePng, so a failed open leaves the calling
  // test to fail on the read that follows.
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bitDepth, colorType, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), int(trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  // png_write_image takes non-const row pointers, although it only reads the rows.
  for (const auto& r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  fclose(f);
}

// Runs PNGRead in the constructor and keeps its status, so each test only reads result and page;
// page starts null so the destructor has a defined value when the read fails.
struct Read {
  Bmp* page = nullptr;
  int result;
  explicit Read(const std::string& path) { result = PNGRead(&page, path.c_str()); }
  ~Read() { BmpFree(page); }
};

TEST(PNGRead, EveryLayoutBecomesBGRA) {
  std::string dir = faxtest::ScratchDir();
  struct Case {
    const char* what;
    int colorType, bitDepth;
    std::vector<std::vector<uint8_t>> rows;  // two pixels per row, two rows
    std::vector<png_color> palette;
    std::vector<uint8_t> trns;
    // Expected pixels as 0xAARRGGBB; for "gray and alpha", gray 10 with alpha 20 gives 0x140A0A0A.
    uint32_t p00, p10, p01;  // pixels (0,0), (1,0), (0,1)
    int interlace = PNG_INTERLACE_NONE;
  } cases[] = {
      {"gray", PNG_COLOR_TYPE_GRAY, 8, {{10, 200}, {0, 255}}, {}, {}, Gray(10), Gray(200), Gray(0)},
      {"gray and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {{10, 20, 30, 40}, {0, 0, 0, 0}}, {}, {},
       0x140A0A0Au, 0x281E1E1Eu, 0x00000000u},
      {"1-bit gray", PNG_COLOR_TYPE_GRAY, 1, {{0x40}, {0x80}}, {}, {}, Gray(0), Gray(255), Gray(255)},
      {"4-bit gray", PNG_COLOR_TYPE_GRAY, 4, {{0x1F}, {0x80}}, {}, {}, Gray(0x11), Gray(0xFF), Gray(0x88)},
      {"colour", PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, {}, {}, Rgb(1, 2, 3),
       Rgb(4, 5, 6), Rgb(7, 8, 9)},
      {"colour and alpha", PNG_COLOR_TYPE_RGBA, 8, {{1, 2, 3, 0x80, 4, 5, 6, 0}, {7, 8, 9, 10, 0, 0, 0, 0}}, {}, {},
       0x80010203u, 0x00040506u, 0x0A070809u},
      {"16-bit colour", PNG_COLOR_TYPE_RGB, 16,
       {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFF, 0xFF, 0, 0, 0, 0}, std::vector<uint8_t>(12, 0x80)}, {}, {},
       Rgb(0x12, 0x56, 0x9A), Rgb(0xFF, 0, 0), Rgb(0x80, 0x80, 0x80)},
      {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, {{0, 1}, {1, 0}}, {{255, 0, 0}, {0, 0, 255}}, {0},
       0x00FF0000u, Rgb(0, 0, 255), Rgb(0, 0, 255)},
      {"interlaced colour", PNG_COLOR_TYPE_RGB, 8, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}}, {}, {},
       Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9), PNG_INTERLACE_ADAM7},
  };
  // Every case rewrites the same in.png, so the cases share one scratch file and run in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir + "/in.png";
    WritePng(path, 2, 2, c.colorType, c.bitDepth, c.rows, c.palette, c.trns, c.interlace);
    Read r(path);
    // An ASSERT inside the loop ends the whole test at the first case that fails to load.
    ASSERT_EQ(r.result, 1);
    ASSERT_EQ(r.page->width, 2);
    ASSERT_EQ(r.page->height, 2);
    // Every source layout must arrive as the same colour type 0, whatever its PNG colour type and
    // depth.
    EXPECT_EQ(r.page->colorType, 0);
    // Sub-byte samples are scaled up: 4-bit 0x1 becomes 0x11, and the 1-bit row 0x40 gives black
    // then white. 16-bit samples keep only their high byte, so 0x1234 reads as 0x12. Palette entry
    // 0 takes alpha 0 from tRNS, and entry 1, which has no tRNS value, stays opaque.
    EXPECT_EQ(BmpGetPixel(r.page, 0, 0), c.p00);
    EXPECT_EQ(BmpGetPixel(r.page, 1, 0), c.p10);
    EXPECT_EQ(BmpGetPixel(r.page, 0, 1), c.p01);
  }
}

TEST(PNGRead, FilesFromGhostscript) {
  std::string dir = faxtest::ScratchDir();
  const char* ps = "%!PS\n0.5 setgray 0 0 300 900 rectfill 0 setgray 300 0 300 900 rectfill showpage\n";
  faxtest::WriteAll(dir + "/in.ps", ps, strlen(ps));
  struct Case {
    const char* device;
    // The png256 palette has no 50% gray, so that device gives 102 where the others give 127.
    int gray;  // the left half (the 256-colour palette has no 50 % gray)
  } cases[] = {{"pnggray", 127}, {"png48", 127}, {"png256", 102}, {"png16m", 127}, {"pngalpha", 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::string out = dir + "/" + c.device + ".png";
    int status = -1;
    faxtest::Run(std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -r20 -sDEVICE=") + c.device + " -sOutputFile='" + out +
                     "' '" + dir + "/in.ps' 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    Read r(out);
    ASSERT_EQ(r.result, 1);
    // An A4 page is about 8.27 inches wide, so at 20 dpi it is about 165.4 pixels, which gives 165
    // columns.
    EXPECT_EQ(r.page->width, 165);  // A4 at 20 dpi
    uint32_t left = BmpGetPixel(r.page, 10, 10), right = BmpGetPixel(r.page, 150, 10);
    EXPECT_NEAR(int(left & 0xFF), c.gray, 2);
    // Compares blue with red, so the gray half must stay neutral in the BGRA result.
    EXPECT_EQ(left & 0xFF, (left >> 16) & 0xFF);
    EXPECT_EQ(right, kBmpBlack);
  }
  std::string mono = dir + "/mono.png";
  faxtest::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -r20 -sDEVICE=pngmono -sOutputFile='" + mono + "' '" + dir +
               "/in.ps' 2>&1");
  Read r(mono);
  ASSERT_EQ(r.result, 1);
  // pngmono has only black and white, so every pixel on row 20 must be one of the two page
  // constants.
  for (int x = 0; x < r.page->width; ++x) {
    uint32_t p = BmpGetPixel(r.page, x, 20);
    EXPECT_TRUE(p == kBmpBlack || p == kBmpWhite) << std::hex << p;
  }
}

TEST(PNGRead, FailuresAreMinusOne) {
  std::string dir = faxtest::ScratchDir();
  std::string good = dir + "/good.png";
  WritePng(good, 2, 2, PNG_COLOR_TYPE_GRAY, 8, {{1, 2}, {3, 4}});
  std::vector<uint8_t> bytes = faxtest::ReadAll(good);
  auto file = [&](const std::string& name, std::vector<uint8_t> data) {
    faxtest::WriteAll(dir + "/" + name, data.data(), data.size());
    return dir + "/" + name;
  };
  // A header that claims 40000 columns (with a correct checksum).
  std::vector<uint8_t> wide = bytes;
  // Bytes 16..19 are the IHDR width, big-endian after the 8-byte signature, the chunk length and
  // the "IHDR" type; 0x00009C40 is 40000.
  wide[16] = 0;
  wide[17] = 0;
  wide[18] = 0x9C;
  wide[19] = 0x40;
  // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and is stored
  // big-endian at offset 29, so libpng accepts the chunk and the width itself must be refused.
  uint32_t crc = uint32_t(crc32(0, &wide[12], 17));
  for (int i = 0; i < 4; ++i) wide[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  std::string cases[] = {
      file("text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'p', 'n', 'g', '!'}),
      file("short.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5)),
      file("cut.png", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40)),
      file("wide.png", wide),
      dir + "/missing.png",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    // A non-null value that is not a real page, so the test can see that the reader resets it to
    // nullptr on failure.
    Bmp* page = reinterpret_cast<Bmp*>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(PNGRead(&page, path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no message from the reader
    EXPECT_EQ(page, nullptr);
  }
  Bmp* page = nullptr;
  EXPECT_EQ(PNGRead(nullptr, good.c_str()), -1);
  EXPECT_EQ(PNGRead(&page, nullptr), -1);
}

TEST(PNGWrite, ShrinksByAWholeFactor) {
  std::string dir = faxtest::ScratchDir();
  struct Case {
    int width, height, maxWidth, maxHeight, outWidth, outHeight;
  } cases[] = {
      {1728, 2338, 216, 292, 216, 292},  // factor 8; the last two rows are not used
      {1728, 2338, 0, 0, 1728, 2338},
      {100, 100, 216, 292, 100, 100},
      {1728, 2338, 0, 1000, 576, 779},   // factor 3 from the height alone
      {1728, 2338, 1000, -5, 864, 1169},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " in " << c.maxWidth << "x" << c.maxHeight);
    Bmp page;
    BmpInit(&page, c.width, c.height, kBmpWhite);
    // Black in the two rows that a factor of 8 leaves out.
    for (int y = c.height - 2; y < c.height; ++y) memset(BmpGetRow(&page, y), 0, size_t(c.width) * 4);
    std::string path = dir + "/out.png";
    ASSERT_EQ(PNGWrite(path.c_str(), &page, c.maxWidth, c.maxHeight), 1);
    int status = -1;
    // pngcheck -t also prints the text chunks, so its output can show the Software entry along
    // with the size and format.
    std::string check = faxtest::Run("pngcheck -t '" + path + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    std::string dims = "(" + std::to_string(c.outWidth) + "x" + std::to_string(c.outHeight) + ", 32-bit RGB+alpha, non-interlaced";
    EXPECT_NE(check.find(dims), std::string::npos) << check;
    EXPECT_NE(check.find("Software:\n    KOVARX 3.0.24-32"), std::string::npos) << check;
    Read r(path);
    ASSERT_EQ(r.result, 1);
    if (c.width == 1728 && c.outWidth == 216) {
      EXPECT_EQ(BmpGetPixel(r.page, 100, 291), kBmpWhite);
    }
    BmpDestroy(&page);
  }
}

TEST(PNGWrite, BlocksAverageEveryChannel) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 3, 3, kBmpWhite);  // the third row and column are left out
  BmpSetPixel(&page, 0, 0, 0xFF000000u);
  BmpSetPixel(&page, 0, 1, 0x00FF0000u);  // alpha 0 pulls the block's alpha down
  BmpSetPixel(&page, 2, 2, kBmpBlack);
  std::string path = dir + "/block.png";
  ASSERT_EQ(PNGWrite(path.c_str(), &page, 1, 1), 1);
  Read r(path);
  ASSERT_EQ(r.result, 1);
  ASSERT_EQ(r.page->width, 1);
  // blue and green (0 + 0 + 255 + 255) / 4, red and alpha (0 + 255 * 3) / 4
  EXPECT_EQ(BmpGetPixel(r.page, 0, 0), 0xBFBF7F7Fu);
  BmpDestroy(&page);
}

TEST(PNGWrite, OneBlackPixelInFourGives191) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 2, 2, kBmpWhite);
  BmpSetPixel(&page, 0, 0, kBmpBlack);
  std::string path = dir + "/block.png";
  // A width limit of 1 on a 2 x 2 page gives factor 2; the four pixels average 765/4 = 191 in each
  // colour channel.
  ASSERT_EQ(PNGWrite(path.c_str(), &page, 1, 0), 1);
  Read r(path);
  ASSERT_EQ(r.result, 1);
  EXPECT_EQ(BmpGetPixel(r.page, 0, 0), Rgb(191, 191, 191));
  BmpDestroy(&page);
}

TEST(PNGWrite, FailuresAreReportedAndLeaveNoFile) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 64, 64, kBmpWhite);
  std::string missing = dir + "/no/out.png";
  testing::internal::CaptureStderr();
  EXPECT_EQ(PNGWrite(missing.c_str(), &page, 0, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(testkit::AsLoggedStart("file write error: can't open <" + missing + ">")),
            std::string::npos);
  testing::internal::CaptureStderr();
  // Opening /dev/full succeeds but writing to it fails, so this covers the write error rather than
  // the open error; the next check makes sure the device was not replaced by a regular file.
  EXPECT_EQ(PNGWrite("/dev/full", &page, 0, 0), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  // A page too narrow for its factor gives libpng a zero width: its error is logged.
  Bmp thin;
  BmpInit(&thin, 1, 1000, kBmpWhite);
  std::string path = dir + "/thin.png";
  testing::internal::CaptureStderr();
  // A height limit of 100 on 1000 rows gives factor 10, and 1/10 makes the width 0.
  EXPECT_EQ(PNGWrite(path.c_str(), &thin, 0, 100), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("PNG file write error: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(PNGWrite(path.c_str(), nullptr, 0, 0), 0);
  BmpDestroy(&page);
  BmpDestroy(&thin);
}

}  // namespace
