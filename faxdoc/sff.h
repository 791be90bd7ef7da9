// SFF fax documents (the structured fax file of CAPI fax transfers) with
// Modified Huffman coded pages, read into and written from page bitmaps.
#pragma once
#include "bmp.h"
#include "bytebuf.h"

// Reads an SFF document held in memory. Returns the pages decoded (at least
// 1), 0 for a well-formed document without pages, -1 for NULL arguments, fewer
// than 20 bytes, a wrong magic or version. *pages is set to NULL first, then
// to a malloc'ed array of pages that the caller owns. A page that cannot be
// read ends the document (logged as SFFReaderNext does). Holds every page at
// once: documents from outside go through SFFReader instead.
int SFFParse(Bmp** pages, const void* data, int len);

// Page-by-page reading of an SFF document held in memory (the bytes must
// outlive the reader), so that only one page is held at a time.
struct SFFReader {
  const uint8_t* data;
  int len;
  uint32_t at;  // the next page header
  int page;     // pages read so far
  int damaged;  // of them, pages with lines that could not be decoded
};
// 1 when the document header is sound, else -1 (as SFFParse).
int SFFReaderInit(SFFReader* reader, const void* data, int len);
// Decodes the next page into page (a cleared record; on failure it stays
// cleared). 1 for a page; 0 at the end of the document (an end record, or no
// whole page header left); -1 when the next page header is damaged ("fax
// error: SFF page %d: bad page header"), -2 when the page's pixels cannot be
// had ("fax error: SFF page %d: out of memory"). After a negative result the
// rest of the document cannot be read. A page with lines that an unknown
// code cut short is given as decoded, logged ("fax error: SFF page %d: %d
// lines can't be decoded") and counted in damaged.
int SFFReaderNext(SFFReader* reader, Bmp* page);
// The pages of the document that SFFReaderNext would find, counted up to
// limit + 1 without drawing any; -1 for a document SFFReaderInit refuses.
// *whole (when given) is false when the count ended at a damaged page header.
int SFFPageCount(const void* data, int len, int limit, bool* whole);

// An SFF document built page by page in memory, as SFFCreate builds it.
struct SFFBuilder {
  ByteBuf buf;
  int count;
  int written;
  uint32_t lastHeader;
  bool ok;
};
// Starts a document of count pages; 0 when memory runs out.
int SFFBuilderInit(SFFBuilder* builder, int count);
// Appends the next page; 1, or 0 when memory runs out.
int SFFBuilderPage(SFFBuilder* builder, const Bmp* page);
// The document (malloc'ed, its length in *len) when every page was added,
// else NULL; the builder is released either way.
uint8_t* SFFBuilderFinish(SFFBuilder* builder, int* len);

// An SFF document written page by page to a file: created beside the target
// under a temporary name and put in its place only when complete
// (PartialFileCommit), so a failure leaves no partial file.
struct SFFFileWriter;
// Starts the document of count pages at path; NULL when the file cannot be
// created (logged).
SFFFileWriter* SFFWriterOpen(const char* path, int count);
// Appends the next page; 1, or 0 when it cannot be encoded or written.
int SFFWriterPage(SFFFileWriter* writer, const Bmp* page);
// The same for a black-and-white page in packed form.
int SFFWriterPageBits(SFFFileWriter* writer, const BitPage* page);
// Ends the document and puts it in place when ok and every page and byte
// was written (1), else removes what was written (0). Frees the writer.
int SFFWriterClose(SFFFileWriter* writer, bool ok);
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
