// PNG files through libpng: one image read into a page bitmap, one page
// written as an RGBA PNG shrunk by a whole factor to fit a given size.
#pragma once
#include "bmp.h"

// Reads the PNG at path into a new page (malloc'ed record, released with
// BmpFree) stored in *page: 1, or -1 on any failure (NULL arguments, not a
// PNG, a libpng error, an image wider or higher than 32768, missing memory).
int PNGRead(Bmp** page, const char* path);
// The same for a picture from outside: one of more than maxPixels pixels is
// read a few rows at a time, shrunk by the smallest whole factor that brings
// it within (an interlaced one is refused, logged).
int PNGReadWithin(Bmp** page, const char* path, int64_t maxPixels);
// Writes page as an 8-bit RGBA PNG, shrunk by the smallest whole factor that
// brings it within maxWidth x maxHeight (a limit of 0 or less: none in that
// direction). 1, or 0 for a NULL page or a file that cannot be written
// (logged; a partial file is removed).
int PNGWrite(const char* path, const Bmp* page, int maxWidth, int maxHeight);
// The same for a black-and-white page in packed form: the same file as for
// the page as pixels.
int PNGWriteBits(const char* path, const BitPage* page, int maxWidth, int maxHeight);
