/*
 * Stamps a three-part headline onto fax pages and blends a logo into them, along two paths.
 * CopyTIFFWithHeadline rewrites a TIFF page by page. SendPageReader hands the send path one
 * fitted, logo-blended, dithered and stamped page at a time, which TIFFFileToSFFPages encodes into
 * one SFF buffer. Each path creates the bold Terminal font once per document, takes the date once
 * so all pages match, and carries on without a headline if the font fails. StampPages selects the
 * font into each page's context, measures the texts, places them through HeadlineLayout and then
 * restores the previous font.
 */
#include "headline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "faxpage.h"
#include "files.h"
#include "log.h"
#include "pngfile.h"
#include "sff.h"
#include "strhelpers.h"
#include "systhread.h"
#include "tiffpage.h"
#include "timetext.h"

namespace {

// The distance of the headline texts from both page edges. kTop is the cell top of every text.
constexpr int kMargin = 100;
constexpr int kTop = 7;

std::mutex g_programPathLock;
std::string g_programPath;  // LogoSetProgramPath's override; empty: the real one

GdiFont* CreateHeadlineFont() {
  GdiLogFont lf{};
  // Negative: a 32-pixel character height. A weight of 700 picks the bold file.
  lf.height = -32;
  lf.weight = 700;
  lf.quality = 4;
  lf.pitchAndFamily = 1;
  StrLCopy(lf.faceName, "Terminal", sizeof lf.faceName);
  return GdiCreateFontIndirect(&lf);
}

}  // namespace

HeadlinePositions HeadlineLayout(int W, int wL, int wM, int wR) {
  // The gap left between the texts; the middle text sits in its centre (the
  // halving truncates toward zero, so a negative gap moves it left).
  int gap = (W - kMargin) - wR - wM - wL - kMargin;
  // With W 1728 and widths 300, 200 and 400, gap = 1628 - 400 - 200 - 300 - 100 = 628. The middle
  // text then starts at 300 + 100 + 314 = 714, leaving 314 pixels on each side of it.
  return HeadlinePositions{kMargin, wL + kMargin + gap / 2, W - kMargin};
}

int TextWidth(GdiDC* dc, const char* text) {
  GdiRect r{0, 0, 0, 0};
  // Measured from a zero rectangle, so r.right is the widest line's width. GdiDrawText returns 0
  // without a font, which gives 0 here.
  if (!text || !GdiDrawText(dc, text, -1, &r, DT_CALCRECT)) return 0;
  return r.right;
}

int DrawTextAt(GdiDC* dc, int x, int y, const char* text, uint32_t flags) {
  // A zero-size rectangle at (x, y). DT_NOCLIP is required, because clipping to this empty
  // rectangle would hide all the ink.
  GdiRect r{x, y, x, y};
  return GdiDrawText(dc, text ? text : "", -1, &r, flags | DT_NOPREFIX | DT_NOCLIP);
}

namespace {

// Stamps pages first .. first + n - 1 of a document of total pages, W wide,
// with the date text given.
void StampPages(Bmp* pages, int n, int first, int total, int W, GdiFont* font, const char* left,
                const char* middle, const char* date) {
  for (int i = 0; i < n; ++i) {
    Bmp* page = &pages[i];
    // A page whose context cannot be created goes without a headline, and the remaining pages are
    // still stamped.
    if (!BmpCreateDC(page)) continue;
    // The old font is put back afterwards, so the context keeps no pointer to this font once the
    // caller deletes it.
    GdiFont* previous = GdiSelectFont(page->dc, font);
    char right[64];
    // Numbering from first lets a single page stamped alone still show its place in the whole
    // document.
    snprintf(right, sizeof right, "%s %d/%d", date, first + i + 1, total);
    HeadlinePositions at = HeadlineLayout(W, TextWidth(page->dc, left), TextWidth(page->dc, middle),
                                          TextWidth(page->dc, right));
    DrawTextAt(page->dc, at.left, kTop, left, 0);
    DrawTextAt(page->dc, at.middle, kTop, middle, 0);
    DrawTextAt(page->dc, at.rightEnd, kTop, right, DT_RIGHT);
    GdiSelectFont(page->dc, previous);
  }
}

void LogNoFont() { Log("headline error: can't load the headline font; the pages go without a headline"); }

}  // namespace

int HeadlineStamp(Bmp* pages, int count, const char* leftText, const char* middleText, int32_t t) {
  if (!pages || count <= 0) return 0;
  GdiFont* font = CreateHeadlineFont();
  if (!font) return 0;
  char date[32];  // "dd.mm.yyyy hh:mm": the right text always fits its 64 bytes
  TimeFormat(t, date, sizeof date, "%d.%m.%Y %H:%M");
  StampPages(pages, count, 0, count, pages[0].width, font, leftText ? leftText : "", middleText ? middleText : "",
             date);
  GdiDeleteFont(font);
  return 1;
}

