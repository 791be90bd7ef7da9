// The PDF-to-TIFF converter library's one entry point and its result codes.
#pragma once

extern "C" {
// Renders every page of the PDF at pdfIn at resolution dots per inch (50 to
// 600) into a new multi-page TIFF at tifOut, which must not exist yet: a page
// of at most 1728 x 2339 pixels black and white (Group 4), a larger one as
// 8-bit grey (Deflate). 0 when the TIFF was written, else one of the codes
// below.
int pdf2tiff(const char* tifOut, const char* pdfIn, int resolution);
// What the renderer said of its failure in this thread's last pdf2tiff call
// (the page and the reason, "page 3: ..."), empty when it said nothing:
// copied into out (at most size - 1 characters and a NUL). Its length.
int pdf2tiff_message(char* out, int size);
}

enum Pdf2TiffResult {
  PDF2TIFF_OK = 0,
  PDF2TIFF_BAD_ARGUMENT = 1,
  PDF2TIFF_CANT_READ = 2,        // not a PDF poppler can open
  PDF2TIFF_LOCKED = 3,           // encrypted with a password
  PDF2TIFF_NO_PAGES = 4,
  PDF2TIFF_RENDER_FAILED = 5,    // a page could not be rendered (or is too large)
  PDF2TIFF_CANT_WRITE = 6,       // the TIFF could not be created or written
  PDF2TIFF_NO_RENDERER = 7,      // the renderer program is missing or did not start
  PDF2TIFF_LIMIT = 8,            // the renderer ran out of time or memory, or crashed
  PDF2TIFF_TOO_LONG = 9,         // more pages than the fax library takes; none drawn
};
