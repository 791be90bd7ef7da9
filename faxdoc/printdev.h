// The printer device: a drawing target for whole pages that collects the
// placed pages of one document and sends them as one PDF job to a CUPS
// destination (libcups). A printer name is a CUPS destination name, or the
// ipp:// or ipps:// address of a printer that is reached directly; a name
// never selects a file or any other backend.
//
// The device has the paper of the destination's default media at 300 dots
// per inch: its physical size, the printable area inside the margins, and
// device coordinates whose (0, 0) is the printable area's top-left corner.
// Failed calls set the thread's last error (1801 for an unknown printer).
#pragma once
#include <cstddef>
#include <cstdint>

#include "bmp.h"

struct PrintDev;

// The device's figures in device pixels.
struct PrintDevCaps {
  int dpi;             // dots per inch of device pixels
  int physicalWidth;   // the paper
  int physicalHeight;
  int horzRes;         // the printable area
  int vertRes;
  int offsetX;         // the printable area's place on the paper
  int offsetY;
};

// What sends a finished document: CUPS by default; tests put a fake one in.
struct PrintDevBackend {
  // Finds the printer and its paper; 1 with *state set, or 0 with the last
  // error set.
  int (*open)(const char* printer, PrintDevCaps* caps, void** state);
  // Sends one PDF document as one job named docName; 1, or 0 with the last
  // error set.
  int (*submit)(void* state, const char* docName, const void* pdf, size_t len);
  // Releases the state.
  void (*close)(void* state);
};
// Replaces the backend for the whole process (NULL: CUPS again).
void PrintDevSetBackend(const PrintDevBackend* backend);

// Opens the printer (CreateDC); NULL with the last error set when there is
// no such printer or the name is refused.
PrintDev* PrintDevOpen(const char* printer);
// Releases the device; an unfinished document is dropped. NULL is ignored.
void PrintDevClose(PrintDev* dev);
// The device's figures; 1, or 0 for NULL.
int PrintDevGetCaps(const PrintDev* dev, PrintDevCaps* caps);
// Starts collecting a document; a positive number, or 0 or less when the
// device cannot take one (a document already open).
int PrintDevStartDoc(PrintDev* dev, const char* docName);
// Sets the world transform of what is drawn next: device x = sx * x + dx,
// device y = sy * y + dy. 1, or 0 for NULL or a scale of 0 or less.
int PrintDevSetTransform(PrintDev* dev, float sx, float sy, float dx, float dy);
// Starts a page; 1, or 0 with the last error set (no document open, or a page
// is open).
int PrintDevStartPage(PrintDev* dev);
// Places the whole page picture with its top-left corner at (x, y) under the
// transform, clipped to the printable area. 1, or 0 with the last error set.
int PrintDevDrawPage(PrintDev* dev, int x, int y, const Bmp* page);
// Ends the page; 1, or 0 with the last error set.
int PrintDevEndPage(PrintDev* dev);
// Builds the PDF of all collected pages and sends it as one job; 1, or 0
// with the last error set (nothing is left queued).
int PrintDevEndDoc(PrintDev* dev);
// Drops the collected document; nothing is sent. 1, or 0 for NULL.
int PrintDevAbortDoc(PrintDev* dev);
// The PDF that PrintDevEndDoc would send, built from the collected pages
// (for tests); empty when no document is open.
size_t PrintDevDocument(const PrintDev* dev, char** pdf);

// 1 when the printer name names a printer that can be opened, else 0.
int PrintDevExists(const char* printer);
