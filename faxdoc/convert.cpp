#include "convert.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "appdata.h"
#include "clock.h"
#include "critsec.h"
#include "faxpage.h"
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
#include "workfolder.h"

namespace {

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
// The converter's account of its last failure in this thread (the page and
// the reason), when the library has one.
using Pdf2TiffMessageFn = int (*)(char* out, int size);
std::atomic<Pdf2TiffMessageFn> g_converterMessage{nullptr};

// The private folders below the temp folder (FaxMakePrivateTempDir): the
// name prefix, how deep one is emptied (LibreOffice keeps a deep profile in
// docpost's), and the folders this process holds, each open and locked
// until it is removed.
constexpr const char* kTempFolderPrefix = "kovafax";
constexpr int kTempFolderDepth = 16;
struct HeldFolder {
  std::string path;  // with the trailing "/"
  int fd;
};
std::mutex g_heldLock;
std::vector<HeldFolder> g_heldFolders;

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

// PDF bytes through the converter into a TIFF of grey pages in a private
// folder (so no other user can put anything in its place): the TIFF's path
// in tif and the folder in dir, which the caller removes with both files
// (RemoveConverterFiles); false when nothing was made (logged).
bool PdfBytesToTiff(const void* data, int len, std::string* dir, std::string* tif) {
  Pdf2TiffFn converter = g_converter.load();
  if (!converter) {
    Log("fax error: no PDF support");
    return false;
  }
  char folder[4096];
  if (!FaxMakePrivateTempDir(folder, sizeof folder)) return false;  // logged
  *dir = folder;
  std::string pdf = *dir + "document.pdf";
  *tif = *dir + "document.tif";
  int fd = open(pdf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && write(fd, data, size_t(len)) == ssize_t(len);
  if (fd >= 0 && close(fd) != 0) written = false;
  bool made = false;
  if (!written) {
    Log("fax error: can't create temporary file");
  } else {
    int rc = converter(tif->c_str(), pdf.c_str(), kConverterResolution);
    if (rc != 0) {
      char why[512] = "";
      Pdf2TiffMessageFn message = g_converterMessage.load();
      if (message) message(why, sizeof why);
      Log("fax error: can't convert PDF to TIFF (error %d)%s%s", rc, why[0] ? ": " : "", why);
    }
    made = rc == 0;
  }
  unlink(pdf.c_str());
  return made;
}

void RemoveConverterFiles(const std::string& dir) {
  if (!dir.empty()) FaxRemovePrivateTempDir(dir.c_str());
}

// The pages of a document from outside, read one at a time.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // The next page into one of two cleared records, a page bitmap or, for a
  // black-and-white page that needs no fitting, the packed form: 1, 0 when
  // the document has no further page, or a negative code when the page
  // cannot be read.
  virtual int Next(Bmp* page, BitPage* bits) = 0;
  // Back to the first page; false when that cannot be had.
  virtual bool Rewind() = 0;
};

class SffSource : public PageSource {
 public:
  SffSource(const void* data, int len) : data_(data), len_(len) { Rewind(); }
  int Next(Bmp* page, BitPage*) override { return SFFReaderNext(&reader_, page); }
  bool Rewind() override { return SFFReaderInit(&reader_, data_, len_) == 1; }
  // Pages read since the last rewind with lines that could not be decoded.
  int damaged() const { return reader_.damaged; }

 private:
  const void* data_;
  int len_;
  SFFReader reader_{};
};

class TiffSource : public PageSource {
 public:
  // Over a file (path) or bytes in memory (path NULL).
  TiffSource(const char* path, const void* data, int len) : path_(path ? path : ""), data_(data), len_(len) {
    Rewind();
  }
  ~TiffSource() override { TIFFReaderClose(reader_); }
  TIFFPageReader* reader() { return reader_; }
  int Next(Bmp* page, BitPage* bits) override {
    int r = TIFFReaderNextFax(reader_, page, bits, kFaxMaxPagePixels, kFaxWidth, kFaxHeight);
    if (r == 1) BmpFitPage(page, kFaxWidth, kFaxHeight);
    // A page whose data break off (named in the log) ends the document
    // there, as a directory chain that breaks off does.
    return r == kTiffDamaged ? 0 : r;
  }
  bool Rewind() override {
    TIFFReaderClose(reader_);
    reader_ = path_.empty() ? TIFFReaderOpenData(data_, len_) : TIFFReaderOpen(path_.c_str());
    return reader_ != nullptr;
  }

