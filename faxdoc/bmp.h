// Page bitmap: one document page as 32-bit pixels, the in-memory form of a
// page for every reader and writer of the fax library.
//
// A pixel is 0xAARRGGBB (bytes blue, green, red, alpha); white is 0xFFFFFFFF,
// black 0xFF000000. Rows follow each other without gaps and are stored
// bottom-up: memory row m holds page row height - 1 - m, page row 0 being the
// top of the page. A document is a malloc'ed array of Bmp records and a page
// count; the caller releases it with BmpFreePages (each page with BmpDestroy,
// then the array).
#pragma once
#include <cstddef>
#include <cstdint>

#include "gdi.h"

struct Bmp {
  GdiDC* dc;           // drawing context; NULL until BmpCreateDC
  GdiBitmap* bitmap;   // surface selected into dc; NULL until BmpCreateDC
  uint32_t* pixels;    // width x height pixels: heap block, or the surface's bits
  int32_t width;       // 1 to 32768
  int32_t height;      // 1 to 32768
  int32_t colorType;   // 0 bilevel, 1 gray, 2 colour
  char* text;          // heap copy of the page's description text, or NULL
};

constexpr int32_t kBmpMaxSide = 32768;

// A black-and-white page as packed rows: the compact form of the usual fax
// page (1728 x 2338 pixels in half a megabyte instead of sixteen), which the
// fax writers code straight from its bits. Rows run from the top of the page;
// the most significant bit of a byte is its leftmost pixel; a set bit is
// black. Bits beyond the width in a row's last byte are 0.
struct BitPage {
  uint8_t* bits;     // height rows of stride bytes
  int32_t width;     // 1 to 32768
  int32_t height;    // 1 to 32768
  int32_t stride;    // (width + 7) / 8
  char* text;        // heap copy of the page's description text, or NULL
};
// Clears the record, then gives it a white width x height page. 1, or 0 for a
// NULL record, a side out of range or missing memory (record left cleared).
int BitPageInit(BitPage* page, int width, int height);
// Releases bits and text; the pointers become NULL.
void BitPageDestroy(BitPage* page);
// Page row y (from the top).
inline uint8_t* BitPageRow(const BitPage* page, int y) { return page->bits + size_t(y) * size_t(page->stride); }
// The bits of a row's last byte that lie within the width.
inline uint8_t BitRowTailMask(int width) { return uint8_t(0xFF00 >> ((width - 1) % 8 + 1)); }
// Sets pixels from .. to - 1 of a packed row black.
void BitRowSet(uint8_t* row, uint32_t from, uint32_t to);
constexpr uint32_t kBmpWhite = 0xFFFFFFFF;
constexpr uint32_t kBmpBlack = 0xFF000000;

// A new record set up as BmpInit does; NULL for a width or height of 0 or
// less, or missing memory.
Bmp* BmpCreate(int width, int height, uint32_t fill);
// Clears the record, then gives it width x height heap pixels of value fill
// (sides above 32768 become 32768). 1, or 0 for a NULL record, a side of 0 or
// less (record left cleared) or missing memory ("BmpInit: out of memory error").
int BmpInit(Bmp* bmp, int width, int height, uint32_t fill);
// BmpInit without the fill, for a reader that sets every pixel itself: the
// pixels hold whatever the allocator left in them.
int BmpInitUnfilled(Bmp* bmp, int width, int height);
// Releases context, surface or heap pixels and text; the pointers become NULL.
void BmpDestroy(Bmp* bmp);
// BmpDestroy, then frees the record.
void BmpFree(Bmp* bmp);
// Releases a document: BmpDestroy on pages[0 .. count - 1], then frees the
// array. NULL does nothing.
void BmpFreePages(Bmp* pages, int count);
// Sets every pixel; returns the number of pixels set (0 for NULL).
int BmpFill(Bmp* bmp, uint32_t value);

// Moves the pixels into a surface with a drawing context, so that drawing and
// pixel access share memory. 1 (also when the page has a context already) or
// 0 with a "BmpCreateDC: ..." log line; the page then keeps its heap pixels.
int BmpCreateDC(Bmp* bmp);
// Copies the page's rectangle (0, 0, cx, cy) to (x, y) of targetDC; cx or cy
// below 0 mean the page's width or height. Creates the page's context first
// when it has none. A NULL targetDC is the screen; a NULL bmp does nothing.
void BmpBlitRect(GdiDC* targetDC, int x, int y, int cx, int cy, Bmp* bmp);
// The whole page to (x, y) of targetDC.
void BmpBlit(GdiDC* targetDC, int x, int y, Bmp* bmp);

// The pixel at column x of page row y; 0 outside the page or without pixels.
uint32_t BmpGetPixel(const Bmp* bmp, int x, int y);
// Sets that pixel; nothing outside the page.
void BmpSetPixel(Bmp* bmp, int x, int y, uint32_t value);
// The first pixel of page row y, or NULL outside the page or without pixels.
uint32_t* BmpGetRow(const Bmp* bmp, int y);

// The index of the first of count pixels whose colour bits (the low 24 bits)
// are neither all 0 nor all 1, or count when every one is pure black or pure
// white: the pixels that the black-and-white writers may take as bits.
int BmpFirstNonBilevel(const uint32_t* pixels, int count);
// Packs pixels as bits, most significant bit first, in the same pass that
// looks for the first pixel that is not pure black or pure white: a bit is
// set for each black pixel, or with whiteBits for each white one. Stops at
// that pixel and returns its index (count when there is none); the bytes of
// the pixels before it are written, with 0 bits from that pixel on and for
// the unused low bits of the last byte.
int BmpPackBilevel(const uint32_t* pixels, int count, uint8_t* out, bool whiteBits);

// Sets count pixels from pixels on to value, several at a store: the run
// filler of the decoders, whose runs are mostly short.
void BmpFillPixels(uint32_t* pixels, int count, uint32_t value);

// Asks the processor to bring page row y into its cache ahead of use (for
// writing with forWrite). Page rows run backwards through memory, where the
// processor's own prefetching finds them late; a pass over the page from the
// top calls this for the next row before working on the current one.
void BmpPrefetchRow(const Bmp* bmp, int y, bool forWrite);

// Turns every pixel black or white by error diffusion along each row (for
// fax coding); alpha and the colour type stay. Returns bmp. A row that is
// black and white already is only read.
Bmp* BmpDither(Bmp* bmp);
// 0 when every pixel is an extreme gray (black and white page), 1 gray,
// 2 colour; 0 for NULL.
int BmpColorType(const Bmp* bmp);
// Sample bits of a colour type: 1 -> 8, 2 -> 24, 3 -> 32, others -> 1.
int BmpBitsPerPixel(int colorType);
// Consecutive near-white page rows counted from the bottom of the page.
int BmpBlankRows(const Bmp* bmp);
// Box-filters the picture in place to newWidth x newHeight; width and height
// stay, the picture lies in the first newWidth pixels of memory rows 0 to
// newHeight - 1. 0 without change for NULL, a target of 0, a target larger
// than the page or missing memory.
int BmpShrink(Bmp* bmp, int newWidth, int newHeight);
// Replaces the page by a W x H white page holding the picture centred:
// unscaled when it fits, its top H rows when only white rows are cut,
// otherwise shrunk to fit (at least one row and column). Of a shrunk picture
// only the rows and columns the shrink produced are taken; where it produced
// fewer than asked for, the page stays white. Unchanged when the page is
// W x H already or memory runs out.
void BmpFitPage(Bmp* bmp, int W, int H);
