/*
 * Acts as a printer device that collects pages and prints them as one PDF. Between StartDoc and
 * EndDoc, each DrawPage stores the bitmap as Flate-compressed samples together with its place in
 * PDF points, and the inDoc and inPage flags enforce the order of calls. EndDoc builds the whole
 * PDF in memory and passes it to the selected backend's submit. The default backend uses CUPS:
 * open finds the destination and turns its default media into pixel capabilities at 300 dpi;
 * submit connects, creates a job (retrying while the printer is busy) and sends the PDF as the
 * job's only document. PrintDevSetBackend can install another backend.
 */
#include "printdev.h"

#include <cups/cups.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "clock.h"
#include "lasterror.h"
#include "log.h"
#include "pdf.h"

namespace {

// Every pixel measure in the capabilities uses this resolution; one pixel is 72/300 = 0.24 points.
constexpr int kDpi = 300;
constexpr int kConnectTimeoutMs = 30000;
// A printer reached directly answers "busy" while it prints another job
// (only a scheduler queues); the job is offered again for this long.
constexpr uint32_t kBusyWaitMs = 120000;
// Pause between offers. With a 120000 ms limit the job is offered at waited = 0, 500, … 120000,
// which is 241 tries.
constexpr uint32_t kBusyPauseMs = 500;

// One placed picture: its Flate samples and where it lands, in points from
// the paper's bottom-left corner (PDF space).
struct Placed {
  // A copy of the bytes from PDFCompressImage, so the caller's buffer can be freed at once.
  std::string samples;
  // Read by PrintDevDocument: 2 gives 8-bit DeviceRGB, 0 gives 1-bit DeviceGray, and any other
  // value gives 8-bit DeviceGray.
  int colourType;
  int width;
  int height;
  // x and y give the picture's lower-left corner, w and h its size, all in points.
  double x, y, w, h;
};

struct Page {
  // The pictures in the order they were drawn; a page may hold more than one.
  std::vector<Placed> pictures;
};

// ---- The CUPS backend ----------------------------------------------------

struct CupsState {
  cups_dest_t* dest = nullptr;
  bool direct = false;  // reached by its ipp:// address, not through the scheduler
};

// A text shorter than the prefix stops at its terminator and compares unequal.
bool StartsWithNoCase(const char* text, const char* prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The destination named by the printer name; NULL for a name that is refused
// or unknown.
cups_dest_t* FindDest(const char* printer, bool* direct) {
  *direct = false;
  // An empty name is refused here and never passed to CUPS.
  if (!printer || !*printer) return nullptr;
  if (strstr(printer, "://")) {
    // Only printers reached over IPP; a file:, socket: or other backend
    // address is never taken from a printer name.
    if (!StartsWithNoCase(printer, "ipp://") && !StartsWithNoCase(printer, "ipps://")) return nullptr;
    *direct = true;
    // The destination is built from the address; Connect later reaches it with the device flag
    // instead of going through the scheduler.
    return cupsGetDestWithURI(nullptr, printer);
  }
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer, nullptr);
  if (!dest) return nullptr;
  // A scheduler queue whose device is a file: address is refused too, by the same rule as for a
  // direct address.
  const char* device = cupsGetOption("device-uri", dest->num_options, dest->options);
  if (device && StartsWithNoCase(device, "file:")) {
    // The destination is freed here because the caller receives nothing to free.
    cupsFreeDests(1, dest);
    return nullptr;
  }
  return dest;
}

http_t* Connect(const CupsState* s, char* resource, size_t size) {
  // resource receives the request path, which the later calls do not read.
  return cupsConnectDest(s->dest, s->direct ? CUPS_DEST_FLAGS_DEVICE : CUPS_DEST_FLAGS_NONE, kConnectTimeoutMs,
                         nullptr, resource, size, nullptr, nullptr);
}

int CupsOpen(const char* printer, PrintDevCaps* caps, void** state) {
  auto* s = new (std::nothrow) CupsState;
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // On success the state owns the destination, which CupsClose frees.
  s->dest = FindDest(printer, &s->direct);
  if (!s->dest) {
    delete s;
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return 0;
  }
  // The paper: the destination's default media; A4 without margins when the
  // printer does not tell.
  cups_size_t size{};
  // Sizes are in hundredths of a millimetre: 21000 × 29700 is 210 × 297 mm, and the
  // zero-initialised margins are 0.
  size.width = 21000;
  size.length = 29700;
  char resource[1024];
  // A failed connection or query leaves the A4 default and raises no error.
  if (http_t* http = Connect(s, resource, sizeof resource)) {
    if (cups_dinfo_t* info = cupsCopyDestInfo(http, s->dest)) {
      cups_size_t media{};
      if (cupsGetDestMediaDefault(http, s->dest, info, 0, &media) && media.width > 0 && media.length > 0)
        size = media;
      cupsFreeDestInfo(info);
    }
    httpClose(http);
  }
  // For example, px(21000) = 21000 × 300 / 2540 ≈ 2480.3, which rounds to 2480, and px(29700)
  // gives 3508.
  auto px = [](int hundredthsMm) { return int(std::lround(double(hundredthsMm) * kDpi / 2540.0)); };
  caps->dpi = kDpi;
  caps->physicalWidth = px(size.width);
  caps->physicalHeight = px(size.length);
  caps->offsetX = px(size.left);
  caps->offsetY = px(size.top);
  caps->horzRes = caps->physicalWidth - caps->offsetX - px(size.right);
  caps->vertRes = caps->physicalHeight - caps->offsetY - px(size.bottom);
  // Margins that leave no printable area are dropped, and the whole sheet becomes printable.
  if (caps->horzRes <= 0 || caps->vertRes <= 0) {
    caps->offsetX = caps->offsetY = 0;
    caps->horzRes = caps->physicalWidth;
    caps->vertRes = caps->physicalHeight;
  }
  *state = s;
  return 1;
}

ipp_status_t CreateJob(http_t* http, cups_dest_t* dest, cups_dinfo_t* info, int* jobId, const char* docName) {
  // Only busy and service-unavailable answers are retried; any other status, success included, is
  // returned at once.
  for (uint32_t waited = 0;; waited += kBusyPauseMs) {
    ipp_status_t status = cupsCreateDestJob(http, dest, info, jobId, docName, 0, nullptr);
    if ((status != IPP_STATUS_ERROR_BUSY && status != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) ||
        waited >= kBusyWaitMs)
      return status;
    ClockRealSleep(kBusyPauseMs);
  }
}

// Opens a fresh connection for each submission. Each failed step logs its cause, a created job is
// cancelled when the document is refused or not delivered, and every failure sets ERROR_IO_DEVICE.
int CupsSubmit(void* state, const char* docName, const void* pdf, size_t len) {
  auto* s = static_cast<CupsState*>(state);
  char resource[1024];
  http_t* http = Connect(s, resource, sizeof resource);
  if (!http) {
    Log("print error: can't connect to the printer: %s", cupsLastErrorString());
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  int ok = 0;
  int jobId = 0;
  cups_dinfo_t* info = cupsCopyDestInfo(http, s->dest);
  if (!info) {
    Log("print error: the printer does not answer: %s", cupsLastErrorString());
  } else if (CreateJob(http, s->dest, info, &jobId, docName) != IPP_STATUS_OK) {
    Log("print error: the printer refuses the job: %s", cupsLastErrorString());
  } else if (cupsStartDestDocument(http, s->dest, info, jobId, docName, CUPS_FORMAT_PDF, 0, nullptr, 1) !=
             HTTP_STATUS_CONTINUE) {
    Log("print error: the printer refuses the document: %s", cupsLastErrorString());
    cupsCancelDestJob(http, s->dest, jobId);
  } else {
    bool written = cupsWriteRequestData(http, static_cast<const char*>(pdf), len) == HTTP_STATUS_CONTINUE;
    ipp_status_t finished = cupsFinishDestDocument(http, s->dest, info);
    // IPP success codes run from OK up to OK_EVENTS_COMPLETE; any higher status counts as a
    // failure.
    if (written && finished <= IPP_STATUS_OK_EVENTS_COMPLETE) {
      ok = 1;
    } else {
      Log("print error: the document did not reach the printer: %s", cupsLastErrorString());
      cupsCancelDestJob(http, s->dest, jobId);
    }
  }
  if (info) cupsFreeDestInfo(info);
  httpClose(http);
  if (!ok) SetLastError(ERROR_IO_DEVICE);
  return ok;
}

void CupsClose(void* state) {
  auto* s = static_cast<CupsState*>(state);
  if (!s) return;
  if (s->dest) cupsFreeDests(1, s->dest);
  delete s;
}

const PrintDevBackend kCupsBackend = {CupsOpen, CupsSubmit, CupsClose};
// PrintDevOpen loads this once, so an open device keeps its backend even if another is installed
// later.
std::atomic<const PrintDevBackend*> g_backend{&kCupsBackend};

// ---- The PDF of the collected pages ----------------------------------------

struct PdfOut {
  std::string data;
  // Index n - 1 holds the byte position of object n; the cross-reference table is written from
  // these.
  std::vector<size_t> offsets;  // of objects 1 ...

  // Appends at most 511 bytes per call: vsnprintf reports the full length n, but only sizeof text
  // - 1 bytes were written when n reaches 512.
  void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) data.append(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
  }
  void Begin(size_t number) {
    // The vector grows to cover the object number; PrintDevDocument begins its objects in
    // ascending order, so no entry is left unset.
    if (offsets.size() < number) offsets.resize(number);
    offsets[number - 1] = data.size();
    Print("%zu 0 obj\n", number);
  }
};

}  // namespace