 private:
  std::string path_;
  const void* data_;
  int len_;
  TIFFPageReader* reader_ = nullptr;
};

// The pages of the send path (SendPagesNext): fitted, the logo blended in,
// dithered and stamped with the headline when one is given.
class SendSource : public PageSource {
 public:
  SendSource(const char* path, const HeadlineTexts* headline)
      : path_(path), left_(headline && headline->left ? headline->left : ""),
        middle_(headline && headline->middle ? headline->middle : ""), headline_(headline != nullptr) {
    Rewind();
  }
  ~SendSource() override { SendPagesClose(reader_); }
  SendPageReader* reader() { return reader_; }
  int count() const { return count_; }
  int Next(Bmp* page, BitPage*) override {
    const int read = SendPagesNext(reader_, page);
    failed_ = failed_ || read != 1;
    return read;
  }
  // Whether a page could not be read (rather than written).
  bool failed() const { return failed_; }
  bool Rewind() override {
    SendPagesClose(reader_);
    const HeadlineTexts texts{left_.c_str(), middle_.c_str()};
    reader_ = SendPagesOpen(path_.c_str(), headline_ ? &texts : nullptr, &count_);
    return reader_ != nullptr;
  }

 private:
  std::string path_, left_, middle_;
  bool headline_;
  SendPageReader* reader_ = nullptr;
  int count_ = 0;
  bool failed_ = false;
};

// The files of one conversion, each written page by page and put in place
// only when whole (the PNG preview from the first page).
class Outputs {
 public:
  // flags: the files to write (the SFF only when sffFromPages); count: the
  // pages to come.
  Outputs(const char* path, int flags, int count, bool sffFromPages) : flags_(flags) {
    StrLCopy(path_, path, sizeof path_);
    if (flags & kFaxOutPdf) pdf_ = PDFWriterOpen(Named(".pdf"), count);
    if (flags & kFaxOutTif) tif_ = TIFFWriterOpen(Named(".tif"), count, 3);
    if ((flags & kFaxOutSff) && sffFromPages) sff_ = SFFWriterOpen(Named(".sff"), count);
    if (flags & kFaxOutPng) {
      int fd = PartialFileOpen(&png_, Named(".png"));
      if (fd >= 0) close(fd);
      pngOk_ = fd >= 0;
      if (!pngOk_) Log("file write error: can't open <%s>", path_);
    }
  }
  ~Outputs() { Close(false); }

  // Writes the page to each file; a file that fails stays failed, the
  // others go on.
  void Page(Bmp* page) {
    if (pdf_) pdfOk_ = PDFWriterPage(pdf_, page) == 1 && pdfOk_;
    if (tif_) tifOk_ = TIFFWriterPage(tif_, page) == 1 && tifOk_;
    if (pngOk_ && !pngDone_) {
      // The preview goes to the temporary name, which PNGWrite replaces.
      const std::string& at = png_.temp.empty() ? png_.target : png_.temp;
      pngOk_ = PNGWrite(at.c_str(), page, 216, 292) == 1;
      pngDone_ = true;
    }
    if (sff_) {
      // Grey and colour pages become black and white first; this comes
      // last because it changes the page.
      BmpDither(page);
      sffOk_ = SFFWriterPage(sff_, page) == 1 && sffOk_;
    }
  }

  // The same for a black-and-white page in packed form.
  void Page(const BitPage* page) {
    if (pdf_) pdfOk_ = PDFWriterPageBits(pdf_, page) == 1 && pdfOk_;
    if (tif_) tifOk_ = TIFFWriterPageBits(tif_, page) == 1 && tifOk_;
    if (pngOk_ && !pngDone_) {
      const std::string& at = png_.temp.empty() ? png_.target : png_.temp;
      pngOk_ = PNGWriteBits(at.c_str(), page, 216, 292) == 1;
      pngDone_ = true;
    }
    if (sff_) sffOk_ = SFFWriterPageBits(sff_, page) == 1 && sffOk_;
  }

