#include "convert.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "appdata.h"
#include "clock.h"
#include "critsec.h"
#include "files.h"
#include "headline.h"
#include "lasterror.h"
#include "log.h"
#include "partialfile.h"
#include "pdf.h"
#include "pngfile.h"
#include "print.h"
#include "sff.h"
#include "strhelpers.h"
#include "systhread.h"
#include "tiffpage.h"
#include "tracedlock.h"

namespace {

constexpr int kFaxWidth = 1728;
constexpr int kFaxHeight = 2338;
constexpr int kSlotStep = 16384;
constexpr int kConverterResolution = 200;
constexpr uint32_t kSlotLockTimeoutMs = 30000;

struct Slot {
  int32_t inUse;
  uint8_t* data;
  int32_t used;
  int32_t capacity;
};

Slot g_slots[kFaxSlotCount];
CriticalSection g_slotLock;
std::once_flag g_slotLockOnce;
std::atomic<Pdf2TiffFn> g_converter{nullptr};

void PrepareLock() {
  std::call_once(g_slotLockOnce, [] { CritSecInit(&g_slotLock); });
}

Slot* OpenSlot(int slot) {
  if (slot < 0 || slot >= kFaxSlotCount || !g_slots[slot].inUse) return nullptr;
  return &g_slots[slot];
}

// Writes bytes to a temporary file with the extension; the name in out.
bool WriteTempFile(char* out, size_t size, const char* ext, const void* data, int len) {
  FILE* f = CreateTempFile(out, size, ext);
  if (!f) return false;
  bool ok = fwrite(data, 1, size_t(len), f) == size_t(len);
  if (fclose(f) != 0) ok = false;
  if (!ok) unlink(out);
  return ok;
}

// Every page of a TIFF file; a negative result or 0 logs the Part's two
// messages.
int ReadTiffPages(const char* path, Bmp** pages) {
  int count = TIFFRead(pages, path);
  if (count < 0) Log("fax error: bad TIFF format");
  else if (count == 0) Log("fax error: can't parse TIFF content or no content");
  return count;
}

// TIFF bytes through a temporary file into pages.
int TiffBytesToPages(const void* data, int len, Bmp** pages) {
  char temp[4096];
  if (!WriteTempFile(temp, sizeof temp, "tif", data, len)) {
    Log("fax error: can't create temporary file");
    return 0;
  }
  int count = ReadTiffPages(temp, pages);
  unlink(temp);
  return count;
}

// PDF bytes through the converter into pages. The converter's files live in
// a private folder, so no other user can put anything in their place.
int PdfBytesToPages(const void* data, int len, Bmp** pages) {
  Pdf2TiffFn converter = g_converter.load();
  if (!converter) {
    Log("fax error: no PDF support");
    return 0;
  }
  char dir[4096];
  if (!FaxMakePrivateTempDir(dir, sizeof dir)) {
    Log("fax error: can't create temporary file");
    return 0;
  }
  std::string pdf = std::string(dir) + "document.pdf";
  std::string tif = pdf;
  tif.replace(tif.size() - 3, 3, "tif");
  int count = 0;
  int fd = open(pdf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, data, size_t(len)) == ssize_t(len);
  if (fd >= 0 && close(fd) != 0) written = false;
  if (!written) {
    Log("fax error: can't create temporary file");
  } else {
    int rc = converter(tif.c_str(), pdf.c_str(), kConverterResolution);
    unlink(pdf.c_str());
    if (rc != 0) Log("fax error: can't convert PDF to TIFF (error %d)", rc);
    else count = ReadTiffPages(tif.c_str(), pages);
  }
  unlink(pdf.c_str());
  unlink(tif.c_str());
  rmdir(dir);
  return count;
}

int WriteRawSff(const char* path, const void* data, int len) {
  if (FileWriteAll(path, data, size_t(len))) return 1;
  Log("file write error: can't write <%s>", path);
  RemovePartialFile(path);
  return 0;
}

}  // namespace

