// Fax pages of the documents that the renderer draws itself: plain text
// set in a fixed-width font, and pictures (TIFF, PNG, JPEG) placed on pages.
// Every page is 1728 x 2292 pixels, an A4 page at 204 x 196 dots per inch.
#pragma once
#include <cstdint>

#include "bmp.h"
#include "doctype.h"

constexpr int kRenderPageWidth = 1728;
constexpr int kRenderPageHeight = 2292;
// The memory (address space) the renderer process runs in: its limit, and
// what its readers plan their buffers by.
constexpr uint64_t kRenderMemoryBytes = uint64_t(2048) << 20;

// Writes the pages of the text file at path as a new TIFF at tifOut,
// page by page. Line feeds, carriage returns and CR LF end lines, a form
// feed starts a new page, tabs stop every 8 columns, long lines wrap. UTF-8
// text is set in Latin-1 (other characters as blanks), any other text is
// taken as Windows-1252. An empty text gives one empty page. The page count,
// or 0 on failure (logged).
int RenderTextFile(const char* path, const char* tifOut);
// Reads the picture file at path (type Tiff, Png or Jpeg; a picture above
// the page budget read shrunk, a few rows at a time), places every
// picture on a page (centred; a larger one shrunk to fit) and writes the
// pages as a new TIFF at tifOut. The page count, or 0 on failure (logged).
int RenderImageFile(const char* path, DocType type, const char* tifOut);
// Reads a JPEG file (grey, YCbCr, RGB, CMYK or YCCK) into a new page
// (released with BmpFree), a picture above the page budget shrunk a few rows
// at a time; 1, or 0 when it is no JPEG the reader takes, its sides exceed
// 32768, a progressive one needs more than half of kRenderMemoryBytes, or
// its data are damaged (jpegwatch.h).
int JpegRead(Bmp** page, const char* path);