  // Whether files were asked for and none is left that the pages still to
  // come could complete.
  bool AllFailed() const {
    return flags_ != 0 && !(pdf_ && pdfOk_) && !(tif_ && tifOk_) && !(sff_ && sffOk_) && !pngOk_;
  }

  // Finishes every file: whole ones are put in place when ok, the rest
  // removed. The bits of the files written.
  int Close(bool ok) {
    int result = 0;
    if (pdf_ && PDFWriterClose(pdf_, ok)) result |= kFaxOutPdf;
    if (tif_ && TIFFWriterClose(tif_, ok)) result |= kFaxOutTif;
    if (sff_ && SFFWriterClose(sff_, ok)) result |= kFaxOutSff;
    if ((flags_ & kFaxOutPng) && !png_.target.empty() && PartialFileFinish(&png_, ok && pngOk_ && pngDone_))
      result |= kFaxOutPng;
    pdf_ = nullptr;
    tif_ = nullptr;
    sff_ = nullptr;
    png_ = PartialFile{};
    return result;
  }

 private:
  const char* Named(const char* ext) {
    ReplaceExtension(path_, sizeof path_, ext);
    return path_;
  }
  char path_[4096];
  int flags_;
  PDFFileWriter* pdf_ = nullptr;
  TIFFFileWriter* tif_ = nullptr;
  SFFFileWriter* sff_ = nullptr;
  PartialFile png_;
  bool pngOk_ = false, pngDone_ = false;
  bool pdfOk_ = true, tifOk_ = true, sffOk_ = true;
};

// Writes count pages of the source to the outputs. A page that cannot be
// read ends the document there when cut allows it (a received fax keeps
// what arrived): the outputs are written again with the pages before it, the
// page's number logged; otherwise nothing is written. Returns the bits of
// the files written with the pages in *done.
int WritePages(PageSource* source, int count, const char* path, int flags, bool sffFromPages, bool cut,
               int* done) {
  *done = 0;
  while (count > 0) {
    Outputs out(path, flags, count, sffFromPages);
    int read = 0, r = 1;
    for (; read < count; ++read) {
      Bmp page{};
      BitPage bits{};
      r = source->Next(&page, &bits);
      if (r != 1) break;
      if (bits.bits)
        out.Page(&bits);
      else
        out.Page(&page);
      BmpDestroy(&page);
      BitPageDestroy(&bits);
      // Every file failed writing: the pages left would make none. Closed
      // as whole pages are, so that each file says why it failed.
      if (out.AllFailed()) return out.Close(true);
    }
    if (read == count) {
      *done = count;
      return out.Close(true);
    }
    out.Close(false);
    // A document that ends early (a directory that cannot be read) keeps its
    // pages; a page that cannot be read keeps them only where cut says so.
    if (read == 0 || (r < 0 && !cut)) {
      Log("fax error: page %d of the document can't be read; nothing is converted", read + 1);
      return 0;
    }
    Log("fax error: page %d of the document can't be read; %d page%s read, the rest is lost", read + 1, read,
        read == 1 ? "" : "s");
    if (!source->Rewind()) return 0;
    count = read;
  }
  return 0;
}

// The received bytes as they came, written whole or not at all (a file
// that was there stays as it was).
int WriteRawSff(const char* path, const void* data, int len) {
  if (WriteWholeFile(path, data, size_t(len))) return 1;
  Log("file write error: can't write <%s>", path);
  return 0;
}

}  // namespace