int CopyTIFFWithHeadline(const char* dstPath, const char* srcPath, const char* leftText,
                         const char* middleText) {
  if (!dstPath || !srcPath || !FileExists(srcPath)) {
    Log("CopyTIFFWithHeadline: can't open <%s>", srcPath ? srcPath : "");
    return 0;
  }
  // Page by page: the document may be as long as the page budget allows.
  TIFFPageReader* reader = TIFFReaderOpen(srcPath);
  // A count of 0, or one above kFaxMaxPages, refuses the whole document before the writer is
  // opened.
  int count = TIFFReaderPageCount(reader, kFaxMaxPages);
  if (count > kFaxMaxPages) Log("fax error: the document has more than %d pages", kFaxMaxPages);
  int result = 0;
  TIFFFileWriter* out = count > 0 && count <= kFaxMaxPages ? TIFFWriterOpen(dstPath, count, 3) : nullptr;
  if (out) {
    // A missing font costs the headline, not the document.
    GdiFont* font = CreateHeadlineFont();
    if (!font) LogNoFont();
    char date[32];  // taken once, so that every page shows the same
    TimeFormat(0, date, sizeof date, "%d.%m.%Y %H:%M");
    bool ok = true;
    int W = 0;
    // The first failure ends the loop. ok then reaches TIFFWriterClose, whose result is returned.
    for (int i = 0; ok && i < count; ++i) {
      Bmp page{};
      ok = TIFFReaderNext(reader, &page, kFaxMaxPagePixels) == 1 && BmpCreateDC(&page);
      if (!ok) Log("fax error: page %d of the document can't be read; nothing is copied", i + 1);
      if (ok) {
        // Every page is placed by the first page's width, as HeadlineStamp does.
        if (i == 0) W = page.width;
        if (font) StampPages(&page, 1, i, count, W, font, leftText ? leftText : "", middleText ? middleText : "", date);
        ok = TIFFWriterPage(out, &page) == 1;
      }
      BmpDestroy(&page);
    }
    if (font) GdiDeleteFont(font);
    result = TIFFWriterClose(out, ok);
  }
  TIFFReaderClose(reader);
  return result;
}

// Carries state from SendPagesOpen through SendPagesNext to SendPagesClose. font is NULL when
// there is no headline or it failed to load, and then pages get neither a context nor a stamp.
struct SendPageReader {
  TIFFPageReader* reader = nullptr;
  int count = 0;  // the document's pages, within the budget
  int next = 0;   // the index of the next page
  GdiFont* font = nullptr;
  std::string left, middle;
  char date[32] = "";  // taken once, so that every page shows the same
};

SendPageReader* SendPagesOpen(const char* path, const HeadlineTexts* headline, int* count) {
  if (count) *count = 0;
  TIFFPageReader* reader = path ? TIFFReaderOpen(path) : nullptr;
  const int n = TIFFReaderPageCount(reader, kFaxMaxPages);
  if (count) *count = n;
  if (n > kFaxMaxPages) Log("fax error: the document has more than %d pages; it is not converted", kFaxMaxPages);
  // An empty document, one over the budget and a failed allocation all close the TIFF reader
  // below.
  SendPageReader* r = n > 0 && n <= kFaxMaxPages ? new (std::nothrow) SendPageReader : nullptr;
  if (!r) {
    TIFFReaderClose(reader);
    return nullptr;
  }
  r->reader = reader;
  r->count = n;
  if (headline) {
    r->font = CreateHeadlineFont();
    if (!r->font) LogNoFont();  // the fax goes without its headline
    r->left = headline->left ? headline->left : "";
    r->middle = headline->middle ? headline->middle : "";
    TimeFormat(0, r->date, sizeof r->date, "%d.%m.%Y %H:%M");
  }
  return r;
}

int SendPagesNext(SendPageReader* r, Bmp* page) {
  // After count pages every call returns 0, even if the file holds more.
  if (!r || !page || r->next >= r->count) return 0;
  int got = TIFFReaderNext(r->reader, page, kFaxMaxPagePixels);
  // The file ended before its counted pages; that becomes a read error so an early end is never
  // taken for the last page.
  if (got == 0) got = kTiffReadError;  // the document ends before its last page
  if (got == 1) {
    // On the fax page, as the conversion places it: nothing beyond its
    // width is cut off by the coder.
    BmpFitPage(page, kFaxWidth, kFaxHeight);
    // Any fit short of exactly the fax size is reported as out of memory. A context is made only
    // when there is a font to draw with.
    if (page->width != kFaxWidth || page->height != kFaxHeight || (r->font && !BmpCreateDC(page)))
      got = kTiffOutOfMemory;
  }
  if (got != 1) {
    BmpDestroy(page);
    return got;
  }
  // The logo is blended in colour and the page is then dithered. The headline comes last, so its
  // pure black text is not dithered.
  BmpApplyLogo(page, 1);
  BmpDither(page);
  page->colorType = 0;  // black and white from here on, as the fax receives it
  // The headline goes onto the black-and-white page, so its text stays
  // sharp.
  if (r->font) StampPages(page, 1, r->next, r->count, kFaxWidth, r->font, r->left.c_str(), r->middle.c_str(), r->date);
  ++r->next;
  return 1;
}

