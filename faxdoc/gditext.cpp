/*
 * Renders text and fills rectangles into the surface selected into a drawing context, drawing
 * FreeType glyphs as one-bit bitmaps. A font owns its FreeType library and face, plus a pixel
 * ascent and descent worked out when it is created. GdiDrawText splits the text into lines and
 * measures each line with the same rounded advances that GdiTextExtent sums. It then hands each
 * line to DrawLine, which paints a white cell and sets black pixels from each glyph bitmap. All
 * drawing goes through Surface, which maps top-down page rows onto the surface's bottom-up memory
 * rows.
 */
#include "gditext.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "lasterror.h"
#include "log.h"
#include "strhelpers.h"

// GdiDeleteFont releases both handles. ascent plus descent is the line height that every text call
// uses.
struct GdiFont {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  int ascent = 0;
  int descent = 0;
};

namespace {

constexpr uint32_t kInk = 0xFF000000;
constexpr uint32_t kPaper = 0xFFFFFFFF;

// Unicode of the Windows-1252 bytes 0x80 to 0x9F (0 where the code page has
// no character); every other byte is its own code point.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes 0x80 to 0x9F that have no entry in the table are drawn as '?' rather than as code point 0.
uint32_t CodePoint(unsigned char c) {
  if (c >= 0x80 && c <= 0x9F) return kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : '?';
  return c;
}

const char* const kFontDirs[] = {
    "/usr/share/fonts/truetype/dejavu/",
    "/usr/share/fonts/truetype/liberation2/",
    "/usr/share/fonts/truetype/liberation/",
};

// The font file standing in for a desktop face.
std::string FontFileName(const GdiLogFont* lf) {
  // Only the face name Terminal, compared without regard to case, takes the monospaced file. Every
  // other name, including an empty one, gets the sans file.
  bool bold = lf->weight >= 600;
  if (strcasecmp(lf->faceName, "Terminal") == 0)
    return bold ? "DejaVuSansMono-Bold.ttf" : "DejaVuSansMono.ttf";
  return bold ? "LiberationSans-Bold.ttf" : "LiberationSans-Regular.ttf";
}

// Shared by all threads: exchange lets only the first failed load in the process write the log
// line.
std::atomic<bool> g_fontMissingLogged{false};

std::mutex g_fontFolderLock;
std::string g_fontFolder;  // GdiSetFontFolder's folder; empty: kFontDirs

// Rounds to nearest, halves up, for non-negative values: RoundDiv(7, 2) is (7 + 1) / 2 = 4.
int RoundDiv(int64_t a, int64_t b) { return int((a + b / 2) / b); }

// Loads one glyph rendered as a one-bit bitmap; false when the font has no
// such glyph or FreeType fails.
bool LoadGlyph(const GdiFont* font, uint32_t code, bool render) {
  FT_UInt index = FT_Get_Char_Index(font->face, code);
  FT_Int32 flags = FT_LOAD_TARGET_MONO | (render ? FT_LOAD_RENDER : 0);
  return FT_Load_Glyph(font->face, index, flags) == 0;
}

int Advance(const GdiFont* font, uint32_t code) {
  if (!LoadGlyph(font, code, false)) return 0;
  // advance.x is in 26.6 fixed point, and adding 32 before the shift rounds: 1000 (15.6 pixels)
  // becomes 1032 >> 6 = 16. A glyph that fails to load counts as 0 wide.
  return int((font->face->glyph->advance.x + 32) >> 6);
}

// The text as it is drawn: prefix characters resolved, split into lines.
std::vector<std::string> Lines(const char* text, int len, uint32_t format) {
  std::string s(text, len < 0 ? strlen(text) : size_t(len));
  if (!(format & DT_NOPREFIX)) {
    std::string plain;
    for (size_t i = 0; i < s.size(); ++i) {
      // "&&" draws "&", "&x" draws x (the underline is not drawn), a
      // closing "&" nothing.
      if (s[i] == '&' && ++i == s.size()) break;
      // This is a plain byte, or the byte after an '&' that the pre-increment already stepped to.
      // So "A&&B&" gives "A&B": the second '&' is kept and the closing one is dropped.
      plain += s[i];
    }
    s.swap(plain);
  }
  std::vector<std::string> lines;
  if (format & DT_SINGLELINE) {
    lines.push_back(s);
    return lines;
  }
  std::string line;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      lines.push_back(line);
      line.clear();
      // CR LF counts as one break, and a lone CR or LF also ends a line, so "a\r\n\nb" gives "a",
      // "", "b".
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    line += s[i];
  }
  // The last line is always pushed: empty text, or text ending in a break, still adds one empty
  // line to the height.
  lines.push_back(line);
  return lines;
}