// caps is copied at open; the transform applies to every draw until it is changed; pages are
// cleared by StartDoc, EndDoc and AbortDoc.
struct PrintDev {
  const PrintDevBackend* backend;
  void* state;
  PrintDevCaps caps;
  bool inDoc = false;
  bool inPage = false;
  std::string docName;
  float sx = 1, sy = 1, dx = 0, dy = 0;
  std::vector<Page> pages;
};

// A null argument restores the CUPS backend.
void PrintDevSetBackend(const PrintDevBackend* backend) { g_backend = backend ? backend : &kCupsBackend; }

PrintDev* PrintDevOpen(const char* printer) {
  if (!printer) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return nullptr;
  }
  const PrintDevBackend* backend = g_backend.load();
  PrintDevCaps caps{};
  void* state = nullptr;
  // Set before open, so a backend that fails without giving its own cause reports an invalid
  // printer name.
  SetLastError(ERROR_INVALID_PRINTER_NAME);  // unless the backend names another cause
  if (!backend->open(printer, &caps, &state)) return nullptr;
  auto* dev = new (std::nothrow) PrintDev{backend, state, caps};
  // When the record cannot be allocated, the backend state is closed and null is returned.
  if (!dev) {
    backend->close(state);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return dev;
}

void PrintDevClose(PrintDev* dev) {
  if (!dev) return;
  dev->backend->close(dev->state);
  delete dev;
}

