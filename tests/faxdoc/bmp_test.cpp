#include "bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "faxdoc_testutil.h"

using faxtest::Gray;
using faxtest::Rgb;

namespace {

using faxtest::Page;

struct Rect {
  int left, top, right, bottom;  // right and bottom exclusive; all 0 when empty
  bool operator==(const Rect&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << "(" << r.left << "," << r.top << ")-(" << r.right << "," << r.bottom << ")";
}

// The box around every pixel that is not white.
Rect InkBox(const Bmp* b) {
  Rect r{b->width, b->height, 0, 0};
  for (int y = 0; y < b->height; ++y) {
    const uint32_t* row = BmpGetRow(b, y);
    for (int x = 0; x < b->width; ++x)
      if ((row[x] & 0xFFFFFF) != 0xFFFFFF) {
        r.left = std::min(r.left, x);
        r.top = std::min(r.top, y);
        r.right = std::max(r.right, x + 1);
        r.bottom = std::max(r.bottom, y + 1);
      }
  }
  return r.right ? r : Rect{0, 0, 0, 0};
}

TEST(Bmp, InitClampsAndRefuses) {
  struct Case {
    int w, h, result, expectW, expectH;
  } cases[] = {
      {40000, 10, 1, 32768, 10}, {10, 40000, 1, 10, 32768}, {1, 1, 1, 1, 1},
      {0, 10, 0, 0, 0},          {10, 0, 0, 0, 0},          {-5, 10, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Bmp b;
    memset(&b, 0x7F, sizeof b);  // an earlier record's leftovers
    EXPECT_EQ(BmpInit(&b, c.w, c.h, 0x12345678), c.result);
    EXPECT_EQ(b.width, c.expectW);
    EXPECT_EQ(b.height, c.expectH);
    EXPECT_EQ(b.dc, nullptr);
    EXPECT_EQ(b.text, nullptr);
    EXPECT_EQ(b.colorType, 0);
    if (c.result) {
      EXPECT_EQ(BmpGetPixel(&b, b.width - 1, b.height - 1), 0x12345678u);
      EXPECT_EQ(BmpFill(&b, 0), b.width * b.height);
    } else {
      EXPECT_EQ(b.pixels, nullptr);
    }
    BmpDestroy(&b);
  }
  EXPECT_EQ(BmpInit(nullptr, 5, 5, 0), 0);
  EXPECT_EQ(BmpCreate(0, 5, 0), nullptr);
  EXPECT_EQ(BmpFill(nullptr, 0), 0);
  Bmp* b = BmpCreate(3, 2, kBmpBlack);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BmpGetPixel(b, 2, 1), kBmpBlack);
  BmpFree(b);
  BmpFree(nullptr);
  BmpDestroy(nullptr);
}

TEST(Bmp, RowsAreStoredBottomUp) {
  Page p(4, 3, 0);
  BmpSetPixel(p.get(), 1, 0, 0xAA);    // top row
  BmpSetPixel(p.get(), 2, 2, 0xBB);    // bottom row
  EXPECT_EQ(p->pixels[2 * 4 + 1], 0xAAu);  // last memory row
  EXPECT_EQ(p->pixels[0 * 4 + 2], 0xBBu);  // first memory row
  EXPECT_EQ(BmpGetRow(p.get(), 0), p->pixels + 8);
  struct Case {
    int x, y;
  } outside[] = {{4, 0}, {-1, 0}, {0, 3}, {0, -1}, {INT32_MIN, INT32_MAX}};
  for (const auto& c : outside) {
    EXPECT_EQ(BmpGetPixel(p.get(), c.x, c.y), 0u);
    BmpSetPixel(p.get(), c.x, c.y, 0xCC);  // nothing happens
  }
  EXPECT_EQ(BmpGetRow(p.get(), 3), nullptr);
  EXPECT_EQ(BmpGetRow(p.get(), -1), nullptr);
  EXPECT_EQ(BmpGetRow(nullptr, 0), nullptr);
  EXPECT_EQ(BmpGetPixel(nullptr, 0, 0), 0u);
  for (int i = 0; i < 12; ++i) EXPECT_NE(p->pixels[i], 0xCCu);
}

TEST(Bmp, DitherDiffusesTheErrorAlongEachRow) {
  struct Case {
    int gray;
    const char* row;  // W white, B black
  } cases[] = {
      {128, "WBWBWBWB"}, {200, "WWBWWWBW"}, {64, "BWBBBWBB"}, {255, "WWWWWWWW"}, {0, "BBBBBBBB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gray);
    Page p(8, 2, 0x40000000u | (Gray(c.gray) & 0xFFFFFF));
    p->colorType = 1;
    BmpDither(p.get());
    for (int y = 0; y < 2; ++y)  // every row starts without carried error
      for (int x = 0; x < 8; ++x) {
        uint32_t expect = c.row[x] == 'W' ? 0x40FFFFFFu : 0x40000000u;
        EXPECT_EQ(BmpGetPixel(p.get(), x, y), expect) << x << "," << y;
      }
    EXPECT_EQ(p->colorType, 1);
  }
  // Colour weights: pure green is light (153), pure blue dark (26).
  Page q(2, 1, 0);
  BmpSetPixel(q.get(), 0, 0, Rgb(0, 255, 0));
  BmpSetPixel(q.get(), 1, 0, Rgb(0, 0, 255));
  BmpDither(q.get());
  EXPECT_EQ(BmpGetPixel(q.get(), 0, 0), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(q.get(), 1, 0), kBmpBlack);
  EXPECT_EQ(BmpDither(nullptr), nullptr);
}

TEST(Bmp, ColorTypeClassifiesThePixels) {
  struct Case {
    const char* what;
    uint32_t background, odd;
    int expect;
  } cases[] = {
      {"all white", kBmpWhite, kBmpWhite, 0},
      {"all black", kBmpBlack, kBmpBlack, 0},
      {"one mid gray", kBmpWhite, Gray(128), 1},
      {"one colour", kBmpWhite, Rgb(30, 20, 10), 2},
      {"colour after gray", Gray(100), Rgb(1, 2, 3), 2},
      {"near black 3", kBmpWhite, Gray(3), 0},
      {"near white 252", kBmpBlack, Gray(252), 0},
      {"just gray 5", kBmpWhite, Gray(5), 1},
      {"just gray 250", kBmpWhite, Gray(250), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Page p(5, 4, c.background);
    BmpSetPixel(p.get(), 4, 3, c.odd);  // the very last pixel visited
    EXPECT_EQ(BmpColorType(p.get()), c.expect);
  }
  EXPECT_EQ(BmpColorType(nullptr), 0);
}

TEST(Bmp, BitsPerPixelOfEachColourType) {
  int expect[][2] = {{0, 1}, {1, 8}, {2, 24}, {3, 32}, {4, 1}, {-1, 1}};
  for (auto& e : expect) EXPECT_EQ(BmpBitsPerPixel(e[0]), e[1]) << e[0];
}

TEST(Bmp, BlankRowsCountFromTheBottom) {
  Page p(10, 6);
  EXPECT_EQ(BmpBlankRows(p.get()), 6);
  BmpSetPixel(p.get(), 3, 2, Gray(0xF8));  // still near-white
  EXPECT_EQ(BmpBlankRows(p.get()), 6);
  BmpSetPixel(p.get(), 9, 2, Rgb(0xFF, 0xF7, 0xFF));
  EXPECT_EQ(BmpBlankRows(p.get()), 3);
  BmpSetPixel(p.get(), 0, 5, kBmpBlack);
  EXPECT_EQ(BmpBlankRows(p.get()), 0);
}

TEST(Bmp, ShrinkAveragesBoxes) {
  // A row of 4 pixels to 2: the average of the first two, then the third.
  Page p(4, 1);
  uint32_t row[4] = {Rgb(10, 20, 30), Rgb(30, 40, 50), Rgb(90, 91, 92), Rgb(200, 201, 202)};
  memcpy(p->pixels, row, sizeof row);
  ASSERT_EQ(BmpShrink(p.get(), 2, 1), 1);
  EXPECT_EQ(p->pixels[0] & 0xFFFFFF, Rgb(20, 30, 40) & 0xFFFFFF);
  EXPECT_EQ(p->pixels[1] & 0xFFFFFF, Rgb(90, 91, 92) & 0xFFFFFF);
  EXPECT_EQ(p->width, 4);  // the record keeps its size

  // Vertically: 4 rows to 2 from the bottom of the page up.
  Page v(1, 4);
  for (int m = 0; m < 4; ++m) v->pixels[m] = Gray(m * 40);
  ASSERT_EQ(BmpShrink(v.get(), 1, 2), 1);
  EXPECT_EQ(v->pixels[0] & 0xFF, 20u);  // (0 + 40) / 2
  EXPECT_EQ(v->pixels[1] & 0xFF, 80u);  // memory row 2 alone
}

TEST(Bmp, ShrinkRefusesWithoutTouchingThePixels) {
  struct Case {
    int w, h;
  } cases[] = {{0, 2}, {2, 0}, {5, 2}, {4, 3}, {-1, 1}};
  for (const auto& c : cases) {
    Page p(4, 2);
    faxtest::FillPattern(p.get(), 7);
    std::vector<uint32_t> before(p->pixels, p->pixels + 8);
    EXPECT_EQ(BmpShrink(p.get(), c.w, c.h), 0) << c.w << "x" << c.h;
    EXPECT_EQ(std::vector<uint32_t>(p->pixels, p->pixels + 8), before);
  }
  EXPECT_EQ(BmpShrink(nullptr, 1, 1), 0);
}

TEST(Bmp, FitPagePlacesThePictureOnAFaxPage) {
  // A black page shows where its picture lands; white bottom rows are cut
  // without scaling when that is enough.
  struct Case {
    int w, h, whiteBottomRows, colorType;
    Rect ink;
    int expectType;
  } cases[] = {
      // A4 at 300 dpi: s = 0.666477, a picture of 1652 x 2338 of which the
      // shrink produces 2336 rows: the last two stay white.
      {2480, 3508, 0, 0, {38, 0, 38 + 1652, 2336}, 1},
      {1700, 2200, 0, 0, {14, 69, 14 + 1700, 69 + 2200}, 0},
      {1728, 4676, 0, 2, {432, 0, 432 + 864, 2338}, 2},  // a colour page stays colour
      {3456, 2338, 0, 1, {0, 584, 1728, 584 + 1169}, 1},
      {1728, 2339, 1, 0, {0, 0, 1728, 2338}, 0},          // only a white row is cut
      {1728, 2400, 62, 0, {0, 0, 1728, 2338}, 0},
      // One inked row too many: scaled to 1683 x 2279, of which the shrink
      // produces 1682 x 2277.
      {1728, 2400, 61, 0, {22, 0, 22 + 1682, 2277}, 1},
      {1727, 2337, 0, 0, {0, 0, 1727, 2337}, 0},          // an odd remainder goes right and down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Page p(c.w, c.h, kBmpBlack);
    for (int y = c.h - c.whiteBottomRows; y < c.h; ++y) memset(BmpGetRow(p.get(), y), 0xFF, size_t(c.w) * 4);
    p->colorType = c.colorType;
    p->text = strdup("page text");
    BmpFitPage(p.get(), 1728, 2338);
    ASSERT_NE(p->pixels, nullptr);
    EXPECT_EQ(p->width, 1728);
    EXPECT_EQ(p->height, 2338);
    EXPECT_EQ(InkBox(p.get()), c.ink);
    EXPECT_EQ(p->colorType, c.expectType);
    ASSERT_NE(p->text, nullptr);
    EXPECT_STREQ(p->text, "page text");
    EXPECT_EQ(p->dc, nullptr);
  }
}

// Rows (or columns) of a page that hold a pixel darker than mid-gray.
std::vector<int> DarkLines(const Bmp* b, bool rows) {
  std::vector<int> lines;
  int n = rows ? b->height : b->width, m = rows ? b->width : b->height;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j)
      if ((BmpGetPixel(b, rows ? j : i, rows ? i : j) & 0xFF) < 128) {
        lines.push_back(i);
        break;
      }
  return lines;
}

// A shrunk page can come out a row or column short of the size asked for;
// what lies beyond is stale source, never part of the fitted page. Each page
// carries a black line exactly where those stale rows or columns come from
// (around the picture's size): it must appear only where it is scaled to,
// not again at the edge of the picture.
TEST(Bmp, FitPageTakesOnlyWhatTheShrinkProduced) {
  struct Case {
    int w, h;
  } cases[] = {{2480, 3508}, {1728, 2400}, {1728, 2500}, {1728, 2801}, {1728, 3000}, {1728, 4000},
               {1729, 2338}, {1750, 2338}, {1800, 2338}, {1901, 2338}, {2200, 2338}, {2000, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    double s = std::min(1728.0 / c.w, 2338.0 / c.h);
    int pw = int(unsigned(c.w * s)), ph = int(unsigned(c.h * s));
    int dx = (1728 - pw) / 2, dy = (2338 - ph) / 2;
    for (bool rows : {true, false}) {
      SCOPED_TRACE(rows ? "line across" : "line down");
      int size = rows ? c.h : c.w, picture = rows ? ph : pw, offset = rows ? dy : dx;
      // Memory rows (bottom up) and columns picture - 2 .. picture + 1.
      int first = rows ? c.h - 1 - (picture + 1) : picture - 2;
      int last = rows ? c.h - 1 - (picture - 2) : picture + 1;
      first = std::max(first, 0);
      last = std::min(last, size - 1);
      Page p(c.w, c.h);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
          if (int v = rows ? y : x; v >= first && v <= last) BmpSetPixel(p.get(), x, y, kBmpBlack);
      if (rows) memset(BmpGetRow(p.get(), c.h - 1), 0, size_t(c.w) * 4);  // no white bottom to crop
      BmpFitPage(p.get(), 1728, 2338);
      ASSERT_EQ(p->width, 1728);
      ASSERT_EQ(p->height, 2338);
      std::vector<int> dark = DarkLines(p.get(), rows);
      ASSERT_FALSE(dark.empty());
      int from = offset + int(first * s) - 3, to = offset + int(last * s) + 3;
      for (int line : dark) {
        if (rows && line >= offset + picture - 3) continue;  // the black bottom row
        EXPECT_TRUE(line >= from && line <= to) << "dark at " << line << ", expected " << from << ".." << to;
      }
    }
  }
}

// A4 at 300 dpi: a line at rows 1170-1171 lies in the fitted page near row
// 780, and the page starts with white rows.
TEST(Bmp, FitPageOfAnA4PageStartsWithItsOwnTopRows) {
  Page p(2480, 3508);
  for (int y : {1170, 1171}) memset(BmpGetRow(p.get(), y), 0, 2480 * 4);
  memset(BmpGetRow(p.get(), 3507), 0, 2480 * 4);
  BmpFitPage(p.get(), 1728, 2338);
  std::vector<int> dark = DarkLines(p.get(), true);
  ASSERT_GE(dark.size(), 2u);
  EXPECT_GE(dark.front(), 775);
  EXPECT_LE(dark.front(), 782);
  EXPECT_EQ(BmpGetPixel(p.get(), 800, 0), kBmpWhite);
  EXPECT_EQ(BmpGetPixel(p.get(), 800, 1), kBmpWhite);
}

// A page so long or wide that a scaled side would round to 0 keeps one row
// or column of it, and is fitted all the same.
TEST(Bmp, FitPageOfAVeryLongOrWidePage) {
  struct Case {
    int w, h;
  } cases[] = {{20000, 10}, {10, 20000}, {32768, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Page p(c.w, c.h, kBmpBlack);
    BmpFitPage(p.get(), 1728, 2338);
    EXPECT_EQ(p->width, 1728);
    EXPECT_EQ(p->height, 2338);
    EXPECT_NE(InkBox(p.get()), (Rect{0, 0, 0, 0}));
  }
}

TEST(Bmp, FitPageKeepsTheTopLeftOfAnUnscaledPicture) {
  Page p(1700, 2200);
  BmpSetPixel(p.get(), 0, 0, Rgb(1, 2, 3));
  BmpSetPixel(p.get(), 1699, 2199, Rgb(4, 5, 6));
  BmpFitPage(p.get(), 1728, 2338);
  EXPECT_EQ(BmpGetPixel(p.get(), 14, 69), Rgb(1, 2, 3));
  EXPECT_EQ(BmpGetPixel(p.get(), 14 + 1699, 69 + 2199), Rgb(4, 5, 6));
}

TEST(Bmp, FitPageOfAFaxPageChangesNothing) {
  Page p(1728, 2338);
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  GdiDC* dc = p->dc;
  uint32_t* pixels = p->pixels;
  BmpFitPage(p.get(), 1728, 2338);
  EXPECT_EQ(p->dc, dc);
  EXPECT_EQ(p->pixels, pixels);
}

TEST(Bmp, DrawingContextSharesThePixels) {
  Page p(6, 4);
  BmpSetPixel(p.get(), 2, 1, Rgb(9, 8, 7));
  ASSERT_EQ(BmpCreateDC(p.get()), 1);
  ASSERT_NE(p->dc, nullptr);
  ASSERT_NE(p->bitmap, nullptr);
  EXPECT_EQ(BmpGetPixel(p.get(), 2, 1), Rgb(9, 8, 7));  // carried over
  EXPECT_EQ(BmpCreateDC(p.get()), 1);                   // a second call changes nothing

  // What is drawn through the context is what the page reads.
  Page src(2, 2, Rgb(1, 1, 1));
  BmpSetPixel(src.get(), 0, 0, Rgb(5, 5, 5));
  BmpBlit(p->dc, 3, 1, src.get());
  EXPECT_EQ(BmpGetPixel(p.get(), 3, 1), Rgb(5, 5, 5));
  EXPECT_EQ(BmpGetPixel(p.get(), 4, 2), Rgb(1, 1, 1));
  EXPECT_EQ(BmpGetPixel(p.get(), 5, 1), kBmpWhite);
  EXPECT_NE(src->dc, nullptr);  // the source got its context on the way

  // Clipped at the target's edges, in every direction.
  BmpBlitRect(p->dc, 5, 3, -1, -1, src.get());
  EXPECT_EQ(BmpGetPixel(p.get(), 5, 3), Rgb(5, 5, 5));
  BmpBlitRect(p->dc, -1, -1, -1, -1, src.get());
  EXPECT_EQ(BmpGetPixel(p.get(), 0, 0), Rgb(1, 1, 1));
  // A part of the source only.
  BmpBlitRect(p->dc, 0, 3, 1, 1, src.get());
  EXPECT_EQ(BmpGetPixel(p.get(), 0, 3), Rgb(5, 5, 5));
  EXPECT_EQ(BmpGetPixel(p.get(), 1, 3), kBmpWhite);

  // The screen takes a copy and shows nothing; a NULL page does nothing.
  BmpBlit(nullptr, 0, 0, src.get());
  BmpBlit(p->dc, 0, 0, nullptr);
}

TEST(Bmp, BlitOntoItselfMayOverlap) {
  // The page moved by (dx, dy) onto itself, as the transmission report moves
  // a page down: every pixel must come from the original picture.
  struct Case {
    int dx, dy;
  } cases[] = {{0, 600}, {0, -600}, {3, 0}, {-3, 0}, {5, 7}, {-5, -7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
    Page p(40, 1000);
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 40; ++x) BmpSetPixel(p.get(), x, y, 0xFF000000u | uint32_t(y << 8 | x));
    ASSERT_EQ(BmpCreateDC(p.get()), 1);
    BmpBlit(p->dc, c.dx, c.dy, p.get());
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 40; ++x) {
        int sx = x - c.dx, sy = y - c.dy;
        uint32_t expect = sx >= 0 && sx < 40 && sy >= 0 && sy < 1000 ? 0xFF000000u | uint32_t(sy << 8 | sx)
                                                                      : 0xFF000000u | uint32_t(y << 8 | x);
        ASSERT_EQ(BmpGetPixel(p.get(), x, y), expect) << x << "," << y;
      }
  }
}

}  // namespace
