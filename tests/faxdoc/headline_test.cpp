// Text layer, headline and logo: the headline's layout, the ink on rendered
// pages, the logo's blending, the PNG helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "faxdoc_testutil.h"
#include "gditext.h"
#include "headline.h"
#include "pngfile.h"
#include "sff.h"
#include "tiffpage.h"
#include "logged.h"

using namespace faxtest;

namespace {

// A white page with its drawing context and the Terminal headline font.
struct TextPage {
  // The page owns its pixels and its drawing context; the font is created here and selected into
  // that context for every text call of the test.
  Bmp page{};
  GdiFont* font = nullptr;
  // The default height -32 is the one the metrics test reads as a 32-pixel character height; the
  // face name is copied with snprintf, which cuts it to the field and always ends it.
  TextPage(int w, int h, int height = -32, const char* face = "Terminal", int weight = 700) {
    BmpInit(&page, w, h, kBmpWhite);
    BmpCreateDC(&page);
    GdiLogFont lf{};
    lf.height = height;
    lf.weight = weight;
    snprintf(lf.faceName, sizeof lf.faceName, "%s", face);
    font = GdiCreateFontIndirect(&lf);
    GdiSelectFont(page.dc, font);
  }
  // The font is deselected from the context before it is deleted, so the context never holds a
  // deleted font while the page is destroyed.
  ~TextPage() {
    GdiSelectFont(page.dc, nullptr);
    GdiDeleteFont(font);
    BmpDestroy(&page);
  }
};

// Compares whole pixel values, alpha included, so any grey or softened edge left by drawing makes
// it false.
bool OnlyBlackAndWhite(const Bmp* page) {
  for (int y = 0; y < page->height; ++y)
    for (int x = 0; x < page->width; ++x) {
      uint32_t p = BmpGetPixel(page, x, y);
      if (p != kBmpWhite && p != kBmpBlack) return false;
    }
  return true;
}

// Each page gets a white fill and its own drawing context; the calloc'd array must be released
// with FreeDocument, which destroys every page before freeing the array.
Bmp* NewDocument(int count, int width, int height) {
  Bmp* pages = static_cast<Bmp*>(calloc(size_t(count), sizeof(Bmp)));
  for (int i = 0; i < count; ++i) {
    BmpInit(&pages[i], width, height, kBmpWhite);
    BmpCreateDC(&pages[i]);
  }
  return pages;
}

// Also releases the page array TIFFRead hands back.
void FreeDocument(Bmp* pages, int count) {
  for (int i = 0; i < count; ++i) BmpDestroy(&pages[i]);
  free(pages);
}

}  // namespace

TEST(HeadlineLayout, MiddleTextSitsInTheGapBetweenLeftAndRight) {
  struct Case {
    // The expected middle is left margin 100 plus wL plus half the gap W - 200 - wL - wM - wR; for
    // the first case the gap is 1728 - 200 - 200 - 300 - 380 = 648, so middle is 100 + 200 + 324 =
    // 624.
    int W, wL, wM, wR, middle;
  } cases[] = {
      {1728, 200, 300, 380, 200 + 100 + (1728 - 100 - 380 - 300 - 200 - 100) / 2},
      {1728, 0, 300, 380, 100 + ((1728 - 100) - 380 - 300 - 100) / 2},  // empty left text
      {1728, 0, 0, 0, 100 + (1728 - 200) / 2},
      // The texts do not fit: a negative gap, halved toward zero, moves the
      // middle text left of the end of the left text.
      {1000, 500, 300, 380, 500 + 100 + (-380) / 2},
      {1000, 500, 301, 380, 500 + 100 + (-381) / 2},
  };
  for (const Case& c : cases) {
    // rightEnd is where right-aligned text ends, 100 pixels in from the page's width.
    HeadlinePositions at = HeadlineLayout(c.W, c.wL, c.wM, c.wR);
    EXPECT_EQ(at.left, 100);
    EXPECT_EQ(at.middle, c.middle) << c.W << " " << c.wL << " " << c.wM << " " << c.wR;
    EXPECT_EQ(at.rightEnd, c.W - 100);
  }
  EXPECT_EQ(HeadlineLayout(1000, 500, 301, 380).middle, 410);  // -381 / 2 is -190, not -191
}

