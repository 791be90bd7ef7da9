// Drawing contexts over 32-bit page pixels: the memory-DC part of the
// drawing layer that page bitmaps are drawn through.
//
// A bitmap surface holds 32-bit pixels (bytes blue, green, red, alpha), rows
// stored bottom-up; drawing coordinates are top-down as on a page: row 0 is
// the top, which is the surface's last memory row. A memory context draws
// into the surface selected into it; what is drawn and what a page reads
// through its pixel pointer are the same memory. Failed calls leave the
// thread's last error (GetLastError): 8 for missing memory, 87 for a bad
// argument.
#pragma once
#include <cstdint>

struct GdiBitmap;
struct GdiDC;
struct GdiFont;  // gditext.h

// A memory context with no surface selected; NULL when memory runs out.
GdiDC* GdiCreateMemoryDC();
// The screen's context. There is no screen here: drawing into it is
// accepted and shows nothing.
GdiDC* GdiCreateDisplayDC();
// Releases a context (not the surface selected into it). NULL is ignored.
void GdiDeleteDC(GdiDC* dc);

// A bottom-up 32-bit surface of width x height pixels (1 to 32768 each),
// pixels zeroed, its memory in *bits; NULL when the size is refused or memory
// runs out.
GdiBitmap* GdiCreateDIBSection(int width, int height, uint32_t** bits);
// Releases a surface and its pixels. NULL is ignored.
void GdiDeleteBitmap(GdiBitmap* bitmap);
// Selects the surface into a memory context; 1, or 0 for NULL arguments or a
// display context.
int GdiSelectBitmap(GdiDC* dc, GdiBitmap* bitmap);

// Copies the rectangle (sx, sy, cx, cy) of src to (x, y) of dst (SRCCOPY),
// clipped to both surfaces. Source and target may be the same surface and
// overlap. Returns 1, or 0 when either context is NULL or has no surface
// (the display takes every copy and shows nothing: 1).
int GdiBitBlt(GdiDC* dst, int x, int y, int cx, int cy, GdiDC* src, int sx, int sy);

// The surface selected into a context, or NULL (none, or the display).
GdiBitmap* GdiSelectedBitmap(const GdiDC* dc);
// The pixels of a surface with its width and height; NULL for NULL.
uint32_t* GdiBitmapBits(const GdiBitmap* bitmap, int* width, int* height);
// Selects a font (gditext.h) into a context for its text calls and returns
// the font selected before (NULL: none). The context does not own the font.
GdiFont* GdiSelectFont(GdiDC* dc, GdiFont* font);
// The font selected into a context, NULL when none.
GdiFont* GdiCurrentFont(const GdiDC* dc);
