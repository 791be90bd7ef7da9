#include "pdf.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "clock.h"
#include "log.h"
#include "partialfile.h"
#include "product_version.h"

namespace {

constexpr char kContentFormat[] = "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im%d Do Q";

// The local time, then the time zone's standard bias, without the
// daylight-saving adjustment, as "+hh'mm'" (local time ahead of UTC) or
// "-hh'mm'". Both come from the clock service, so a dialog on a clock and
// zone of its own (the host's) gets its own date: the standard offset is the
// smaller of the offsets at the start and the middle of the year, as
// daylight saving only ever adds.
void CreationDate(char* out, size_t size) {
  tzset();  // the real clock follows a changed TZ
  int64_t now = ClockNowSeconds();
  ClockLocal t = ClockLocalTime(now);
  int64_t newYear = now - int64_t(t.yearDay) * 86400;
  int32_t east = std::min(ClockLocalTime(newYear).utcOffset,
                          ClockLocalTime(newYear + 182 * 86400).utcOffset);
  long bias = east < 0 ? -long(east) : long(east);
  snprintf(out, size, "D:%04d%02d%02d%02d%02d%02d%s%02ld'%02ld'", t.year, t.month, t.day, t.hour, t.minute,
           t.second, east > 0 ? "+" : "-", bias / 3600, (bias % 3600) / 60);
}

// PDFPrintf's work: formats at most 1023 characters and writes them. Gives
// what the write gives; *whole is false when the text could not be formatted
// or not all of it was written.
int WriteFormatted(FILE* file, bool* whole, const char* fmt, va_list ap) {
  char text[1024];
  int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n < 0) {
    *whole = false;
    return 0;
  }
  size_t len = size_t(n) < sizeof text ? size_t(n) : sizeof text - 1;
  size_t written = fwrite(text, 1, len, file);
  *whole = written == len;
  return int(written);
}

// The file being written: every object's offset is recorded before its first
// line; any failed write or position query makes the whole file fail.
struct Writer {
  FILE* file;
  bool ok = true;
  std::vector<uint64_t> offsets;

  void Print(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    bool whole = false;
    WriteFormatted(file, &whole, fmt, ap);
    va_end(ap);
    if (!whole) ok = false;
  }
  void Bytes(const void* data, size_t len) {
    if (len && fwrite(data, 1, len, file) != len) ok = false;
  }
  uint64_t Position() {
    off_t at = ftello(file);
    if (at < 0) ok = false;
    return uint64_t(at < 0 ? 0 : at);
  }
  void BeginObject() { offsets.push_back(Position()); }
};

}  // namespace

int PDFPrintf(FILE* file, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool whole = false;
  const int written = WriteFormatted(file, &whole, fmt, ap);
  va_end(ap);
  return written;
}

