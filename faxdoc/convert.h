// Document conversion: a fax document held in memory (SFF, TIFF or PDF)
// turned into fax pages and written as SFF, PDF, TIFF and a PNG preview named
// after one output path; TIFF files turned into SFF streams for sending; the
// 256 data slots that collect received faxes; and the binding of the
// PDF-to-TIFF converter library "pdf2tiff".
#pragma once
#include <cstdint>

#include "bmp.h"

struct HeadlineTexts;  // headline.h

// Output bits of FaxConvertData: one for each file written.
constexpr int kFaxOutSff = 1;
constexpr int kFaxOutPdf = 2;
constexpr int kFaxOutTif = 4;
constexpr int kFaxOutPng = 8;

constexpr int kFaxSlotCount = 256;

// The converter's entry point: writes the pages of the PDF at pdfIn as a
// TIFF at tifOut rendered at resolution dots per inch; 0 when it did.
typedef int (*Pdf2TiffFn)(const char* tifOut, const char* pdfIn, int resolution);

// Clears the slot table and binds the converter ("PDF support enabled" when
// it is found). Always 1.
int FaxLibInit();
// Counterpart of FaxLibInit; releases nothing.
void FaxLibExit();
// Binds the converter: "pdf2tiff.so" of the folder "tools/" beside the
// running program, else beside the program itself (absolute paths only). 1
// when the entry point "pdf2tiff" was found, else 0.
int FaxBindPdfConverter();
// Binds the converter of the library at an absolute path (NULL: unbinds).
// 1 when its entry point was found, else 0 (then nothing is bound).
int FaxBindPdfConverterAt(const char* libraryPath);

// Opens the lowest free slot: its number, or -1 when all 256 are open ("fax
// error: no resources available").
int FaxDataOpen();
// Appends received bytes. The first bytes kept are those from the SFF magic
// "Sfff" on: a first chunk without it is dropped (still 1). 0 for a slot
// outside 0..255 or not open, NULL data, a negative length, or a buffer that
// cannot grow (the bytes collected so far stay).
int FaxDataAppend(int slot, const void* data, int len);
// FaxConvertData over the slot's bytes; 0 (pages untouched) for a bad or
// closed slot or one without bytes.
int FaxConvert(int slot, const char* outPath, int flags, int* pages);
// FaxConvert that also says, in *complete, whether every page of the fax was
// converted (FaxConvertDataEx).
int FaxConvertEx(int slot, const char* outPath, int flags, int* pages, int* complete);
// Writes the slot's bytes as they came to outPath with the extension
// ".sff" (whole or not at all); 1 / 0.
int FaxDataWriteRaw(int slot, const char* outPath);
// Decodes the slot's SFF bytes page by page and prints them (PrintDocPages):
// the pages that can be read, at most the page budget; 1 / 0.
int FaxPrint(int slot, const char* printer, const char* docName);
// Frees the slot's bytes and closes it; a bad or closed slot is ignored.
void FaxDataClose(int slot);

// Decodes the document (kind from its first bytes) and writes the files
// whose bits are set, each at outPath with its extension replaced: for SFF
// input the ".sff" is the input itself, written before it is decoded; for
// TIFF and PDF input the pages are fitted to 1728 x 2338 and the ".sff" is
// written last from dithered pages. Returns the bits of the files written;
// *pages (when given) the page count, 0 on failure.
//
// The pages are read, fitted and written one at a time, and every file is
// put in place only when whole. A document from outside is held to a
// budget: at most 1000 pages (a TIFF or PDF with more is refused; of an SFF,
// a received fax, the first 1000 pages are converted) and pages above 9
// million pixels are read shrunk. A page that cannot be read is logged with
// its number; an SFF keeps the pages before it, a TIFF or PDF is refused.
int FaxConvertData(const void* data, int len, const char* outPath, int flags, int* pages);
// The same, with *complete (when given) 1 when every page of the document
// was converted, 0 when pages were lost or nothing was converted.
int FaxConvertDataEx(const void* data, int len, const char* outPath, int flags, int* pages, int* complete);
// 2 TIFF (either byte order), 1 SFF, 0 anything else (PDF too), NULL or fewer
// than 4 bytes.
int FaxDataKind(const void* data, int len);
// TIFFFileToSFFPages (headline.h) without a headline: the pages fitted to
// the fax page, the logo blended in, dithered and encoded as SFF; NULL as
// well when the file is missing ("error: can't open file '%s'").
uint8_t* TIFFFileToSFF(const char* path, int* sffLen, int* pages);
// The send path to files: the pages of the TIFF at tifPath as
// SendPagesNext (headline.h) prepares them (fitted, the logo blended in,
// dithered, stamped with the headline when given) written page by page as
// the files whose bits are set, named as FaxConvertData names them; a page
// that cannot be read, or more pages than the budget, and nothing is
// written. The bits of the files written; *pages (when given) the
// document's pages, 0 when a page could not be read.
int TIFFFileToFaxFiles(const char* tifPath, const char* outPath, int flags, int* pages,
                       const HeadlineTexts* headline);
// The SFF of a document to send, written page by page to a private file and
// mapped from there, so that the process holds one page at a time however
// long the document (an SFF larger than 2 GiB is refused). data and size
// are what the request packet carries.
struct FaxSendDocument {
  uint8_t* data;
  uint32_t size;
  int pages;
};
// Makes the SFF of the TIFF at tifPath as TIFFFileToFaxFiles does: 1; 0 when
// the document cannot be read (a page, or the file, missing or damaged); -1
// when its pages cannot be written here now (the temporary folder full or
// closed to this account: the file and the system's reason logged), which a
// later try may mend. doc is cleared unless 1.
int FaxSendDocumentMake(FaxSendDocument* doc, const char* tifPath, const HeadlineTexts* headline);
// Releases the document and clears the record.
void FaxSendDocumentFree(FaxSendDocument* doc);
// The same for TIFF bytes in memory.
uint8_t* TIFFDataToSFF(const void* data, int len, int* sffLen, int* pages);
// The whole file (malloc'ed, *size its length) when it reads as a TIFF with
// a page; *pages the page count. NULL otherwise ("error: can't open <%s>"
// when missing).
uint8_t* TIFFFileLoad(const char* path, int* size, int* pages);
// The first page as a PNG within maxWidth x maxHeight; 1 / 0.
int TIFFFileToPNG(const char* tifPath, const char* pngPath, int maxWidth, int maxHeight);
// All pages as a PDF; 1 / 0.
int TIFFFileToPDF(const char* tifPath, const char* pdfPath);
// The description texts of the pages of TIFF bytes joined by one blank, in a
// malloc'ed text; NULL for other data or when no page has a text.
char* TIFFDataDescription(const void* data, int len);
// Writes the fitted pages of a TIFF to path + ".fit.tif" and path + ".fit.pdf".
void FaxFitTest(const char* tifPath);
// Reads the TIFF page by page and prints the time taken on standard output.
int TIFFReadBenchmark(const char* tifPath);

// Creates a private folder (mode 0700) below the temp folder and returns its
// path with a trailing "/" in out; 1, or 0 when it cannot be made (logged
// with the folder and the reason) or does not fit in size. The folder is a
// work folder (workfolder.h) named "kovafax" and eight hexadecimal digits,
// held by this process until FaxRemovePrivateTempDir; making one removes the
// folders that processes which ended left behind.
int FaxMakePrivateTempDir(char* out, unsigned size);
// Removes a folder of FaxMakePrivateTempDir (the same path) with everything
// in it; any other path is left alone.
void FaxRemovePrivateTempDir(const char* dir);