struct Clip {
  int left, top, right, bottom;  // right and bottom excluded
};

// The surface as page rows: page row r is memory row height - 1 - r.
struct Surface {
  uint32_t* bits = nullptr;
  int width = 0;
  int height = 0;
  // With height 100, Row(0) is memory row 99. r must lie in 0 to height - 1, which every caller
  // checks first.
  uint32_t* Row(int r) const { return bits + int64_t(height - 1 - r) * width; }
};

bool SurfaceOf(GdiDC* dc, Surface* s) {
  s->bits = GdiBitmapBits(GdiSelectedBitmap(dc), &s->width, &s->height);
  return s->bits != nullptr;
}

void Fill(const Surface& s, Clip c, uint32_t value) {
  // Clamping lets callers pass rectangles that reach past any edge. An empty or inverted result
  // draws nothing.
  c.left = std::max(c.left, 0);
  c.top = std::max(c.top, 0);
  c.right = std::min(c.right, s.width);
  c.bottom = std::min(c.bottom, s.height);
  if (c.left >= c.right || c.top >= c.bottom) return;
  for (int r = c.top; r < c.bottom; ++r) std::fill(s.Row(r) + c.left, s.Row(r) + c.right, value);
}

// Draws one line with its cell top at y and pen start at x.
void DrawLine(const GdiFont* font, const Surface& s, const std::string& line, int x, int y, int width,
              Clip clip) {
  int cellHeight = font->ascent + font->descent;
  // The white cell covers the measured line width and one line height, cut to the clip. Glyph ink
  // may reach past the cell but never past the clip.
  Fill(s, Clip{std::max(x, clip.left), std::max(y, clip.top), std::min(x + width, clip.right),
               std::min(y + cellHeight, clip.bottom)},
       kPaper);
  int baseline = y + font->ascent;
  int pen = x;
  for (unsigned char c : line) {
    uint32_t code = CodePoint(c);
    if (!LoadGlyph(font, code, true)) continue;
    FT_GlyphSlot g = font->face->glyph;
    const FT_Bitmap& b = g->bitmap;
    if (b.pixel_mode == FT_PIXEL_MODE_MONO) {
      for (unsigned row = 0; row < b.rows; ++row) {
        // bitmap_top counts rows up from the baseline to the glyph's top row.
        int py = baseline - g->bitmap_top + int(row);
        if (py < clip.top || py >= clip.bottom || py < 0 || py >= s.height) continue;
        const unsigned char* bits = b.buffer + int64_t(row) * b.pitch;
        uint32_t* target = s.Row(py);
        for (unsigned col = 0; col < b.width; ++col) {
          // Pixels are packed high bit first: column 10 tests byte 1 with mask 0x20.
          if (!(bits[col >> 3] & (0x80 >> (col & 7)))) continue;
          int px = pen + g->bitmap_left + int(col);
          if (px < clip.left || px >= clip.right || px < 0 || px >= s.width) continue;
          target[px] = kInk;
        }
      }
    }
    // The pen moves by the same rounded advance that Advance gives, so drawn widths match
    // GdiTextExtent. A glyph that fails to load moves it by nothing, as it adds nothing there.
    pen += int((g->advance.x + 32) >> 6);
  }
}

}  // namespace

void GdiSetFontFolder(const char* dir) {
  std::lock_guard<std::mutex> guard(g_fontFolderLock);
  g_fontFolder = dir ? dir : "";
  if (!g_fontFolder.empty() && g_fontFolder.back() != '/') g_fontFolder += '/';
}

