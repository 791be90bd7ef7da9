#include "print.h"

#include <cstdlib>

#include "lasterror.h"
#include "log.h"
#include "printdev.h"
#include "profile.h"
#include "sysinfo.h"
#include "tiffpage.h"

int PrintDoc(Bmp* pages, unsigned count, const char* printer, const char* docName) {
  if (!pages || !printer) return 0;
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
  int physical = ProfileGetInt("main", "printmode") == 1;
  int targetWidth = physical ? caps.physicalWidth : caps.horzRes;
  int leftOffset = physical ? caps.offsetX : 0;
  // One factor for all pages, taken from the first page (an empty job has
  // none to take).
  float scale = count > 0 && pages[0].width > 0 ? float(targetWidth) / float(pages[0].width) : 1.0f;
  int result = 1;
  for (unsigned i = 0; i < count; ++i) {
    PrintDevSetTransform(dev, scale, scale, float(-leftOffset), 0.0f);
    if (!PrintDevStartPage(dev)) {
      LogSystemError("print error:", GetLastError());
      result = 0;
      break;
    }
    int drawn = BmpCreateDC(&pages[i]) && PrintDevDrawPage(dev, 0, 0, &pages[i]);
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
  if (!result) PrintDevAbortDoc(dev);
  PrintDevClose(dev);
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