TEST(GdiText, TerminalIsAFixedPitchFontWithWindows1252Letters) {
  TextPage t(400, 100);
  ASSERT_NE(t.font, nullptr);
  int one = TextWidth(t.page.dc, "W");
  EXPECT_GT(one, 10);
  // Four narrow letters as wide as four W's shows every letter has one fixed width.
  EXPECT_EQ(TextWidth(t.page.dc, "iiii"), 4 * one);
  EXPECT_EQ(TextWidth(t.page.dc, "\xDC"), one);  // one byte, one letter: not UTF-8
  EXPECT_EQ(TextWidth(t.page.dc, "\x80"), one);  // the euro sign of the code page
  EXPECT_EQ(TextWidth(t.page.dc, ""), 0);
  int ascent = 0, descent = 0;
  ASSERT_EQ(GdiFontMetrics(t.font, &ascent, &descent), 1);
  EXPECT_GE(ascent, 28);  // a 32-pixel character height
  EXPECT_LE(ascent + descent, 40);
}

TEST(GdiText, DrawsBlackOnAnOpaqueWhiteCellWithoutGreyEdges) {
  TextPage t(600, 100);
  // The grey fill shows which pixels the drawing touched: anything the text cell writes becomes
  // black or white, anything outside stays grey.
  BmpFill(&t.page, faxtest::Gray(128));
  int h = DrawTextAt(t.page.dc, 50, 20, "Fax + Co \xC4\xD6\xDC", 0);
  int ascent = 0, descent = 0;
  GdiFontMetrics(t.font, &ascent, &descent);
  // DrawTextAt returns the height of the cell it filled, the font's ascent plus descent.
  EXPECT_EQ(h, ascent + descent);
  int w = TextWidth(t.page.dc, "Fax + Co \xC4\xD6\xDC");
  // The cell (50, 20) .. (50 + w, 20 + h) holds only black and white; the
  // grey around it is untouched.
  for (int y = 20; y < 20 + h; ++y)
    for (int x = 50; x < 50 + w; ++x) {
      uint32_t p = BmpGetPixel(&t.page, x, y);
      ASSERT_TRUE(p == kBmpWhite || p == kBmpBlack) << x << "," << y;
    }
  // The pixels just left of the cell, at its exclusive right end 50 + w, and just above it must
  // still be grey.
  EXPECT_EQ(BmpGetPixel(&t.page, 49, 30), faxtest::Gray(128));
  EXPECT_EQ(BmpGetPixel(&t.page, 50 + w, 30), faxtest::Gray(128));
  EXPECT_EQ(BmpGetPixel(&t.page, 60, 19), faxtest::Gray(128));
  InkBox ink = FindInk(&t.page, 0, 0, 600, 100);
  ASSERT_FALSE(ink.Empty());
  EXPECT_GE(ink.left, 50);
  EXPECT_LE(ink.right, 50 + w);
  EXPECT_GE(ink.top, 20);
  EXPECT_LT(ink.bottom, 20 + h);
}

TEST(GdiText, RightAlignedAndCentredTextEndAndCentreOnTheGivenX) {
  TextPage t(800, 200);
  const char* text = "12.01.2025 09:05 3/5";
  int w = TextWidth(t.page.dc, text);
  DrawTextAt(t.page.dc, 700, 10, text, DT_RIGHT);
  // The two texts are drawn in separate bands, rows 0..99 and 100..199, so each ink box holds only
  // one of them.
  InkBox right = FindInk(&t.page, 0, 0, 800, 100);
  // With DT_RIGHT the given x is an exclusive end: the last ink sits at 699 or a few pixels before
  // it.
  EXPECT_LE(right.right, 699);
  EXPECT_GE(right.right, 690);
  EXPECT_GE(right.left, 700 - w);
  DrawTextAt(t.page.dc, 400, 110, "Faxsendebericht", DT_CENTER);
  InkBox centred = FindInk(&t.page, 0, 100, 800, 200);
  int mid = (centred.left + centred.right) / 2;
  EXPECT_NEAR(mid, 400, 4);
}

