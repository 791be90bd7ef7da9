// TIFF pages through libtiff: any page libtiff can turn into RGBA is read
// into page bitmaps; bilevel pages are written as Group 4 fax pages (class F),
// gray and colour pages with Deflate. libtiff's error handlers are set per
// handle, so any number of threads may read and write at once.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "bmp.h"

// Result codes of the readers besides the page count.
constexpr int kTiffBadArgument = -1;
constexpr int kTiffCannotOpen = -207;
constexpr int kTiffOutOfMemory = -6;
constexpr int kTiffUnsupported = -103;
constexpr int kTiffReadError = -105;

// Reads pages start .. start + count - 1 (directories numbered from 1; start
// of 0 or less or above 0xFFFFFFF means 1, count of 0 or less means all) into
// a new malloc'ed page array (NULL when no page was read). Returns the pages
// read, or one of the negative codes above; then no array is left.
// Pages wider or higher than 32768 are refused as out of memory.
int TIFFReadEx(Bmp** pages, const char* path, int start, int count);
// Every page of the file.
int TIFFRead(Bmp** pages, const char* path);
// Number of directories, 0 when the file cannot be opened as TIFF.
int TIFFPageCount(const char* path);
// 1 when the len bytes of data begin with a TIFF header ("II*\0" or "MM\0*"),
// else 0 (NULL and fewer than 4 bytes included).
int TIFFIsData(const void* data, int len);
// Number of directories of a TIFF held in memory (at most 100000), 0 when
// libtiff cannot open it. Logs nothing.
int TIFFParsePageCount(const void* data, int len);
// Reads every page of a TIFF held in memory and fits each to 1728 x 2338.
// Returns the page count, 0 on any failure (logged).
int TIFFParse(Bmp** pages, const void* data, int len);
// The same for a range of pages, start and count as for TIFFReadEx.
int TIFFParseRange(Bmp** pages, const void* data, int len, int start, int count);

// Writes a new file (Deflate quality 3). 1, or 0 when the file cannot be
// opened or written (logged; a new file is removed again).
int TIFFWrite(const char* path, const Bmp* pages, int count);
// The same with the Deflate quality clamped to 3..9.
int TIFFWriteQuality(const char* path, const Bmp* pages, int count, int quality);
// Adds the pages as further directories to an existing file.
int TIFFAppend(const char* path, const Bmp* pages, int count);
int TIFFAppendQuality(const char* path, const Bmp* pages, int count, int quality);
// The writer behind the four; mode "w" or "a".
int TIFFWritePages(const char* path, const char* mode, const Bmp* pages, int count, int quality);

// Decodes one Group 4 (T.6) strip, its bits taken first bit lowest, into page
// rows firstRow .. firstRow + rows - 1 (pixels of colour 1 set to one, the
// others to zero); the reader's way for plain fax pages. 1, or 0 when the
// strip is not plain T.6 (an extension code, a run past the end of a row,
// data that end early), which the reader then leaves to libtiff.
int TIFFDecodeG4Strip(Bmp* page, int firstRow, int rows, const uint8_t* data, uint32_t bytes, uint32_t one,
                      uint32_t zero);

// Logs "TIFF error in <module>: <message>" (message cut at 511 characters).
void TIFFErrorLog(const char* module, const char* fmt, va_list args);
// Exchanges the lowest and the third byte of a pixel (red and blue).
uint32_t SwapRB(uint32_t pixel);
// (red + green + blue) / 3.
int PixelGray(uint32_t pixel);