int PrintDevGetCaps(const PrintDev* dev, PrintDevCaps* caps) {
  if (!dev || !caps) return 0;
  *caps = dev->caps;
  return 1;
}

int PrintDevStartDoc(PrintDev* dev, const char* docName) {
  // A second start without EndDoc or AbortDoc is refused with -1, the value PrintPages treats as
  // failure.
  if (!dev || dev->inDoc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  dev->inDoc = true;
  dev->inPage = false;
  dev->docName = docName ? docName : "";
  dev->pages.clear();
  return 1;
}

int PrintDevSetTransform(PrintDev* dev, float sx, float sy, float dx, float dy) {
  // !(sx > 0) also rejects NaN, which would pass a plain sx <= 0 test.
  if (!dev || !(sx > 0) || !(sy > 0) || !std::isfinite(sx) || !std::isfinite(sy)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  dev->sx = sx;
  dev->sy = sy;
  dev->dx = dx;
  dev->dy = dy;
  return 1;
}

int PrintDevStartPage(PrintDev* dev) {
  if (!dev || !dev->inDoc || dev->inPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    dev->pages.emplace_back();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // inPage is set only after the page was added, so DrawPage always finds pages.back().
  dev->inPage = true;
  return 1;
}

int PrintDevDrawPage(PrintDev* dev, int x, int y, const Bmp* page) {
  if (!dev || !dev->inPage || !page || !page->pixels) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  void* samples = nullptr;
  int type = 0;
  int length = PDFCompressImage(&samples, page, &type);
  // Any length of zero or less is reported as missing memory.
  if (length <= 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Device pixels are counted from the printable area's corner; PDF space
  // from the paper's bottom-left corner in points.
  const double pt = 72.0 / dev->caps.dpi;
  // For example, offsetX 59, scale 1.435, x 0 and dx -59 give left 0, the paper's left edge.
  double left = dev->caps.offsetX + double(dev->sx) * x + dev->dx;
  double top = dev->caps.offsetY + double(dev->sy) * y + dev->dy;
  double w = double(dev->sx) * page->width, h = double(dev->sy) * page->height;
  try {
    Placed p{std::string(static_cast<char*>(samples), size_t(length)),
             type,
             page->width,
             page->height,
             left * pt,
             (dev->caps.physicalHeight - top - h) * pt,
             w * pt,
             h * pt};
    dev->pages.back().pictures.push_back(std::move(p));
  } catch (const std::bad_alloc&) {
    free(samples);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // The samples were copied into Placed, so they are freed on both paths.
  free(samples);
  return 1;
}

int PrintDevEndPage(PrintDev* dev) {
  if (!dev || !dev->inPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  dev->inPage = false;
  return 1;
}

size_t PrintDevDocument(const PrintDev* dev, char** pdf) {
  if (pdf) *pdf = nullptr;
  if (!dev || !dev->inDoc || !pdf) return 0;
  // Page boxes are the whole paper; the clip rectangle is the printable area with its y flipped to
  // the bottom-left origin.
  const double pt = 72.0 / dev->caps.dpi;
  const double paperW = dev->caps.physicalWidth * pt, paperH = dev->caps.physicalHeight * pt;
  const double clipX = dev->caps.offsetX * pt, clipW = dev->caps.horzRes * pt, clipH = dev->caps.vertRes * pt;
  const double clipY = paperH - dev->caps.offsetY * pt - clipH;
  PdfOut out;
  try {
    out.Print("%%PDF-1.4\n%%\xE4\xF6\xFC\xDF\n");
    // Objects: 1 catalog, 2 page tree, then per page: page, contents, and one
    // object per picture.
    std::vector<size_t> pageObject;
    // Numbers are assigned before writing so the page tree can list its kids. For example, with
    // one and then two pictures: page 3, contents 4, image 5; page 6, contents 7, images 8 and 9.
    size_t next = 3;
    for (const Page& p : dev->pages) {
      pageObject.push_back(next);
      next += 2 + p.pictures.size();
    }
    out.Begin(1);
    out.Print("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    out.Begin(2);
    out.Print("<< /Type /Pages /Count %zu /Kids [", dev->pages.size());
    for (size_t n : pageObject) out.Print(" %zu 0 R", n);
    out.Print(" ] >>\nendobj\n");
    for (size_t i = 0; i < dev->pages.size(); ++i) {
      const Page& p = dev->pages[i];
      size_t self = pageObject[i];
      out.Begin(self);
      out.Print("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] /Contents %zu 0 R /Resources << /XObject <<",
                paperW, paperH, self + 1);
      for (size_t k = 0; k < p.pictures.size(); ++k) out.Print(" /Im%zu %zu 0 R", k, self + 2 + k);
      out.Print(" >> >> >>\nendobj\n");
      std::string content;
      char line[256];
      // Each page clips to the printable area, and each picture then maps the unit image square to
      // its w × h box at x, y through cm.
      snprintf(line, sizeof line, "q %.2f %.2f %.2f %.2f re W n\n", clipX, clipY, clipW, clipH);
      content += line;
      for (size_t k = 0; k < p.pictures.size(); ++k) {
        const Placed& pic = p.pictures[k];
        snprintf(line, sizeof line, "q %.4f 0 0 %.4f %.4f %.4f cm /Im%zu Do Q\n", pic.w, pic.h, pic.x, pic.y, k);
        content += line;
      }
      content += "Q\n";
      out.Begin(self + 1);
      // Length is the content's size, counted before the content is appended.
      out.Print("<< /Length %zu >>\nstream\n", content.size());
      out.data += content;
      out.Print("endstream\nendobj\n");
      for (size_t k = 0; k < p.pictures.size(); ++k) {
        const Placed& pic = p.pictures[k];
        out.Begin(self + 2 + k);
        out.Print("<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s /BitsPerComponent %d "
                  "/Filter /FlateDecode /Length %zu >>\nstream\n",
                  pic.width, pic.height, pic.colourType == 2 ? "/DeviceRGB" : "/DeviceGray",
                  pic.colourType == 0 ? 1 : 8, pic.samples.size());
        out.data += pic.samples;
        out.Print("\nendstream\nendobj\n");
      }
    }
    size_t xref = out.data.size();
    // Entry 0 heads the free list, then one ten-digit offset follows for each object in number
    // order; Size counts entry 0 as well.
    out.Print("xref\n0 %zu\n0000000000 65535 f \n", out.offsets.size() + 1);
    for (size_t offset : out.offsets) out.Print("%010zu 00000 n \n", offset);
    out.Print("trailer\n<< /Size %zu /Root 1 0 R >>\nstartxref\n%zu\n%%%%EOF\n", out.offsets.size() + 1, xref);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The copy is returned with malloc so the caller can release it with free, as PrintDevEndDoc
  // does.
  char* copy = static_cast<char*>(malloc(out.data.size()));
  if (!copy) return 0;
  memcpy(copy, out.data.data(), out.data.size());
  *pdf = copy;
  return out.data.size();
}

int PrintDevEndDoc(PrintDev* dev) {
  if (!dev || !dev->inDoc || dev->inPage) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  char* pdf = nullptr;
  size_t len = PrintDevDocument(dev, &pdf);
  int ok = 0;
  // A zero length means the PDF could not be built. Whatever submit returns, the document state is
  // reset so that a new document can start.
  if (!len) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  else ok = dev->backend->submit(dev->state, dev->docName.c_str(), pdf, len);
  free(pdf);
  dev->inDoc = false;
  dev->pages.clear();
  return ok;
}

// Drops the collected pages without submitting anything; the backend is not called.
int PrintDevAbortDoc(PrintDev* dev) {
  if (!dev) return 0;
  dev->inDoc = false;
  dev->inPage = false;
  dev->pages.clear();
  return 1;
}

int PrintDevExists(const char* printer) {
  bool direct = false;
  cups_dest_t* dest = nullptr;
  const PrintDevBackend* backend = g_backend.load();
  // A backend other than CUPS is checked by opening it and closing it again.
  if (backend != &kCupsBackend) {
    PrintDevCaps caps{};
    void* state = nullptr;
    if (!backend->open(printer, &caps, &state)) return 0;
    backend->close(state);
    return 1;
  }
  // CUPS is only asked for the destination; no connection or media query is made.
  dest = FindDest(printer, &direct);
  if (!dest) return 0;
  cupsFreeDests(1, dest);
  return 1;
}