TEST(GdiText, PrefixCharactersOnlyWithoutNoPrefix) {
  TextPage t(400, 60);
  GdiRect r{0, 0, 0, 0};
  // With DT_CALCRECT nothing is drawn and the measured width lands in r.right; prefix handling
  // shows "&&" as one "&", so the width equals that of "A&B".
  GdiDrawText(t.page.dc, "A&&B", -1, &r, DT_CALCRECT);
  int prefixed = r.right;
  r = GdiRect{0, 0, 0, 0};
  GdiDrawText(t.page.dc, "A&&B", -1, &r, DT_CALCRECT | DT_NOPREFIX);
  EXPECT_EQ(prefixed, GdiTextExtent(t.font, "A&B", -1));
  EXPECT_EQ(r.right, GdiTextExtent(t.font, "A&&B", -1));
  // TextWidth measures as DrawText does without DT_NOPREFIX: a single "&"
  // takes no room.
  EXPECT_EQ(TextWidth(t.page.dc, "A&B"), GdiTextExtent(t.font, "AB", -1));
}

TEST(GdiText, RectangleHasABlackOutlineAndAWhiteInside) {
  Bmp page{};
  BmpInit(&page, 50, 40, faxtest::Gray(60));
  BmpCreateDC(&page);
  // The coordinates are left, top, right, bottom; the outline covers columns 10 and 39 and rows 5
  // and 29, and the inside is filled white over the grey.
  ASSERT_EQ(GdiRectangle(page.dc, 10, 5, 40, 30), 1);
  EXPECT_EQ(BmpGetPixel(&page, 10, 5), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 39, 29), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 25, 5), kBmpBlack);
  EXPECT_EQ(BmpGetPixel(&page, 20, 15), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(&page, 40, 15), faxtest::Gray(60));  // right edge excluded
  EXPECT_EQ(BmpGetPixel(&page, 20, 30), faxtest::Gray(60));  // bottom edge excluded
  BmpDestroy(&page);
}

TEST(Headline, InkLiesBetweenTheMarginsBelowTheTopOfEveryPage) {
  const int W = 1728;
  Bmp* pages = NewDocument(3, W, 300);
  // The third page is replaced by a narrower one; it is destroyed first so its pixels are not
  // leaked, and it needs a new drawing context because BmpInit alone gives none.
  BmpDestroy(&pages[2]);
  BmpInit(&pages[2], 1200, 300, kBmpWhite);  // narrower than the first page
  BmpCreateDC(&pages[2]);
  ASSERT_EQ(HeadlineStamp(pages, 3, "Kova GmbH", "+49 30 1234", 0), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(OnlyBlackAndWhite(&pages[i])) << i;
    InkBox all = FindInk(&pages[i], 0, 0, pages[i].width, pages[i].height);
    ASSERT_FALSE(all.Empty());
    EXPECT_GE(all.top, 7);
    // The headline's ink stays within rows 7 to 46, starting just after the 100-pixel left margin.
    EXPECT_LT(all.bottom, 7 + 40);
    EXPECT_GE(all.left, 100);
    EXPECT_LE(all.left, 106);
  }
  InkBox first = FindInk(&pages[0], 0, 0, W, 300);
  // The right text ends before rightEnd 1628, so its last ink lies in 1618..1627.
  EXPECT_LE(first.right, W - 101);
  EXPECT_GE(first.right, W - 110);
  // The narrow page places its right text for the first page's width (it
  // would end at 1628, beyond the page's edge at 1200), so nothing of it
  // shows; placed for the page's own width it would end at 1100.
  EXPECT_TRUE(FindInk(&pages[2], 900, 0, 1200, 300).Empty());
  // The first page does have ink in those columns, so the empty check on the narrow page is not
  // met merely by that band being blank.
  EXPECT_FALSE(FindInk(&pages[0], 900, 0, 1728, 300).Empty());
  FreeDocument(pages, 3);
}

