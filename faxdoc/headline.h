// Headline and logo of sent faxes: a line at the top of every page with a
// sender text, a station text and the date with the page number, and a logo
// picture (the PNG beside the running program) blended into the top-left
// corner; plus the small drawing helpers for texts and PNG pictures.
#pragma once
#include <cstdint>

#include "bmp.h"
#include "gditext.h"

// Reads every page of the TIFF srcPath, stamps the headline on each and
// writes them as the TIFF dstPath (without the headline when its font cannot
// be loaded: "headline error: can't load the headline font; ..."). The TIFF
// writer's result (1 / 0); 0 when
// srcPath is missing ("CopyTIFFWithHeadline: can't open <%s>") or has no
// readable page.
int CopyTIFFWithHeadline(const char* dstPath, const char* srcPath, const char* leftText,
                         const char* middleText);
// The texts of a headline: left and middle (NULL as empty); the right one
// is the date and the page's number.
struct HeadlineTexts {
  const char* left;
  const char* middle;
};
// The pages of the send path, one at a time: each read from the TIFF (held
// to the page budget of FaxConvertData), fitted to the fax page as the
// conversion fits it, the logo blended in, dithered to black and white and,
// when a headline is given, stamped with it (none when its font cannot be
// loaded, logged as above).
struct SendPageReader;
// Opens the TIFF at path; *count (when given) its pages. NULL when it has no
// page or more than the budget ("fax error: the document has more than 1000
// pages; it is not converted").
SendPageReader* SendPagesOpen(const char* path, const HeadlineTexts* headline, int* count);
// The next page into page (a cleared record, a 1728 x 2338 fax page): 1, 0
// after the last page, or a negative code of the TIFF reader when the page
// cannot be read (also when the document ends before its last page); the
// record then stays cleared.
int SendPagesNext(SendPageReader* reader, Bmp* page);
void SendPagesClose(SendPageReader* reader);
// The send path in memory: the pages of SendPagesNext encoded as one SFF, a
// malloc'ed buffer with its length in *sffLen and the page count in *pages
// (either may be NULL). NULL when the file has no page, more pages than the
// budget, a page that cannot be read ("fax error: page N of the document
// can't be read; nothing is converted"), or when the SFF would pass 2 GiB.
// Holds the whole SFF: the programs send through FaxSendDocumentMake
// (convert.h), which writes it to a file page by page.
uint8_t* TIFFFileToSFFPages(const char* path, int* sffLen, int* pages, const HeadlineTexts* headline);
// TIFFFileToSFFPages with a headline; NULL as well when the file is missing
// ("error: can't open <%s>"). Reads the TIFF page by page, blends the logo
// in, dithers every page to black and white, stamps the headline (none when its font cannot be loaded,
// logged as above) and encodes the pages as one SFF
// document: a malloc'ed buffer (the caller frees it) with its length in
// *sffLen and the page count in *pages (either may be NULL); NULL when the
// file is missing ("error: can't open <%s>"), has no readable page or
// memory runs out.
uint8_t* TIFFFileToSFFWithHeadline(const char* path, int* sffLen, int* pages, const char* leftText,
                                   const char* middleText);
// Blends the logo into the top-left corner of every page: each colour byte
// becomes (page x (255 - alpha) + logo x alpha) / 255 and the pixel's alpha
// 255, over the rows and columns that page and logo share. 1 when a logo was
// blended; 0 for no pages or when there is no readable logo.
int BmpApplyLogo(Bmp* pages, int count);
// The logo file: the running program's path with its extension replaced by
// ".png"; 1, or 0 when the path cannot be had or would not fit in size.
int LogoPath(char* out, unsigned size);
// Makes LogoPath take path as the program's path (NULL: the real one again).
// For tests that cannot put a picture beside their program.
void LogoSetProgramPath(const char* path);

// Stamps the headline of one document on count pages that have their
// drawing contexts: left text at x = 100, the right text "<date> <i>/<n>"
// ending at W - 100 (W the first page's width), the middle text centred
// between them, all with their top at y = 7, in 32-pixel bold Terminal. The
// date is taken once from time t (0: now) as "%d.%m.%Y %H:%M". 1, or 0 when
// there are no pages or the font cannot be loaded.
int HeadlineStamp(Bmp* pages, int count, const char* leftText, const char* middleText, int32_t t);
// The x positions of the headline texts on a page of the document width W,
// for the text widths wL, wM and wR: left start, middle start, right end.
struct HeadlinePositions {
  int left;
  int middle;
  int rightEnd;
};
HeadlinePositions HeadlineLayout(int W, int wL, int wM, int wR);

// Reads a PNG and copies it whole to (x, y) of the context. 1, or 0 without
// drawing when the PNG cannot be read.
int DrawPNG(GdiDC* dc, int x, int y, const char* pngPath);
// As DrawPNG, centred in the box (boxWidth x boxHeight at x, y) where the box
// is larger, cut at the box's right and bottom where it is smaller.
int DrawPNGInBox(GdiDC* dc, int x, int y, int boxWidth, int boxHeight, const char* pngPath);
// Width in pixels of text in the context's font; 0 without a font.
int TextWidth(GdiDC* dc, const char* text);
// Draws text at (x, y) with the flags plus DT_NOPREFIX and DT_NOCLIP (DT_RIGHT:
// ending at x, DT_CENTER: centred on x). Returns the text's height.
int DrawTextAt(GdiDC* dc, int x, int y, const char* text, uint32_t flags);
