// PDF writer: page bitmaps as a PDF 1.2 file, each page one Flate-compressed
// image filling an A4 page.
#pragma once
#include <cstdio>

#include "bmp.h"

// Writes the pages to path (created or truncated). 1 when the whole file was
// written; 0 for no pages (nothing touched), a file that cannot be opened or
// written (logged; no partial file is left, and a file that was there stays
// as it was).
int PDFWriteFile(const char* path, const Bmp* pages, int count);
// The same file written page by page, so that only one page need be held at
// a time: created beside the target under a temporary name and put in its
// place only when complete (PartialFileOpen).
struct PDFFileWriter;
// Starts the file of count pages; NULL when it cannot be created (logged).
PDFFileWriter* PDFWriterOpen(const char* path, int count);
// Appends the next page; 1, or 0 when it cannot be packed or written.
int PDFWriterPage(PDFFileWriter* writer, const Bmp* page);
// The same for a black-and-white page in packed form.
int PDFWriterPageBits(PDFFileWriter* writer, const BitPage* page);
// Ends the file and puts it in place when ok and every page and byte was
// written (1; a failed write is logged), else removes it (0). Frees the
// writer.
int PDFWriterClose(PDFFileWriter* writer, bool ok);
// Builds and compresses the samples of one page: bilevel (1 bit, black for a
// pixel below 128), gray (8 bits, the green byte) or colour (8 bits RGB) as
// BmpColorType finds. Returns the compressed length with the data in *out
// (malloc'ed) and the colour type in *colourType; 0 for a NULL out, a page
// without pixels or missing memory.
int PDFCompressImage(void** out, const Bmp* page, int* colourType);
// Formats at most 1023 characters and writes them; returns fwrite's result.
int PDFPrintf(FILE* file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