TEST(Headline, PageThreeOfFiveCarriesDateAndNumberOfTheOneTimeTaken) {
  // 12 January 2025, 09:05 local time, which the right text for page index 2 of 5 shows as
  // "12.01.2025 09:05 3/5".
  int32_t t = int32_t(ClockFromLocal(2025, 1, 12, 9, 5, 0));
  const int W = 1728;
  Bmp* pages = NewDocument(5, W, 120);
  ASSERT_EQ(HeadlineStamp(pages, 5, "Links", "Mitte", t), 1);
  // The same texts drawn by hand where the layout puts them give the same
  // pixels.
  TextPage expected(W, 120);
  const char* right = "12.01.2025 09:05 3/5";
  HeadlinePositions at = HeadlineLayout(W, TextWidth(expected.page.dc, "Links"),
                                        TextWidth(expected.page.dc, "Mitte"), TextWidth(expected.page.dc, right));
  DrawTextAt(expected.page.dc, at.left, 7, "Links", 0);
  DrawTextAt(expected.page.dc, at.middle, 7, "Mitte", 0);
  DrawTextAt(expected.page.dc, at.rightEnd, 7, right, DT_RIGHT);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < W; ++x)
      ASSERT_EQ(BmpGetPixel(&pages[2], x, y), BmpGetPixel(&expected.page, x, y)) << x << "," << y;
  FreeDocument(pages, 5);
}

TEST(Headline, DocumentsStampedOnSeveralThreadsAtOnceComeOutAlike) {
  int32_t t = int32_t(ClockFromLocal(2025, 3, 5, 7, 8, 0));
  Bmp* reference = NewDocument(2, 1728, 60);
  ASSERT_EQ(HeadlineStamp(reference, 2, "Kova & Partner", "Station 7", t), 1);
  // The vector is sized before any thread starts and never grows, so each thread's reference to
  // its element stays valid until the join.
  std::vector<Bmp*> docs(4);
  std::vector<std::thread> threads;
  for (Bmp*& doc : docs)
    threads.emplace_back([&doc, t] {
      doc = NewDocument(2, 1728, 60);
      // Stamping the same document five times must leave the pixels of a single stamp, since each
      // thread's result is compared with the reference stamped once.
      for (int round = 0; round < 5; ++round) HeadlineStamp(doc, 2, "Kova & Partner", "Station 7", t);
    });
  for (std::thread& th : threads) th.join();
  for (Bmp* doc : docs) {
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(memcmp(doc[i].pixels, reference[i].pixels, size_t(1728) * 60 * 4), 0) << i;
    FreeDocument(doc, 2);
  }
  FreeDocument(reference, 2);
}

class LogoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir();
    // The logo is looked up beside this program path: WriteLogo puts it at kvhost.png in the same
    // folder; TearDown clears the path again.
    LogoSetProgramPath((dir_ + "/kvhost").c_str());
  }
  void TearDown() override { LogoSetProgramPath(nullptr); }
  // Writes the logo: one row of pixels of the given alphas, colour (200, 100, 0).
  void WriteLogo(std::initializer_list<int> alphas, int height = 1) {
    Bmp logo{};
    BmpInit(&logo, int(alphas.size()), height, 0);
    int x = 0;
    for (int a : alphas) {
      // Alpha goes in the top byte, colour (200, 100, 0), which reads back as 0xC86400 where the
      // logo is opaque.
      for (int y = 0; y < height; ++y) BmpSetPixel(&logo, x, y, uint32_t(a) << 24 | 200u << 16 | 100u << 8);
      ++x;
    }
    ASSERT_EQ(PNGWrite((dir_ + "/kvhost.png").c_str(), &logo, 0, 0), 1);
    BmpDestroy(&logo);
  }
  std::string dir_;
};