namespace {

// The bilevel samples of a page whose pixels are all pure black or pure
// white (the usual fax page): one pass finds that and packs the rows, a set
// bit for white. NULL (nothing kept) when some pixel is neither, or memory
// runs out; *size receives the sample bytes.
uint8_t* PackPureBilevel(const Bmp* page, uint64_t* size) {
  const uint64_t rowBytes = (uint64_t(page->width) + 7) / 8;
  *size = rowBytes * uint64_t(page->height);
  if (*size > UINT32_MAX / 2 || *size > SIZE_MAX / 4) return nullptr;
  uint8_t* samples = static_cast<uint8_t*>(malloc(size_t(*size)));
  if (!samples) return nullptr;
  const int width = page->width;
  for (int y = 0; y < page->height; ++y) {
    BmpPrefetchRow(page, y + 1, false);
    if (BmpPackBilevel(BmpGetRow(page, y), width, samples + rowBytes * uint64_t(y), true) != width) {
      free(samples);
      return nullptr;
    }
  }
  return samples;
}

// The samples of any page as BmpColorType classes it, pixel by pixel; NULL
// when the page is too large or memory runs out.
uint8_t* PackSamples(const Bmp* page, int* colourType, uint64_t* size) {
  int type = BmpColorType(page);
  if (colourType) *colourType = type;
  const uint64_t width = uint64_t(page->width), height = uint64_t(page->height);
  uint64_t rowBytes = type == 0 ? (width + 7) / 8 : type == 1 ? width : width * 3;
  *size = rowBytes * height;
  if (*size > UINT32_MAX / 2 || *size > SIZE_MAX / 4) return nullptr;
  uint8_t* samples = static_cast<uint8_t*>(calloc(size_t(*size), 1));
  if (!samples) return nullptr;
  for (int y = 0; y < page->height; ++y) {
    const uint32_t* row = BmpGetRow(page, y);
    uint8_t* s = samples + rowBytes * uint64_t(y);
    for (int x = 0; x < page->width; ++x) {
      uint32_t p = row[x];
      if (type == 0) {
        // A pixel below 128 is black (0), so that near-black text stays.
        if (((p >> 8) & 0xFF) >= 128) s[x >> 3] = uint8_t(s[x >> 3] | (0x80 >> (x & 7)));
      } else if (type == 1) {
        s[x] = uint8_t(p >> 8);
      } else {
        s[3 * x] = uint8_t(p >> 16);
        s[3 * x + 1] = uint8_t(p >> 8);
        s[3 * x + 2] = uint8_t(p);
      }
    }
  }
  return samples;
}

// Compresses the samples (freed here) into *out; the compressed length, or 0
// when memory runs out.
int Deflate(uint8_t* samples, uint64_t size, void** out) {
  uLongf compressedSize = compressBound(uLong(size));
  void* compressed = malloc(compressedSize);
  int result = 0;
  if (compressed && compress2(static_cast<Bytef*>(compressed), &compressedSize, samples, uLong(size), 6) == Z_OK) {
    *out = compressed;
    result = int(compressedSize);
  } else {
    free(compressed);
  }
  free(samples);
  return result;
}

}  // namespace

int PDFCompressImage(void** out, const Bmp* page, int* colourType) {
  if (!out) return 0;
  *out = nullptr;
  if (!page || !page->pixels) return 0;
  uint64_t size = 0;
  uint8_t* samples = PackPureBilevel(page, &size);
  if (samples) {
    if (colourType) *colourType = 0;  // what BmpColorType finds for such a page
  } else {
    samples = PackSamples(page, colourType, &size);
    if (!samples) return 0;
  }
  return Deflate(samples, size, out);
}

struct PDFFileWriter {
  PartialFile file;
  FILE* out = nullptr;
  Writer w{nullptr};
  int count = 0;
  int written = 0;
  // Kept from page to page for packed pages: the samples, their compressed
  // form and the compressor (reset for each page, which then gives the bytes
  // compress2 gives).
  std::vector<uint8_t> samples, compressed;
  z_stream zip{};
  bool zipReady = false;
};

