// Printing of fax documents: every page scaled to the width of the paper and
// sent as one job through the printer device (printdev.h).
#pragma once
#include "bmp.h"

// Prints count pages on the printer under the document name (NULL: ""),
// each scaled by the factor that makes the first page as wide as the paper's
// printable width (profile main/printmode 1: its physical width, the page's
// left edge on the paper's left edge). 1 when every page was printed and the
// job went out; 0 for NULL pages or printer, an unknown printer ("print
// error: CreateDC(): ..."), a refused document ("print error: StartDoc()
// returned %d") or a page or job that failed ("print error: ..."; nothing of
// the document is printed). The pages stay the caller's; each gets its
// drawing context.
int PrintDoc(Bmp* pages, unsigned count, const char* printer, const char* docName);
// PrintDoc over pages handed one at a time, so that only one is held: next
// fills a cleared record with the next page and returns 1, or returns 0 when
// there is none further. Each page is released once placed; the scale is
// taken from the first. 0 as PrintDoc, also when there is no page at all.
int PrintDocPages(int (*next)(void* context, Bmp* page), void* context, const char* printer, const char* docName);
// Prints "test.tif" of the current folder on the printer "Microsoft XPS
// Document Writer" as "test" and logs the outcome ("pic = %d" when the file
// has no page, else "PrintDoc = %d").
void PrintTest();
