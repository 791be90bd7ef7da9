// Text and shapes for drawing contexts (gdi.h): fonts rendered through
// FreeType without anti-aliasing, so that every glyph pixel is pure black and
// survives the fax coder, which takes only black pixels as black.
//
// Fonts are named as on the office desktop: "Terminal" is drawn with DejaVu
// Sans Mono, "Arial" (and any other face) with Liberation Sans, which has the
// same letter widths; a weight of 600 or more takes the bold cut. Texts are
// Windows-1252 bytes. Text is black on an opaque white cell, as a fresh
// context draws it. Each font has a FreeType instance of its own, so threads
// that draw with their own fonts never share state.
#pragma once
#include <cstdint>

#include "gdi.h"

// A font description (the fields of a LOGFONT). A negative height is the
// character height in pixels, a positive one the cell height, 0 a default
// of 16 pixels.
struct GdiLogFont {
  int32_t height;
  int32_t width;
  int32_t escapement;
  int32_t orientation;
  int32_t weight;
  uint8_t italic;
  uint8_t underline;
  uint8_t strikeOut;
  uint8_t charSet;
  uint8_t outPrecision;
  uint8_t clipPrecision;
  uint8_t quality;
  uint8_t pitchAndFamily;
  char faceName[32];
};

struct GdiRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Text drawing flags (the DrawText format bits that are served).
constexpr uint32_t DT_LEFT = 0x0;
constexpr uint32_t DT_CENTER = 0x1;
constexpr uint32_t DT_RIGHT = 0x2;
constexpr uint32_t DT_SINGLELINE = 0x20;
constexpr uint32_t DT_NOCLIP = 0x100;
constexpr uint32_t DT_CALCRECT = 0x400;
constexpr uint32_t DT_NOPREFIX = 0x800;

// Loads the font file of the description; NULL with the last error 2 when
// the file cannot be loaded (logged once per face), 8 without memory, 87 for
// NULL.
GdiFont* GdiCreateFontIndirect(const GdiLogFont* lf);
// Makes the font files be looked for in dir alone (NULL: the system's font
// folders again). For tests of a missing font.
void GdiSetFontFolder(const char* dir);
// Releases a font; the caller first deselects it from every context. NULL is
// ignored.
void GdiDeleteFont(GdiFont* font);
// Cell metrics of a font in pixels: ascent above and descent below the
// baseline. 1, or 0 for NULL.
int GdiFontMetrics(const GdiFont* font, int* ascent, int* descent);
// Width in pixels of len bytes of text (-1: up to the terminator) on one
// line: the sum of the glyph advances, no kerning. 0 for NULL arguments.
int GdiTextExtent(const GdiFont* font, const char* text, int len);

// Draws text (len bytes, -1 up to the terminator) in the context's font into
// rect: lines break at CR and LF unless DT_SINGLELINE; each line starts at
// rect.left, ends at rect.right (DT_RIGHT) or is centred between them
// (DT_CENTER); the first line's cell top is rect.top. Without DT_NOCLIP the
// ink is clipped to rect; without DT_NOPREFIX "&&" draws "&" and a single "&"
// is dropped. DT_CALCRECT draws nothing and sets rect's right and bottom to
// the text's extent. Returns the height of the text, 0 when the context has
// no font or the arguments are NULL.
int GdiDrawText(GdiDC* dc, const char* text, int len, GdiRect* rect, uint32_t format);
// Draws a rectangle with the default pen and brush: a one-pixel black outline
// from (left, top) to (right - 1, bottom - 1), the inside white. 1, or 0
// when the context has no surface.
int GdiRectangle(GdiDC* dc, int left, int top, int right, int bottom);
// Fills the rectangle (right and bottom excluded) with a pixel value,
// clipped to the surface. 1, or 0 without a surface.
int GdiFillRect(GdiDC* dc, const GdiRect* rect, uint32_t value);