PDFFileWriter* PDFWriterOpen(const char* path, int count) {
  if (!path || count <= 0) return nullptr;
  auto* pw = new (std::nothrow) PDFFileWriter;
  if (!pw) return nullptr;
  pw->out = PartialFileOpenWith(&pw->file, path, [](int fd) { return fdopen(fd, "wb"); });
  if (!pw->out) {
    delete pw;
    return nullptr;
  }
  pw->count = count;
  char date[32];
  CreationDate(date, sizeof date);
  const int n = count;
  Writer& w = pw->w;
  w.file = pw->out;
  w.offsets.reserve(size_t(3 * n + 3));
  w.Print("%%PDF-1.2\r\n");
  w.Print("%%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
  w.BeginObject();
  w.Print("1 0 obj\r\n");
  w.Print(" << /Producer (%s)\r\n", kPdfProducer);
  w.Print("    /CreationDate (%s)\r\n", date);
  w.Print(" >>\r\n");
  w.Print("endobj\r\n");
  w.BeginObject();
  w.Print("2 0 obj\r\n");
  w.Print(" << /Type /Catalog\r\n");
  w.Print("    /Pages 3 0 R\r\n");
  if (n > 1) {
    w.Print("    /PageLayout /OneColumn\r\n");
    w.Print("    /PageMode /UseThumbs\r\n");
  }
  w.Print(" >>\r\n");
  w.Print("endobj\r\n");
  w.BeginObject();
  w.Print("3 0 obj\r\n");
  w.Print(" << /Type /Pages\r\n");
  w.Print("    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n");
  w.Print("    /Count %d\r\n", n);
  w.Print("    /Kids [\r\n");
  for (int j = 0; j < n; ++j) w.Print("     %d 0 R\r\n", 4 + j);
  w.Print("      ]\r\n");
  w.Print(" >>\r\n");
  w.Print("endobj\r\n");
  for (int j = 0; j < n; ++j) {
    w.BeginObject();
    w.Print("%d 0 obj\r\n", 4 + j);
    w.Print(" << /Type /Page\r\n");
    w.Print("    /Parent 3 0 R\r\n");
    w.Print("    /Resources << /XObject << /Im%d %d 0 R >> >>\r\n", j, 4 + 2 * n + j);
    w.Print("    /MediaBox [0 0 595.3 841.9]\r\n");
    w.Print("    /Contents %d 0 R\r\n", 4 + n + j);
    w.Print(" >>\r\n");
    w.Print("endobj\r\n");
  }
  for (int k = 0; k < n; ++k) {
    char content[96];
    int length = snprintf(content, sizeof content, kContentFormat, k);
    w.BeginObject();
    w.Print("%d 0 obj\r\n", 4 + n + k);
    w.Print(" <<\r\n");
    w.Print("    /Length %d\r\n", length);
    w.Print(" >>\r\n");
    w.Print("stream\r\n");
    w.Print("%s\r\n", content);
    w.Print("endstream\r\n");
    w.Print("endobj\r\n");
  }
  return pw;
}

namespace {

bool Writable(PDFFileWriter* pw, const void* page) {
  if (page && pw->w.ok && pw->written < pw->count) return true;
  pw->w.ok = false;
  return false;
}

// Appends the image object of the next page: its compressed samples (none
// when memory ran out) of the colour type.
int WriteImage(PDFFileWriter* pw, int width, int height, int type, const void* data, int length) {
  Writer& w = pw->w;
  if (length <= 0) {
    w.ok = false;  // no pixels or no memory: the file would lack the page
    return 0;
  }
  const int n = pw->count, l = pw->written;
  w.BeginObject();
  w.Print("%d 0 obj\r\n", 4 + 2 * n + l);
  w.Print(" << /Type /XObject\r\n");
  w.Print("    /Subtype /Image\r\n");
  w.Print("    /Width %u\r\n", unsigned(width));
  w.Print("    /Height %u\r\n", unsigned(height));
  w.Print("    /ColorSpace %s\r\n", type == 2 ? "/DeviceRGB" : "/DeviceGray");
  w.Print("    /BitsPerComponent %d\r\n", type == 0 ? 1 : 8);
  w.Print("    /Filter /FlateDecode\r\n");
  w.Print("    /Length %u\r\n", unsigned(length));
  w.Print(" >>\r\n");
  w.Print("stream\r\n");
  w.Bytes(data, size_t(length));
  w.Print("\r\nendstream\r\n");
  w.Print("endobj\r\n");
  ++pw->written;
  return w.ok ? 1 : 0;
}

// Compresses pw->samples (size bytes) into pw->compressed as compress2 at
// level 6 does; the compressed length, or 0.
int DeflateKept(PDFFileWriter* pw, uint64_t size) {
  try {
    pw->compressed.resize(compressBound(uLong(size)));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  z_stream& z = pw->zip;
  if (!pw->zipReady) {
    z = z_stream{};
    if (deflateInit(&z, 6) != Z_OK) return 0;
    pw->zipReady = true;
  } else if (deflateReset(&z) != Z_OK) {
    return 0;
  }
  z.next_in = pw->samples.data();
  z.avail_in = uInt(size);
  z.next_out = pw->compressed.data();
  z.avail_out = uInt(pw->compressed.size());
  return deflate(&z, Z_FINISH) == Z_STREAM_END ? int(z.total_out) : 0;
}

}  // namespace

int PDFWriterPage(PDFFileWriter* pw, const Bmp* page) {
  if (!pw || !Writable(pw, page)) return 0;
  void* data = nullptr;
  int type = 0;
  int length = PDFCompressImage(&data, page, &type);
  int result = WriteImage(pw, page->width, page->height, type, data, length);
  free(data);
  return result;
}

int PDFWriterPageBits(PDFFileWriter* pw, const BitPage* page) {
  if (!pw || !Writable(pw, page && page->bits ? page : nullptr)) return 0;
  // The image's samples have a set bit for white: the page's bits inverted,
  // the bits beyond the width left 0.
  const size_t stride = size_t(page->stride);
  const uint64_t size = uint64_t(stride) * uint64_t(page->height);
  int length = 0;
  if (size <= UINT32_MAX / 2) {
    try {
      pw->samples.resize(size_t(size));
    } catch (const std::bad_alloc&) {
      pw->samples.clear();
    }
    if (pw->samples.size() == size) {
      const uint8_t tail = BitRowTailMask(page->width);
      uint8_t* s = pw->samples.data();
      const uint8_t* bits = page->bits;
      for (size_t i = 0; i < size; ++i) s[i] = uint8_t(~bits[i]);
      for (int y = 0; y < page->height; ++y) s[size_t(y) * stride + stride - 1] &= tail;
      length = DeflateKept(pw, size);
    }
  }
  return WriteImage(pw, page->width, page->height, 0, pw->compressed.data(), length);
}

int PDFWriterClose(PDFFileWriter* pw, bool ok) {
  if (!pw) return 0;
  const bool wanted = ok;
  Writer& w = pw->w;
  const int n = pw->count;
  if (ok && w.ok && pw->written == n) {
    uint64_t xref = w.Position();
    w.Print("xref\r\n");
    w.Print("0 %d\r\n", 3 * n + 4);
    w.Print("0000000000 65535 f\r\n");
    for (uint64_t offset : w.offsets) w.Print("%010llu 00000 n\r\n", static_cast<unsigned long long>(offset));
    w.Print("trailer\r\n");
    w.Print(" << /Size %d\r\n", 3 * n + 4);
    w.Print("    /Info 1 0 R\r\n");
    w.Print("    /Root 2 0 R\r\n");
    w.Print(" >>\r\n");
    w.Print("startxref\r\n");
    w.Print("%llu\r\n", static_cast<unsigned long long>(xref));
    w.Print("%%%%EOF\r\n");
  }
  ok = ok && w.ok && pw->written == n && fflush(pw->out) == 0 && !ferror(pw->out);
  if (fclose(pw->out) != 0) ok = false;
  int result = PartialFileFinish(&pw->file, ok);
  if (!result && wanted) Log("file write error: can't write <%s>", pw->file.target.c_str());
  if (pw->zipReady) deflateEnd(&pw->zip);
  delete pw;
  return result;
}

int PDFWriteFile(const char* path, const Bmp* pages, int count) {
  if (!pages || count <= 0 || !path) return 0;
  PDFFileWriter* w = PDFWriterOpen(path, count);
  if (!w) return 0;
  for (int i = 0; i < count; ++i)
    if (!PDFWriterPage(w, &pages[i])) break;
  return PDFWriterClose(w, true);  // a page that failed fails the file (logged)
}
