// TIFF pages through libtiff: any page libtiff can turn into RGBA is read
// into page bitmaps; bilevel pages are written as Group 4 fax pages (class F),
// gray and colour pages with Deflate. libtiff's error handlers are set per
// handle, so any number of threads may read and write at once.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "bmp.h"
#include "g4decode.h"

// Result codes of the readers besides the page count.
constexpr int kTiffBadArgument = -1;
constexpr int kTiffCannotOpen = -207;
constexpr int kTiffOutOfMemory = -6;
constexpr int kTiffUnsupported = -103;
constexpr int kTiffReadError = -105;
// Of the page-by-page reader: a page whose data fail to decode part-way (a
// damaged strip), and a page beyond the work bound of a document (its pages
// together hold more than kFaxMaxDocumentPixels).
constexpr int kTiffDamaged = -106;
constexpr int kTiffTooMuchWork = -107;

// Reads pages start .. start + count - 1 (directories numbered from 1; start
// of 0 or less or above 0xFFFFFFF means 1, count of 0 or less means all) into
// a new malloc'ed page array (NULL when no page was read), each shown as its
// orientation says (orient.h: flipped, or turned upright when stored on its
// side). Returns the pages read, or one of the negative codes above; then no
// array is left.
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

// Page-by-page reading of a TIFF, for documents from outside: one page is
// held at a time, and a page too large to hold whole is read shrunk.
struct TIFFPageReader;
// Opens the file, or bytes held in memory (which must outlive the reader);
// NULL when libtiff cannot open it (its error logged).
TIFFPageReader* TIFFReaderOpen(const char* path);
TIFFPageReader* TIFFReaderOpenData(const void* data, int len);
// The pages (directories) of the file, counted up to limit + 1. A chain of
// directories that breaks off counts the page that cannot be had, so that
// reading it fails (0 from TIFFReaderNext) and the loss shows.
int TIFFReaderPageCount(TIFFPageReader* reader, int limit);
// Reads the next page into page (a cleared record; on failure it stays
// cleared), as shown by its orientation (a page stored on its side turned
// upright). A page whose vertical resolution is about half its horizontal
// one (a normal-resolution fax page, 204 x 98 dpi) has each row taken twice,
// so that it keeps its proportions. A page that would then hold more than
// maxPixels pixels is read shrunk, by the smallest whole factor that brings
// it within, averaging the pixels it takes together (grey or colour, as
// libtiff turns the page's layout into colours); its rows are decoded a few
// at a time, so the page is never held whole. 1, 0 when there is no further
// page, or a negative code as TIFFReadEx gives; kTiffDamaged for a page whose
// data fail to decode part-way, kTiffTooMuchWork for a page that would take
// the document's pixels beyond kFaxMaxDocumentPixels (both logged with the
// page's number and the reason).
int TIFFReaderNext(TIFFPageReader* reader, Bmp* page, int64_t maxPixels);
// The same, but a black-and-white page of exactly faxWidth x faxHeight pixels
// (at the same resolution both ways) is read into bits instead, which then
// holds the page (page stays cleared); any other page goes into page.
int TIFFReaderNextFax(TIFFPageReader* reader, Bmp* page, BitPage* bits, int64_t maxPixels, int faxWidth,
                      int faxHeight);
void TIFFReaderClose(TIFFPageReader* reader);

// A TIFF written page by page, as TIFFWrite writes its pages: created beside
// the target under a temporary name and put in its place only when complete
// (PartialFileOpen).
struct TIFFFileWriter;
// Starts the file of count pages; NULL when it cannot be created (logged).
TIFFFileWriter* TIFFWriterOpen(const char* path, int count, int quality);
// Appends the next page; 1, or 0 when it cannot be written.
int TIFFWriterPage(TIFFFileWriter* writer, const Bmp* page);
// The same for a black-and-white page in packed form (Group 4).
int TIFFWriterPageBits(TIFFFileWriter* writer, const BitPage* page);
// Ends the file and puts it in place when ok and every page was written
// (1; a failed write is logged), else removes it (0). Frees the writer.
int TIFFWriterClose(TIFFFileWriter* writer, bool ok);

// Logs "TIFF error in <module>: <message>" (message cut at 511 characters).
void TIFFErrorLog(const char* module, const char* fmt, va_list args);
// Exchanges the lowest and the third byte of a pixel (red and blue).
uint32_t SwapRB(uint32_t pixel);
// (red + green + blue) / 3.
int PixelGray(uint32_t pixel);
