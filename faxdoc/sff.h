// SFF fax documents (the structured fax file of CAPI fax transfers) with
// Modified Huffman coded pages, read into and written from page bitmaps.
#pragma once
#include "bmp.h"

// Reads an SFF document held in memory. Returns the pages decoded (at least
// 1), 0 for a well-formed document without pages, -1 for NULL arguments, fewer
// than 20 bytes, a wrong magic or version. *pages is set to NULL first, then
// to a malloc'ed array of pages that the caller owns.
int SFFParse(Bmp** pages, const void* data, int len);
// Encodes count pages as one SFF document in a malloc'ed buffer (the caller
// frees it) and stores its length in *len when len is not NULL. NULL for a
// NULL page array or missing memory.
uint8_t* SFFCreate(const Bmp* pages, int count, int* len);
// SFFCreate, then writes the document to path (created or replaced, through
// a temporary file: WriteWholeFile). 1 when every byte was written; 0 for
// NULL arguments, count 0 or less, or a file that cannot be written (no
// partial file is left, and a file that was there stays as it was).
int SFFWriteFile(const char* path, const Bmp* pages, int count);
// One page header and the page's line records in a malloc'ed buffer (previous
// and next offsets 0); a NULL page gives the 18-byte end record. NULL when
// memory runs out.
uint8_t* SFFEncodePage(const Bmp* page, int* len);