TEST_F(LogoTest, BlendsByTheLogosAlphaInTheTopLeftCorner) {
  WriteLogo({0, 128, 255});
  Bmp page{};
  // The page starts with alpha 0, so the tests can see that the logo area comes out with alpha 255
  // while the rest keeps 0.
  BmpInit(&page, 4, 2, 0x00323232);  // grey 50 with alpha 0
  ASSERT_EQ(BmpApplyLogo(&page, 1), 1);
  EXPECT_EQ(BmpGetPixel(&page, 0, 0), 0xFF323232u);  // alpha 0: colour kept, alpha 255
  // With alpha 128 the page keeps weight 127 and the logo weight 128: red (50*127 + 200*128) / 255
  // = 125, green 75, blue 24.
  uint32_t r = (50 * 127 + 200 * 128) / 255, g = (50 * 127 + 100 * 128) / 255, b = (50 * 127) / 255;
  EXPECT_EQ(BmpGetPixel(&page, 1, 0), 0xFF000000u | r << 16 | g << 8 | b);
  EXPECT_EQ(BmpGetPixel(&page, 2, 0), 0xFFC86400u);  // alpha 255: the logo
  EXPECT_EQ(BmpGetPixel(&page, 3, 0), 0x00323232u);  // beside the logo: untouched
  EXPECT_EQ(BmpGetPixel(&page, 0, 1), 0x00323232u);  // below it too
  BmpDestroy(&page);
}

TEST_F(LogoTest, ALogoLargerThanThePageIsCutAndNoLogoIsNoError) {
  Bmp page{};
  BmpInit(&page, 2, 2, kBmpWhite);
  EXPECT_EQ(BmpApplyLogo(&page, 1), 0);  // no file
  EXPECT_EQ(BmpGetPixel(&page, 0, 0), kBmpWhite);
  WriteLogo({255, 255, 255, 255}, 5);
  // A 4 by 5 logo on a 2 by 2 page is cut to the page, so pixel (1, 1) is fully logo.
  EXPECT_EQ(BmpApplyLogo(&page, 1), 1);
  EXPECT_EQ(BmpGetPixel(&page, 1, 1), 0xFFC86400u);
  // With 0 as the second argument nothing is applied even though the logo file exists.
  EXPECT_EQ(BmpApplyLogo(&page, 0), 0);
  EXPECT_EQ(BmpApplyLogo(nullptr, 1), 0);
  BmpDestroy(&page);
}

TEST_F(LogoTest, SffWithHeadlineIsTheSameWithoutALogoAsWithATransparentOne) {
  Bmp src{};
  BmpInit(&src, 1728, 300, kBmpWhite);
  FillPattern(&src, 7);
  std::string tif = dir_ + "/doc.tif";
  ASSERT_EQ(TIFFWrite(tif.c_str(), &src, 1), 1);
  BmpDestroy(&src);
  int lenA = 0, lenB = 0, pages = 0;
  uint8_t* a = TIFFFileToSFFWithHeadline(tif.c_str(), &lenA, &pages, "A", "B");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pages, 1);
  WriteLogo({0, 0, 0, 0, 0, 0, 0, 0}, 8);
  // The page count pointer may be null.
  uint8_t* b = TIFFFileToSFFWithHeadline(tif.c_str(), &lenB, nullptr, "A", "B");
  ASSERT_NE(b, nullptr);
  // The headline carries the minute of the real clock, which may turn between
  // two calls: one more page without the logo, made right after, shares the
  // minute of the second call where the first one did not.
  auto same = [&](const uint8_t* x, int lenX) { return lenX == lenB && memcmp(x, b, size_t(lenB)) == 0; };
  // If the first result differs, the logo is removed and a fresh one is made right after b, so a
  // real difference from the transparent logo still fails while a turned minute does not.
  if (!same(a, lenA)) {
    free(a);
    std::filesystem::remove(dir_ + "/kvhost.png");
    a = TIFFFileToSFFWithHeadline(tif.c_str(), &lenA, nullptr, "A", "B");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(same(a, lenA));
  }
  free(a);
  free(b);
  // A missing TIFF yields null and an error line in the process log.
  EXPECT_EQ(TIFFFileToSFFWithHeadline((dir_ + "/missing.tif").c_str(), &lenA, &pages, "", ""), nullptr);
  EXPECT_NE(LogText().find(testkit::AsLoggedStart("error: can't open <" + dir_ + "/missing.tif>")), std::string::npos);
}