int FaxMakePrivateTempDir(char* out, unsigned size) {
  if (!out || size == 0) return 0;
  std::string templ = PlatformTempDir();
  if (templ.empty() || templ.back() != '/') templ += '/';
  templ += "kovafaxXXXXXX";
  if (!mkdtemp(templ.data())) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  templ += '/';
  if (templ.size() >= size) {
    templ.pop_back();
    rmdir(templ.c_str());
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  memcpy(out, templ.c_str(), templ.size() + 1);
  return 1;
}

int FaxBindPdfConverterAt(const char* libraryPath) {
  if (!libraryPath) {
    g_converter = nullptr;
    return 0;
  }
  if (libraryPath[0] != '/') return 0;  // never a name for the library search
  void* lib = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  auto fn = reinterpret_cast<Pdf2TiffFn>(dlsym(lib, "pdf2tiff"));
  if (!fn) {
    dlclose(lib);
    return 0;
  }
  // The library stays loaded for the life of the process.
  g_converter = fn;
  return 1;
}

int FaxBindPdfConverter() {
  char dir[4096];
  if (!ModuleDir(nullptr, dir, sizeof dir)) return 0;
  for (const char* name : {"tools/pdf2tiff.so", "pdf2tiff.so"}) {
    std::string path = std::string(dir) + name;
    if (FileExists(path.c_str()) && FaxBindPdfConverterAt(path.c_str())) return 1;
  }
  return 0;
}

int FaxLibInit() {
  PrepareLock();
  if (MutexLock(&g_slotLock, kSlotLockTimeoutMs, __FILE__, __LINE__)) {
    for (Slot& s : g_slots) {
      free(s.data);
      s = Slot{};
    }
    MutexUnlock(&g_slotLock, __FILE__, __LINE__);
  }
  if (FaxBindPdfConverter()) Log("PDF support enabled");
  return 1;
}

void FaxLibExit() {}

int FaxDataOpen() {
  PrepareLock();
  if (!MutexLock(&g_slotLock, kSlotLockTimeoutMs, __FILE__, __LINE__)) return -1;
  int found = -1;
  for (int i = 0; i < kFaxSlotCount; ++i) {
    if (!g_slots[i].inUse) {
      free(g_slots[i].data);
      g_slots[i] = Slot{1, nullptr, 0, 0};
      found = i;
      break;
    }
  }
  MutexUnlock(&g_slotLock, __FILE__, __LINE__);
  if (found < 0) Log("fax error: no resources available");
  return found;
}

int FaxDataAppend(int slot, const void* data, int len) {
  Slot* s = OpenSlot(slot);
  if (!s || !data || len < 0) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (s->used == 0) {
    // The kept bytes always begin with the SFF magic.
    const uint8_t* magic = static_cast<const uint8_t*>(MemFind(data, "Sfff", size_t(len)));
    if (!magic) return 1;
    len -= int(magic - bytes);
    bytes = magic;
  }
  if (len == 0) return 1;
  if (int64_t(s->used) + len > INT32_MAX - kSlotStep) return 0;
  int32_t need = s->used + len;
  if (need > s->capacity) {
    int32_t capacity = (need + kSlotStep - 1) / kSlotStep * kSlotStep;
    auto* grown = static_cast<uint8_t*>(realloc(s->data, size_t(capacity)));
    if (!grown) return 0;  // the old buffer stays as it was
    s->data = grown;
    s->capacity = capacity;
  }
  memcpy(s->data + s->used, bytes, size_t(len));
  s->used = need;
  return 1;
}

int FaxConvert(int slot, const char* outPath, int flags, int* pages) {
  Slot* s = OpenSlot(slot);
  if (!s || !s->data || s->used <= 0) return 0;
  return FaxConvertData(s->data, s->used, outPath, flags, pages);
}

int FaxPrint(int slot, const char* printer, const char* docName) {
  Slot* s = OpenSlot(slot);
  if (!s || !s->data || s->used <= 0) return 0;
  Bmp* pages = nullptr;
  int count = SFFParse(&pages, s->data, s->used);
  int result = count > 0 ? PrintDoc(pages, unsigned(count), printer, docName) : 0;
  BmpFreePages(pages, count > 0 ? count : 0);
  return result;
}

void FaxDataClose(int slot) {
  if (slot < 0 || slot >= kFaxSlotCount) return;
  PrepareLock();
  if (!MutexLock(&g_slotLock, kSlotLockTimeoutMs, __FILE__, __LINE__)) return;
  if (g_slots[slot].inUse) {
    free(g_slots[slot].data);
    g_slots[slot] = Slot{};
  }
  MutexUnlock(&g_slotLock, __FILE__, __LINE__);
}

int FaxDataKind(const void* data, int len) {
  if (!data || len < 4) return 0;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (TIFFIsData(d, len)) return 2;
  if (memcmp(d, "Sfff", 4) == 0) return 1;
  return 0;
}

int FaxConvertData(const void* data, int len, const char* outPath, int flags, int* pages) {
  if (pages) *pages = 0;
  if (!data || len <= 0) return 0;
  char path[4096];
  if (!outPath || strlen(outPath) + 8 >= sizeof path) {
    Log("fax error: output path too long");
    return 0;
  }
  StrLCopy(path, outPath, sizeof path);
  const uint8_t* d = static_cast<const uint8_t*>(data);
  int kind = len >= 4 ? (TIFFIsData(d, len) ? 2 : memcmp(d, "Sfff", 4) == 0 ? 1 : memcmp(d, "%PDF", 4) == 0 ? 3 : 0) : 0;
  int result = 0;
  Bmp* doc = nullptr;
  int count = 0;
  if (kind == 1) {
    // The received bytes are kept before anything else, so that a fax the
    // decoder refuses is still stored.
    if (flags & kFaxOutSff) {
      ReplaceExtension(path, sizeof path, ".sff");
      if (WriteRawSff(path, data, len)) result |= kFaxOutSff;
    }
    count = SFFParse(&doc, data, len);
    if (count < 0) Log("fax error: bad SFF format");
    else if (count == 0) Log("fax error: can't parse SFF content or no content");
  } else if (kind == 2) {
    count = TiffBytesToPages(data, len, &doc);
  } else if (kind == 3) {
    count = PdfBytesToPages(data, len, &doc);
  } else {
    Log("fax error: input is not TIFF, SFF or PDF");
  }
  if (count <= 0 || !doc) {
    BmpFreePages(doc, count > 0 ? count : 0);
    return result;
  }
  if (kind != 1)
    for (int i = 0; i < count; ++i) BmpFitPage(&doc[i], kFaxWidth, kFaxHeight);
  if (pages) *pages = count;
  if (flags & kFaxOutPdf) {
    ReplaceExtension(path, sizeof path, ".pdf");
    if (PDFWriteFile(path, doc, count)) result |= kFaxOutPdf;
  }
  if (flags & kFaxOutTif) {
    ReplaceExtension(path, sizeof path, ".tif");
    if (TIFFWrite(path, doc, count)) result |= kFaxOutTif;
  }
  if (flags & kFaxOutPng) {
    ReplaceExtension(path, sizeof path, ".png");
    if (PNGWrite(path, &doc[0], 216, 292)) result |= kFaxOutPng;
  }
  if ((flags & kFaxOutSff) && kind != 1) {
    // Grey and colour pages become black and white first; this comes last
    // because it changes the pages.
    for (int i = 0; i < count; ++i) BmpDither(&doc[i]);
    ReplaceExtension(path, sizeof path, ".sff");
    if (SFFWriteFile(path, doc, count)) result |= kFaxOutSff;
  }
  BmpFreePages(doc, count);
  return result;
}

uint8_t* TIFFFileToSFF(const char* path, int* sffLen, int* pages) {
  if (!path || !FileExists(path)) {
    Log("error: can't open file '%s'", path ? path : "");
    return nullptr;
  }
  Bmp* doc = nullptr;
  int count = TIFFRead(&doc, path);
  if (count <= 0) return nullptr;
  BmpApplyLogo(doc, count);
  for (int i = 0; i < count; ++i) BmpDither(&doc[i]);
  uint8_t* sff = SFFCreate(doc, count, sffLen);
  BmpFreePages(doc, count);
  if (sff && pages) *pages = count;
  return sff;
}

uint8_t* TIFFDataToSFF(const void* data, int len, int* sffLen, int* pages) {
  char temp[4096];
  if (!data || len <= 0 || !WriteTempFile(temp, sizeof temp, "tif", data, len)) {
    Log("fax error: can't create temporary file");
    if (pages) *pages = 0;
    return nullptr;
  }
  uint8_t* sff = TIFFFileToSFF(temp, sffLen, pages);
  unlink(temp);
  return sff;
}

uint8_t* TIFFFileLoad(const char* path, int* size, int* pages) {
  if (!path || !FileExists(path)) {
    Log("error: can't open <%s>", path ? path : "");
    return nullptr;
  }
  int count = TIFFPageCount(path);
  if (pages) *pages = count;
  if (count < 1) return nullptr;
  size_t n = 0;
  char* data = FileReadAll(path, &n);
  if (!data || n > size_t(INT_MAX)) {
    free(data);
    return nullptr;
  }
  if (size) *size = int(n);
  return reinterpret_cast<uint8_t*>(data);
}

int TIFFFileToPNG(const char* tifPath, const char* pngPath, int maxWidth, int maxHeight) {
  if (!tifPath || !FileExists(tifPath)) {
    Log("error: can't open <%s>", tifPath ? tifPath : "");
    return 0;
  }
  Bmp* doc = nullptr;
  int count = TIFFReadEx(&doc, tifPath, 1, 1);
  if (count <= 0) {
    Log("error: reading TIFF file <%s>: %d", tifPath, count);
    return 0;
  }
  int result = PNGWrite(pngPath, &doc[0], maxWidth, maxHeight);
  BmpFreePages(doc, count);
  return result;
}

int TIFFFileToPDF(const char* tifPath, const char* pdfPath) {
  if (!tifPath || !FileExists(tifPath)) {
    Log("error: can't open <%s>", tifPath ? tifPath : "");
    return 0;
  }
  Bmp* doc = nullptr;
  int count = TIFFRead(&doc, tifPath);
  if (count <= 0) return 0;
  int result = PDFWriteFile(pdfPath, doc, count);
  BmpFreePages(doc, count);
  return result;
}

char* TIFFDataDescription(const void* data, int len) {
  if (!TIFFIsData(data, len)) return nullptr;
  char temp[4096];
  if (!WriteTempFile(temp, sizeof temp, "tif", data, len)) return nullptr;
  Bmp* doc = nullptr;
  int count = TIFFRead(&doc, temp);
  unlink(temp);
  if (count <= 0) return nullptr;
  std::string text;
  bool any = false;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    if (doc[i].text) {
      text += doc[i].text;
      any = true;
    }
  }
  BmpFreePages(doc, count);
  if (!any) return nullptr;
  return strdup(text.c_str());
}

void FaxFitTest(const char* tifPath) {
  if (!tifPath) return;
  Bmp* doc = nullptr;
  int count = TIFFRead(&doc, tifPath);
  if (count <= 0) return;
  for (int i = 0; i < count; ++i) BmpFitPage(&doc[i], kFaxWidth, kFaxHeight);
  TIFFWrite((std::string(tifPath) + ".fit.tif").c_str(), doc, count);
  PDFWriteFile((std::string(tifPath) + ".fit.pdf").c_str(), doc, count);
  BmpFreePages(doc, count);
}

int TIFFReadBenchmark(const char* tifPath) {
  printf("page count = %d\n", TIFFPageCount(tifPath));
  uint32_t start = ClockTickCount();
  int n = 0, last = 0;
  for (;;) {
    Bmp* doc = nullptr;
    last = TIFFReadEx(&doc, tifPath, n + 1, 1);
    if (last <= 0) break;
    BmpFreePages(doc, last);
    ++n;
  }
  printf("TIFFReadEx(): %d\n", last);
  printf("TIFFRead(%dx1) = %.3f\n", n, (ClockTickCount() - start) / 1000.0);
  return 1;
}