int FaxMakePrivateTempDir(char* out, unsigned size) {
  if (!out || size == 0) return 0;
  std::string path = PlatformTempDir();
  const int parent = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  PlatformWorkFolder work;
  if (parent < 0 || !PlatformWorkFolderMake(parent, kTempFolderPrefix, &work)) {
    const int error = errno;
    Log("fax error: can't create a private folder in <%s>: %s", path.c_str(), strerror(error));
    if (parent >= 0) close(parent);
    SetLastErrorFromErrno(error);
    return 0;
  }
  // The folders of conversions that never ended (their process was killed)
  // go now.
  PlatformWorkFoldersRemoveStale(parent, kTempFolderPrefix, work.name, kTempFolderDepth);
  if (path.back() != '/') path += '/';
  path += work.name + '/';
  if (path.size() >= size) {
    unlinkat(parent, work.name.c_str(), AT_REMOVEDIR);
    close(work.fd);
    close(parent);
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  close(parent);
  memcpy(out, path.c_str(), path.size() + 1);
  std::lock_guard<std::mutex> guard(g_heldLock);
  g_heldFolders.push_back(HeldFolder{path, work.fd});
  return 1;
}

void FaxRemovePrivateTempDir(const char* dir) {
  if (!dir || !*dir) return;
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(g_heldLock);
    for (auto it = g_heldFolders.begin(); it != g_heldFolders.end(); ++it) {
      if (it->path != dir) continue;
      fd = it->fd;
      g_heldFolders.erase(it);
      break;
    }
  }
  if (fd < 0) return;  // not a folder of this process
  PlatformFolderEmpty(fd, kTempFolderDepth);
  rmdir(dir);
  close(fd);  // the lock goes last, with the folder
}