void SendPagesClose(SendPageReader* r) {
  if (!r) return;
  TIFFReaderClose(r->reader);
  if (r->font) GdiDeleteFont(r->font);
  delete r;
}

uint8_t* TIFFFileToSFFPages(const char* path, int* sffLen, int* pages, const HeadlineTexts* headline) {
  int count = 0;
  SendPageReader* reader = SendPagesOpen(path, headline, &count);
  if (!reader) return nullptr;
  SFFBuilder builder;
  SFFBuilderInit(&builder, count);
  for (int i = 0; i < count && builder.ok; ++i) {
    Bmp page{};
    // One unreadable page marks the builder failed and ends the whole conversion.
    if (SendPagesNext(reader, &page) != 1) {
      Log("fax error: page %d of the document can't be read; nothing is converted", i + 1);
      builder.ok = false;
      break;
    }
    SFFBuilderPage(&builder, &page);
    BmpDestroy(&page);
  }
  SendPagesClose(reader);
  // Reached after a failure as well, with builder.ok false. The page count is reported only when a
  // buffer comes back.
  uint8_t* sff = SFFBuilderFinish(&builder, sffLen);
  if (sff && pages) *pages = count;
  return sff;
}

uint8_t* TIFFFileToSFFWithHeadline(const char* path, int* sffLen, int* pages, const char* leftText,
                                   const char* middleText) {
  // A missing file is logged here, because SendPagesOpen would only return NULL for it.
  if (!path || !FileExists(path)) {
    Log("error: can't open <%s>", path ? path : "");
    return nullptr;
  }
  const HeadlineTexts headline{leftText, middleText};
  return TIFFFileToSFFPages(path, sffLen, pages, &headline);
}

void LogoSetProgramPath(const char* path) {
  std::lock_guard<std::mutex> guard(g_programPathLock);
  g_programPath = path ? path : "";
}

int LogoPath(char* out, unsigned size) {
  if (!out || size == 0) return 0;
  std::string program;
  {
    std::lock_guard<std::mutex> guard(g_programPathLock);
    program = g_programPath;
  }
  if (program.empty()) {
    char dir[4096], name[1024];
    if (!ModuleDir(nullptr, dir, sizeof dir) || !ModuleFileName(nullptr, name, sizeof name)) return 0;
    program = std::string(dir) + name;
  }
  // The check leaves room for the terminator, and ReplaceExtension then works in place within
  // size.
  if (program.size() >= size) return 0;
  memcpy(out, program.c_str(), program.size() + 1);
  return ReplaceExtension(out, size, ".png");
}

int BmpApplyLogo(Bmp* pages, int count) {
  if (!pages || count <= 0) return 0;
  char path[4096];
  if (!LogoPath(path, sizeof path) || !FileExists(path)) return 0;
  Bmp* logo = nullptr;
  if (PNGRead(&logo, path) != 1 || !logo) return 0;
  for (int i = 0; i < count; ++i) {
    Bmp* page = &pages[i];
    // Only the overlap of page and logo is blended, starting from row 0 and column 0 of both.
    int rows = page->height < logo->height ? page->height : logo->height;
    int cols = page->width < logo->width ? page->width : logo->width;
    for (int y = 0; y < rows; ++y) {
      uint32_t* target = BmpGetRow(page, y);
      const uint32_t* source = BmpGetRow(logo, y);
      if (!target || !source) continue;
      for (int x = 0; x < cols; ++x) {
        uint32_t p = target[x], l = source[x];
        uint32_t a = l >> 24;
        uint32_t blended = 0xFF000000u;
        // Covers the three colour bytes, and the top byte becomes 255. With page 255, logo 0 and a
        // 128, the result is (255 x 127 + 0) / 255 = 127.
        for (int shift = 0; shift <= 16; shift += 8) {
          uint32_t pv = (p >> shift) & 0xFF, lv = (l >> shift) & 0xFF;
          blended |= ((pv * (255 - a) + lv * a) / 255) << shift;
        }
        target[x] = blended;
      }
    }
  }
  BmpFree(logo);
  return 1;
}

int DrawPNG(GdiDC* dc, int x, int y, const char* pngPath) {
  Bmp* picture = nullptr;
  if (PNGRead(&picture, pngPath) != 1 || !picture) return 0;
  BmpBlitRect(dc, x, y, -1, -1, picture);
  BmpFree(picture);
  return 1;
}

int DrawPNGInBox(GdiDC* dc, int x, int y, int boxWidth, int boxHeight, const char* pngPath) {
  Bmp* picture = nullptr;
  if (PNGRead(&picture, pngPath) != 1 || !picture) return 0;
  int cx = picture->width, cy = picture->height;
  // A 150-pixel-wide picture in a 200-pixel box starts 25 pixels in. A 300-pixel-wide one is
  // copied only for its first 200 columns.
  if (boxWidth > cx) x += (boxWidth - cx) / 2;
  else cx = boxWidth;
  if (boxHeight > cy) y += (boxHeight - cy) / 2;
  else cy = boxHeight;
  BmpBlitRect(dc, x, y, cx, cy, picture);
  BmpFree(picture);
  return 1;
}