TEST_F(LogoTest, CopyWithHeadlineWritesEveryPageStamped) {
  Bmp src[2] = {};
  BmpInit(&src[0], 1728, 400, kBmpWhite);
  BmpInit(&src[1], 1728, 400, kBmpWhite);
  std::string in = dir_ + "/in.tif", out = dir_ + "/out.tif";
  ASSERT_EQ(TIFFWrite(in.c_str(), src, 2), 1);
  BmpDestroy(&src[0]);
  BmpDestroy(&src[1]);
  ASSERT_EQ(CopyTIFFWithHeadline(out.c_str(), in.c_str(), "Links", "Mitte"), 1);
  Bmp* pages = nullptr;
  ASSERT_EQ(TIFFRead(&pages, out.c_str()), 2);
  for (int i = 0; i < 2; ++i) {
    InkBox ink = FindInk(&pages[i], 0, 0, 1728, 400);
    ASSERT_FALSE(ink.Empty());
    EXPECT_GE(ink.top, 7);
    // Each copied page carries headline ink in its top rows, 7 to 49, though both source pages
    // were blank.
    EXPECT_LT(ink.bottom, 50);
  }
  FreeDocument(pages, 2);
  EXPECT_EQ(CopyTIFFWithHeadline(out.c_str(), (dir_ + "/none.tif").c_str(), "", ""), 0);
  EXPECT_NE(LogText().find(testkit::AsLoggedStart("CopyTIFFWithHeadline: can't open <" + dir_ + "/none.tif>")), std::string::npos);
}

TEST_F(LogoTest, DrawPngInBoxCentresWhereTheBoxIsLargerAndCutsWhereSmaller) {
  Bmp picture{};
  BmpInit(&picture, 100, 50, kBmpBlack);
  std::string png = dir_ + "/pic.png";
  ASSERT_EQ(PNGWrite(png.c_str(), &picture, 0, 0), 1);
  BmpDestroy(&picture);
  Bmp page{};
  BmpInit(&page, 500, 200, kBmpWhite);
  BmpCreateDC(&page);
  // The box is 300 wide and 40 high: the 100-wide picture is centred at 10 + (300 - 100) / 2 =
  // 110, ending at 209, and its 50 rows are cut to the box's 40, rows 20 to 59.
  ASSERT_EQ(DrawPNGInBox(page.dc, 10, 20, 300, 40, png.c_str()), 1);
  InkBox ink = FindInk(&page, 0, 0, 500, 200);
  EXPECT_EQ(ink.left, 110);
  EXPECT_EQ(ink.right, 209);
  EXPECT_EQ(ink.top, 20);
  EXPECT_EQ(ink.bottom, 59);
  BmpFill(&page, kBmpWhite);
  // Without a box the whole picture is drawn at its corner: left 5, bottom 6 + 50 - 1 = 55.
  ASSERT_EQ(DrawPNG(page.dc, 5, 6, png.c_str()), 1);
  ink = FindInk(&page, 0, 0, 500, 200);
  EXPECT_EQ(ink.left, 5);
  EXPECT_EQ(ink.bottom, 55);
  EXPECT_EQ(DrawPNG(page.dc, 0, 0, (dir_ + "/none.png").c_str()), 0);
  EXPECT_EQ(DrawPNGInBox(page.dc, 0, 0, 10, 10, (dir_ + "/none.png").c_str()), 0);
  BmpDestroy(&page);
}
