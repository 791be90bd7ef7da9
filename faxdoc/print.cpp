/*
 * Sends bitmap pages to a printer device as one job. PrintPages opens the device, starts a
 * document and takes one scale from the first page and the paper; for each page it then sets that
 * transform, starts a page, draws the page and ends it, and at the end it finishes the document or
 * aborts it. PrintDoc feeds PrintPages from an array. PrintDocPages pulls pages one at a time
 * through a callback into a single reused record and releases each one through the done hook once
 * it is drawn. PrintTest reads a TIFF file and prints it.
 */
#include "print.h"

#include <cstdlib>

#include "lasterror.h"
#include "log.h"
#include "printdev.h"
#include "profile.h"
#include "sysinfo.h"
#include "tiffpage.h"

namespace {

// The work of PrintDoc: page(i) gives page i (NULL after the last), done(i)
// is called when it has been placed.
template <typename PageAt, typename Done>
int PrintPages(PageAt page, Done done, const char* printer, const char* docName) {
  PrintDev* dev = PrintDevOpen(printer);
  if (!dev) {
    LogSystemError("print error: CreateDC():", GetLastError());
    return 0;
  }
  int started = PrintDevStartDoc(dev, docName ? docName : "");
  if (started <= 0) {
    Log("print error: StartDoc() returned %d", started);
    PrintDevClose(dev);
    return 0;
  }
  PrintDevCaps caps{};
  PrintDevGetCaps(dev, &caps);
  // Print mode 1 takes the whole paper width and later undoes the left offset; any other value
  // takes the printable width, with no shift.
  int physical = ProfileGetInt("main", "printmode") == 1;
  int targetWidth = physical ? caps.physicalWidth : caps.horzRes;
  int leftOffset = physical ? caps.offsetX : 0;
  // One factor for all pages, taken from the first page (an empty job has
  // none to take).
  Bmp* first = page(0);
  // For example, a target of 2480 pixels and a first page 1728 wide give a scale of about 1.435; a
  // missing or zero-width first page leaves 1.
  float scale = first && first->width > 0 ? float(targetWidth) / float(first->width) : 1.0f;
  int result = 1;
  for (unsigned i = 0;; ++i) {
    // The first page is reused here rather than asked for a second time.
    Bmp* p = i == 0 ? first : page(i);
    if (!p) break;
    // With dx = -offsetX, PrintDevDrawPage computes left = offsetX + scale × 0 - offsetX = 0, so
    // in physical mode the page starts at the paper's edge.
    PrintDevSetTransform(dev, scale, scale, float(-leftOffset), 0.0f);
    if (!PrintDevStartPage(dev)) {
      LogSystemError("print error:", GetLastError());
      result = 0;
      // done is still called on this path, so PrintDocPages releases the page it handed over.
      done(i);
      break;
    }
    int drawn = BmpCreateDC(p) && PrintDevDrawPage(dev, 0, 0, p);
    // The page is released before EndPage; PrintDevDrawPage has already copied its compressed
    // samples into the device.
    done(i);
    if (!PrintDevEndPage(dev) || !drawn) {
      LogSystemError("print error:", GetLastError());
      result = 0;
      break;
    }
  }
  if (result && !PrintDevEndDoc(dev)) {
    LogSystemError("print error:", GetLastError());
    result = 0;
  }
  // Aborting drops every collected page, so none of the document goes out.
  if (!result) PrintDevAbortDoc(dev);
  PrintDevClose(dev);
  return result;
}

}  // namespace

int PrintDoc(Bmp* pages, unsigned count, const char* printer, const char* docName) {
  if (!pages || !printer) return 0;
  return PrintPages([&](unsigned i) { return i < count ? &pages[i] : nullptr; }, [](unsigned) {}, printer,
                    docName);
}

int PrintDocPages(int (*next)(void* context, Bmp* page), void* context, const char* printer, const char* docName) {
  if (!next || !printer) return 0;
  // The first page before the printer: a fax without one prints nothing.
  Bmp current{};
  if (next(context, &current) != 1) return 0;
  int result = PrintPages(
      [&](unsigned i) -> Bmp* {
        if (i == 0) return &current;
        // The record is cleared before next fills it, because next expects a cleared record; done
        // has already released its previous page.
        current = Bmp{};
        return next(context, &current) == 1 ? &current : nullptr;
      },
      [&](unsigned) { BmpDestroy(&current); }, printer, docName);
  BmpDestroy(&current);
  return result;
}

void PrintTest() {
  Bmp* pages = nullptr;
  int count = TIFFRead(&pages, "test.tif");
  if (count < 1) {
    Log("pic = %d", count);
    return;
  }
  Log("PrintDoc = %d", PrintDoc(pages, unsigned(count), "Microsoft XPS Document Writer", "test"));
  BmpFreePages(pages, count);
}