GdiFont* GdiCreateFontIndirect(const GdiLogFont* lf) {
  if (!lf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  GdiFont* font = new (std::nothrow) GdiFont;
  if (!font) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::string name = FontFileName(lf);
  // A FreeType library per font means fonts used on different threads share no FreeType state.
  if (FT_Init_FreeType(&font->library) != 0) {
    delete font;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::vector<std::string> dirs(std::begin(kFontDirs), std::end(kFontDirs));
  {
    std::lock_guard<std::mutex> guard(g_fontFolderLock);
    if (!g_fontFolder.empty()) dirs.assign(1, g_fontFolder);
  }
  for (const std::string& dir : dirs) {
    if (FT_New_Face(font->library, (dir + name).c_str(), 0, &font->face) == 0) break;
    // Resetting the handle means a null face after the loop signals that every folder failed.
    font->face = nullptr;
  }
  if (!font->face) {
    if (!g_fontMissingLogged.exchange(true)) Log("error: can't load font file '%s'", name.c_str());
    FT_Done_FreeType(font->library);
    delete font;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  FT_Select_Charmap(font->face, FT_ENCODING_UNICODE);
  // The design ascent and descent of the face: the Windows metrics of the
  // OS/2 table where there is one (they give the desktop's cell height).
  int64_t upem = font->face->units_per_EM ? font->face->units_per_EM : 2048;
  int64_t up = font->face->ascender, down = -int64_t(font->face->descender);
  // An OS/2 table whose usWinAscent is zero is ignored, and the face's own ascender and descender
  // stay in use.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(font->face, FT_SFNT_OS2)); os2 && os2->usWinAscent) {
    up = os2->usWinAscent;
    down = os2->usWinDescent;
  }
  int64_t pixels;
  // A positive height is the cell height. For example, with upem 2048 and up + down 2300, a height
  // of 40 gives 40 x 2048 / 2300 = 35.6, so 36 pixels.
  if (lf->height < 0) pixels = -int64_t(lf->height);
  else if (lf->height > 0) pixels = std::max<int64_t>(1, RoundDiv(int64_t(lf->height) * upem, up + down));
  else pixels = 16;
  pixels = std::min<int64_t>(pixels, 4096);
  FT_Set_Pixel_Sizes(font->face, 0, FT_UInt(pixels));
  // At 32 pixels with upem 2048, an up of 1900 gives 1900 x 32 / 2048 = 29.7, so an ascent of 30.
  font->ascent = RoundDiv(up * pixels, upem);
  font->descent = RoundDiv(down * pixels, upem);
  return font;
}

void GdiDeleteFont(GdiFont* font) {
  if (!font) return;
  FT_Done_Face(font->face);
  FT_Done_FreeType(font->library);
  delete font;
}

int GdiFontMetrics(const GdiFont* font, int* ascent, int* descent) {
  if (!font) return 0;
  if (ascent) *ascent = font->ascent;
  if (descent) *descent = font->descent;
  return 1;
}

int GdiTextExtent(const GdiFont* font, const char* text, int len) {
  if (!font || !text) return 0;
  size_t n = len < 0 ? strlen(text) : size_t(len);
  int width = 0;
  for (size_t i = 0; i < n; ++i) width += Advance(font, CodePoint(static_cast<unsigned char>(text[i])));
  return width;
}

int GdiDrawText(GdiDC* dc, const char* text, int len, GdiRect* rect, uint32_t format) {
  const GdiFont* font = GdiCurrentFont(dc);
  if (!font || !text || !rect) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<std::string> lines = Lines(text, len, format);
  const int lineHeight = font->ascent + font->descent;
  const int height = lineHeight * int(lines.size());
  // Only measures: left and top stay as they are, and no surface is needed.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const std::string& line : lines) widest = std::max(widest, GdiTextExtent(font, line.data(), int(line.size())));
    rect->right = rect->left + widest;
    rect->bottom = rect->top + height;
    return height;
  }
  Surface s;
  // Without a surface the height is still returned, so the display context accepts text.
  if (!SurfaceOf(dc, &s)) return height;  // the display: accepted, nothing shown
  Clip clip = (format & DT_NOCLIP) ? Clip{0, 0, s.width, s.height}
                                   : Clip{rect->left, rect->top, rect->right, rect->bottom};
  int y = rect->top;
  for (const std::string& line : lines) {
    int width = GdiTextExtent(font, line.data(), int(line.size()));
    int x = rect->left;
    // DT_RIGHT wins when DT_CENTER is also set. Centring truncates: with a rect 101 wide and text
    // 50 wide, the line starts (101 - 50) / 2 = 25 pixels in.
    if (format & DT_RIGHT) x = rect->right - width;
    else if (format & DT_CENTER) x = rect->left + (rect->right - rect->left - width) / 2;
    DrawLine(font, s, line, x, y, width, clip);
    y += lineHeight;
  }
  return height;
}

int GdiRectangle(GdiDC* dc, int left, int top, int right, int bottom) {
  Surface s;
  if (!SurfaceOf(dc, &s)) return 0;
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  if (right - left < 1 || bottom - top < 1) return 1;
  Fill(s, Clip{left, top, right, bottom}, kInk);
  // Paints the whole box black, then whitens all but a one-pixel border. A 3 x 3 box keeps one
  // white pixel, while 2 or fewer pixels in either direction stays solid black.
  if (right - left > 2 && bottom - top > 2) Fill(s, Clip{left + 1, top + 1, right - 1, bottom - 1}, kPaper);
  return 1;
}

int GdiFillRect(GdiDC* dc, const GdiRect* rect, uint32_t value) {
  Surface s;
  if (!rect || !SurfaceOf(dc, &s)) return 0;
  Fill(s, Clip{rect->left, rect->top, rect->right, rect->bottom}, value);
  return 1;
}