int FaxBindPdfConverterAt(const char* libraryPath) {
  if (!libraryPath) {
    g_converter = nullptr;
    g_converterMessage = nullptr;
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
  g_converterMessage = reinterpret_cast<Pdf2TiffMessageFn>(dlsym(lib, "pdf2tiff_message"));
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

int FaxConvertEx(int slot, const char* outPath, int flags, int* pages, int* complete) {
  if (complete) *complete = 0;
  Slot* s = OpenSlot(slot);
  if (!s || !s->data || s->used <= 0) return 0;
  return FaxConvertDataEx(s->data, s->used, outPath, flags, pages, complete);
}

int FaxDataWriteRaw(int slot, const char* outPath) {
  Slot* s = OpenSlot(slot);
  char path[4096];
  if (!s || !s->data || s->used <= 0 || !outPath || strlen(outPath) + 8 >= sizeof path) return 0;
  StrLCopy(path, outPath, sizeof path);
  ReplaceExtension(path, sizeof path, ".sff");
  return WriteRawSff(path, s->data, s->used);
}

namespace {

// The pages PrintDocPages asks for: those of the SFF that can be read, at
// most the page budget.
struct PrintSource {
  SFFReader reader;
  int left;
};

int NextPrintPage(void* context, Bmp* page) {
  auto* source = static_cast<PrintSource*>(context);
  if (source->left <= 0) return 0;
  --source->left;
  return SFFReaderNext(&source->reader, page) == 1 ? 1 : 0;  // a page that cannot be read ends the fax
}

}  // namespace

int FaxPrint(int slot, const char* printer, const char* docName) {
  Slot* s = OpenSlot(slot);
  if (!s || !s->data || s->used <= 0) return 0;
  PrintSource source{{}, kFaxMaxPages};
  if (SFFReaderInit(&source.reader, s->data, s->used) != 1) return 0;
  return PrintDocPages(NextPrintPage, &source, printer, docName);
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
  return FaxConvertDataEx(data, len, outPath, flags, pages, nullptr);
}

int FaxConvertDataEx(const void* data, int len, const char* outPath, int flags, int* pages, int* complete) {
  if (pages) *pages = 0;
  if (complete) *complete = 0;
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
  int done = 0;
  if (kind == 1) {
    // The received bytes are kept before anything else, so that a fax the
    // decoder refuses is still stored.
    if (flags & kFaxOutSff) {
      ReplaceExtension(path, sizeof path, ".sff");
      if (WriteRawSff(path, data, len)) result |= kFaxOutSff;
    }
    bool whole = false;
    int count = SFFPageCount(data, len, kFaxMaxPages, &whole);
    if (count < 0) {
      Log("fax error: bad SFF format");
    } else if (count == 0) {
      Log("fax error: can't parse SFF content or no content");
    } else {
      if (count > kFaxMaxPages) {
        Log("fax error: the fax has more than %d pages; pages from %d on are not converted", kFaxMaxPages,
            kFaxMaxPages + 1);
        count = kFaxMaxPages;
        whole = false;
      } else if (!whole) {
        Log("fax error: page %d of the fax has a bad page header; %d page%s read, the rest is lost", count + 1,
            count, count == 1 ? "" : "s");
      }
      SffSource source(data, len);
      result |= WritePages(&source, count, outPath, flags & ~kFaxOutSff, false, true, &done);
      // A page with lines that could not be decoded is kept as it came, but
      // the fax is not whole.
      if (complete) *complete = whole && done == count && source.damaged() == 0;
    }
  } else if (kind == 2 || kind == 3) {
    std::string dir, tif;
    bool ready = kind == 2 || PdfBytesToTiff(data, len, &dir, &tif);
    if (ready) {
      TiffSource source(kind == 3 ? tif.c_str() : nullptr, data, len);
      int count = TIFFReaderPageCount(source.reader(), kFaxMaxPages);
      if (!source.reader()) {
        Log("fax error: bad TIFF format");
      } else if (count == 0) {
        Log("fax error: can't parse TIFF content or no content");
      } else if (count > kFaxMaxPages) {
        Log("fax error: the document has more than %d pages; it is not converted", kFaxMaxPages);
      } else {
        result = WritePages(&source, count, outPath, flags, true, false, &done);
        if (complete) *complete = done == count;
      }
    }
    RemoveConverterFiles(dir);
  } else {
    Log("fax error: input is not TIFF, SFF or PDF");
  }
  if (pages) *pages = done;
  return result;
}

uint8_t* TIFFFileToSFF(const char* path, int* sffLen, int* pages) {
  if (!path || !FileExists(path)) {
    Log("error: can't open file '%s'", path ? path : "");
    return nullptr;
  }
  return TIFFFileToSFFPages(path, sffLen, pages, nullptr);
}

int TIFFFileToFaxFiles(const char* tifPath, const char* outPath, int flags, int* pages,
                       const HeadlineTexts* headline) {
  if (pages) *pages = 0;
  if (!tifPath || !FileExists(tifPath)) {
    Log("error: can't open file '%s'", tifPath ? tifPath : "");
    return 0;
  }
  if (!outPath || strlen(outPath) + 8 >= 4096) {
    Log("fax error: output path too long");
    return 0;
  }
  SendSource source(tifPath, headline);
  if (!source.reader()) return 0;
  int done = 0;
  const int result = WritePages(&source, source.count(), outPath, flags, true, false, &done);
  // Every page is read or nothing is written: when the files failed, the
  // document's pages still count, so the caller tells a write failure from
  // a page that could not be read.
  if (pages) *pages = source.failed() ? 0 : source.count();
  return result;
}

int FaxSendDocumentMake(FaxSendDocument* doc, const char* tifPath, const HeadlineTexts* headline) {
  if (!doc) return 0;
  *doc = FaxSendDocument{};
  char dir[4096];
  if (!FaxMakePrivateTempDir(dir, sizeof dir)) return -1;  // logged with the folder and the reason
  const std::string sff = std::string(dir) + "send.sff";
  int pages = 0;
  const bool made = TIFFFileToFaxFiles(tifPath, sff.c_str(), kFaxOutSff, &pages, headline) == kFaxOutSff;
  // The file goes at once: the mapping keeps its pages until it is undone.
  const int fd = made ? open(sff.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  int error = errno;
  FaxRemovePrivateTempDir(dir);
  // Pages that were all read and still make no file: the file could not be
  // written here (logged with the reason); otherwise the document said why.
  if (!made) return pages > 0 ? -1 : 0;
  struct stat st {};
  void* map = MAP_FAILED;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    error = errno;
  } else if (fd >= 0 && (st.st_size <= 0 || uint64_t(st.st_size) > uint64_t(INT_MAX))) {
    close(fd);
    Log("fax error: the fax pages of <%s> take %lld bytes; 1 to %d can be sent", tifPath,
        static_cast<long long>(st.st_size), INT_MAX);
    return 0;
  } else if (fd >= 0) {
    map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    error = errno;
  }
  if (fd >= 0) close(fd);
  if (map == MAP_FAILED) {
    Log("fax error: can't map the fax pages of <%s>: %s", tifPath, strerror(error));
    return -1;
  }
  *doc = FaxSendDocument{static_cast<uint8_t*>(map), uint32_t(st.st_size), pages};
  return 1;
}

void FaxSendDocumentFree(FaxSendDocument* doc) {
  if (!doc) return;
  if (doc->data) munmap(doc->data, doc->size);
  *doc = FaxSendDocument{};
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
