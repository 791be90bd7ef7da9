// PDF writer: page bitmaps as a PDF 1.2 file, each page one Flate-compressed
// image filling an A4 page.
#pragma once
#include <cstdio>

#include "bmp.h"

// Writes the pages to path (created or truncated). 1 when the whole file was
// written; 0 for no pages (nothing touched), a file that cannot be opened or
// written (logged; no partial file is left).
int PDFWriteFile(const char* path, const Bmp* pages, int count);
// Builds and compresses the samples of one page: bilevel (1 bit, black for a
// pixel below 128), gray (8 bits, the green byte) or colour (8 bits RGB) as
// BmpColorType finds. Returns the compressed length with the data in *out
// (malloc'ed) and the colour type in *colourType; 0 for a NULL out, a page
// without pixels or missing memory.
int PDFCompressImage(void** out, const Bmp* page, int* colourType);
// Formats at most 1023 characters and writes them; returns fwrite's result.
int PDFPrintf(FILE* file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
