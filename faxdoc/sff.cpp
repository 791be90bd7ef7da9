/*
 * Reads and writes SFF documents: a 20-byte document header and a 40-byte creator text, then page
 * records, each an 18-byte page header with MH-coded line records, closed by an end record whose
 * length byte is 0. EncodeLines codes one page. SFFBuilder joins pages in memory and patches each
 * header's next offset once the following record's place is known, while SFFFileWriter writes
 * records to a partial file in order. SFFReader walks pages through NextPage and sizes each bitmap
 * from an MH counting pass before decoding into it.
 */
#include "sff.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include <cstdio>
#include <new>

#include "bytebuf.h"
#include "files.h"
#include "log.h"
#include "mh.h"
#include "partialfile.h"

namespace {

constexpr int kDocHeaderSize = 20;
constexpr int kPageHeaderSize = 18;
constexpr int kFirstPageOffset = 60;
// The creator text fills bytes 20 to 59, so the first page header sits at kFirstPageOffset, 60.
constexpr char kCreator[] = " created by KOVARX, ORLIAN SYSTEMA GmbH ";
static_assert(sizeof kCreator - 1 == 40);

constexpr int kMaxLineLength = 2432;
// The largest document written: every reader of SFF bytes (and the host's
// fax calls) takes the length as an int.
constexpr uint32_t kMaxDocumentBytes = INT32_MAX;
constexpr int kMaxShortLine = 216;
constexpr int kMaxBlankRun = 37;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

uint32_t Get16(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8; }

// A page header (or, with length byte 0, the end record): fine resolution,
// MH coding, 1728 pixels a line.
void PageHeader(uint8_t* h, uint8_t restLength, uint32_t pageLength) {
  memset(h, 0, kPageHeaderSize);
  // Byte 1 is how many header bytes follow the first two; NextPage puts the lines at 2 + h[1]. The
  // previous and next offsets at bytes 10 and 14 stay 0 for the caller to fill.
  h[0] = 254;
  h[1] = restLength;
  h[2] = 1;
  Put16(h + 6, kMHLineWidth);
  // The line count is stored in 16 bits, so EncodeLines masks a taller height to its low 16 bits.
  Put16(h + 8, pageLength);
}

// Hands the buffer to the caller or frees it. A failed build, or one past kMaxDocumentBytes,
// yields NULL and leaves *len untouched.
uint8_t* Finish(ByteBuf* buf, bool ok, int* len) {
  if (ok && buf->used > uint32_t(kMaxDocumentBytes)) ok = false;
  if (!ok) {
    ByteBufFree(buf);
    return nullptr;
  }
  if (len) *len = int(buf->used);
  if (!buf->data) buf->data = static_cast<uint8_t*>(malloc(1));  // an empty page still returns a block
  return buf->data;
}

// Whether a document of used bytes may take n more and still end with its
// end record within kMaxDocumentBytes; logs the page that would take it past.
bool FitsDocument(uint64_t used, uint64_t n, int page) {
  if (used + n + kPageHeaderSize <= kMaxDocumentBytes) return true;
  Log("fax error: page %d takes the SFF document past 2 GiB; it is not written", page);
  return false;
}

}  // namespace

namespace {

// One page header and the line records of height lines, each coded by
// code(y, out, outSize) as MHEncodeLine codes it.
template <class Code>
uint8_t* EncodeLines(int height, Code code, int* len) {
  ByteBuf buf;
  ByteBufInit(&buf);
  uint8_t header[kPageHeaderSize];
  PageHeader(header, 16, uint32_t(height) & 0xFFFF);
  bool ok = ByteBufAppend(&buf, header, sizeof header);

  // The three spare bytes in front of the coded line leave room for either length prefix, so each
  // record is appended from this one buffer.
  uint8_t line[3 + kMHLineBufferSize];
  int blanks = 0;
  for (int y = 0; ok && y < height; ++y) {
    int n = code(y, line + 3, kMHLineBufferSize);
    // An empty coded line is counted rather than written. 37 in a row are flushed as the single
    // byte 216 + 37 = 253, and the count restarts.
    if (n == 0) {
      if (++blanks == kMaxBlankRun) {
        uint8_t b = 216 + kMaxBlankRun;
        ok = ByteBufAppend(&buf, &b, 1);
        blanks = 0;
      }
      continue;
    }
    if (n < 0) {
      ok = false;
      break;
    }
    // Pending blank lines go out before the next coded line as one byte, 216 + blanks; for
    // example, 5 blanks give 221.
    if (blanks > 0) {
      uint8_t b = uint8_t(216 + blanks);
      ok = ByteBufAppend(&buf, &b, 1);
      blanks = 0;
    }
    // A line of 1 to 216 bytes takes a one-byte length, which stays below the blank-run bytes. A
    // longer line gets a 0 byte and then a 16-bit length.
    if (n <= kMaxShortLine) {
      line[2] = uint8_t(n);
      ok = ok && ByteBufAppend(&buf, line + 2, unsigned(n) + 1);
    } else {
      line[0] = 0;
      Put16(line + 1, uint32_t(n));
      ok = ok && ByteBufAppend(&buf, line, unsigned(n) + 3);
    }
  }
  return Finish(&buf, ok, len);
}

uint8_t* EncodeBitPage(const BitPage* page, int* len) {
  return EncodeLines(
      page->height,
      [page](int y, uint8_t* out, int size) { return MHEncodeBits(BitPageRow(page, y), page->width, out, size); },
      len);
}

}  // namespace

uint8_t* SFFEncodePage(const Bmp* page, int* len) {
  if (!page) {
    ByteBuf buf;
    ByteBufInit(&buf);
    uint8_t header[kPageHeaderSize];
    // Without a page, the record is just the end record: length byte 0 and no lines.
    PageHeader(header, 0, 0);
    return Finish(&buf, ByteBufAppend(&buf, header, sizeof header), len);
  }
  return EncodeLines(
      page->height,
      [page](int y, uint8_t* out, int size) {
        BmpPrefetchRow(page, y + 1, false);
        return MHEncodeLine(BmpGetRow(page, y), page->width, out, size);
      },
      len);
}

uint8_t* SFFCreate(const Bmp* pages, int count, int* len) {
  // A negative count becomes 0 in SFFBuilderInit, which yields a document of only its header and
  // end record.
  if (!pages) return nullptr;
  SFFBuilder builder;
  SFFBuilderInit(&builder, count);
  // The loop stops at the first failed page; SFFBuilderFinish then frees the buffer and returns
  // NULL.
  for (int i = 0; i < builder.count && builder.ok; ++i) SFFBuilderPage(&builder, &pages[i]);
  return SFFBuilderFinish(&builder, len);
}

int SFFWriteFile(const char* path, const Bmp* pages, int count) {
  if (!path || !pages || count <= 0) return 0;
  int len = 0;
  uint8_t* doc = SFFCreate(pages, count, &len);
  if (!doc) return 0;
  int ok = WriteWholeFile(path, doc, size_t(len));
  free(doc);
  return ok;
}

namespace {

// What the header at r->at says of the next page: 1 a page whose lines begin
// at *body, 0 the end of the document, -1 a damaged page header.
int NextPage(const SFFReader* r, uint32_t* body, uint32_t* lineLength, bool* normal) {
  const uint32_t len = uint32_t(r->len);
  // More than 18 bytes must remain, so a trailing header with nothing after it reads as the end.
  if (r->at >= len || len - r->at <= kPageHeaderSize) return 0;
  const uint8_t* h = r->data + r->at;
  if (h[1] == 0) return 0;  // the end record
  *lineLength = Get16(h + 6);
  *normal = h[2] == 0;
  *body = r->at + 2 + h[1];
  if (h[2] == 255 || h[3] != 0 || h[4] != 0 || *lineLength > kMaxLineLength || *body >= len) return -1;
  return 1;
}

}  // namespace

int SFFReaderInit(SFFReader* reader, const void* data, int len) {
  if (!reader) return -1;
  *reader = SFFReader{};
  if (!data || len < kDocHeaderSize) return -1;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (memcmp(d, "Sfff", 4) != 0 || d[4] != 1) return -1;
  *reader = SFFReader{d, len, Get16(d + 10), 0, 0};
  return 1;
}

int SFFReaderNext(SFFReader* r, Bmp* page) {
  if (!r || !r->data || !page) return 0;
  uint32_t begin = 0, lineLength = 0;
  bool normal = false;
  int next = NextPage(r, &begin, &lineLength, &normal);
  if (next < 0) Log("fax error: SFF page %d: bad page header", r->page + 1);
  if (next <= 0) {
    r->at = uint32_t(r->len);  // nothing further is read
    return next;
  }
  const uint8_t* body = r->data + begin;
  int bodyLen = r->len - int(begin);

  uint16_t lines = 0;
  // A counting pass without a bitmap finds how many lines the page holds.
  MHDecodePage(nullptr, body, bodyLen, &lines, 0);
  // A width below kMHLineWidth is raised to it, and any width is rounded up to a multiple of 8;
  // for example, 1730 gives 1736.
  int width = int((std::max<uint32_t>(lineLength, kMHLineWidth) + 7) & ~7u);
  // The line count is clamped to a range scaled with width. At width 1728, a fine page gets 2292
  // to 2452 rows, and a normal page gets 1146 to 1226 lines, each doubled into 2292 to 2452 rows.
  int hmin = width * (normal ? 1146 : 2292) / 1728;
  int hmax = hmin * 107 / 100;
  int n = std::clamp<int>(lines, hmin, hmax);
  int height = normal ? 2 * n : n;
  if (!BmpInitUnfilled(page, width, height)) {
    Log("fax error: SFF page %d: out of memory", r->page + 1);
    r->at = uint32_t(r->len);
    return -2;
  }
  int damaged = 0;
  const uint8_t* stop = MHDecodeFreshPage(page, body, bodyLen, normal, &damaged);
  // The decoder returns where it stopped, which becomes the position of the next page header.
  r->at = uint32_t(stop - r->data);
  ++r->page;
  if (damaged > 0) {
    Log("fax error: SFF page %d: %d line%s can't be decoded", r->page, damaged, damaged == 1 ? "" : "s");
    ++r->damaged;
  }
  return 1;
}

int SFFPageCount(const void* data, int len, int limit, bool* whole) {
  if (whole) *whole = true;
  SFFReader r;
  if (SFFReaderInit(&r, data, len) < 0) return -1;
  int count = 0;
  uint32_t begin = 0, lineLength = 0;
  bool normal = false;
  // One page past limit is allowed, so a result of limit + 1 tells the caller there are more than
  // limit pages.
  while (count <= limit) {
    int next = NextPage(&r, &begin, &lineLength, &normal);
    if (next < 0 && whole) *whole = false;
    if (next != 1) break;
    const uint8_t* stop = MHDecodePage(nullptr, r.data + begin, r.len - int(begin), nullptr, 0);
    r.at = uint32_t(stop - r.data);
    ++count;
  }
  return count;
}

int SFFBuilderInit(SFFBuilder* b, int count) {
  if (!b) return 0;
  ByteBufInit(&b->buf);
  b->count = std::max(count, 0);
  b->written = 0;
  b->lastHeader = 0;
  uint8_t header[kDocHeaderSize] = {'S', 'f', 'f', 'f', 1};
  Put16(header + 8, uint32_t(b->count));
  Put16(header + 10, kFirstPageOffset);
  // b->ok keeps the first failure, and every later builder call checks it.
  b->ok = ByteBufAppend(&b->buf, header, sizeof header) && ByteBufAppend(&b->buf, kCreator, 40);
  return b->ok ? 1 : 0;
}

int SFFBuilderPage(SFFBuilder* b, const Bmp* page) {
  if (!b || !b->ok || !page || b->written >= b->count) {
    if (b) b->ok = false;
    return 0;
  }
  int n = 0;
  uint8_t* record = SFFEncodePage(page, &n);
  if (!record || !FitsDocument(b->buf.used, uint64_t(n), b->written + 1)) {
    free(record);
    b->ok = false;
    return 0;
  }
  // The first page's previous field is 1. Each later page writes its own offset, the buffer's
  // current length, into the next field of the record before it.
  if (b->written == 0)
    Put32(record + 10, 1);
  else
    Put32(b->buf.data + b->lastHeader + 14, b->buf.used);
  // An offset is kept rather than a pointer because appending may move the buffer.
  b->lastHeader = b->buf.used;
  b->ok = ByteBufAppend(&b->buf, record, unsigned(n));
  free(record);
  ++b->written;
  return b->ok ? 1 : 0;
}

uint8_t* SFFBuilderFinish(SFFBuilder* b, int* len) {
  if (!b) return nullptr;
  bool ok = b->ok && b->written == b->count;
  if (ok) {
    uint8_t end[kPageHeaderSize];
    PageHeader(end, 0, 0);
    // The last page's next field is pointed at the end record, and the end record's next field is
    // 1.
    Put32(end + 14, 1);
    if (b->count > 0) Put32(b->buf.data + b->lastHeader + 14, b->buf.used);
    ok = ByteBufAppend(&b->buf, end, sizeof end);
  }
  return Finish(&b->buf, ok, len);
}

int SFFParse(Bmp** pages, const void* data, int len) {
  if (!pages) return -1;
  *pages = nullptr;
  SFFReader reader;
  if (SFFReaderInit(&reader, data, len) < 0) return -1;
  int count = 0;
  for (;;) {
    Bmp page{};
    if (SFFReaderNext(&reader, &page) != 1) break;
    // The array grows by one Bmp per page. If growing fails, the pages already read stay in *pages
    // and are counted.
    Bmp* grown = static_cast<Bmp*>(realloc(*pages, sizeof(Bmp) * size_t(count + 1)));
    if (!grown) {
      Log("fax error: SFF page %d: out of memory", count + 1);
      BmpDestroy(&page);
      break;
    }
    *pages = grown;
    grown[count++] = page;
  }
  return count;
}

struct SFFFileWriter {
  PartialFile file;
  FILE* out = nullptr;
  int count = 0;
  int written = 0;
  uint64_t offset = 0;  // where the next record goes
  bool ok = true;
  int error = 0;  // errno of the first write that failed
};

SFFFileWriter* SFFWriterOpen(const char* path, int count) {
  if (!path || count <= 0) return nullptr;
  auto* w = new (std::nothrow) SFFFileWriter;
  if (!w) return nullptr;
  w->count = count;
  w->out = PartialFileOpenWith(&w->file, path, [](int fd) { return fdopen(fd, "wb"); });
  if (!w->out) {
    delete w;
    return nullptr;
  }
  uint8_t header[kDocHeaderSize] = {'S', 'f', 'f', 'f', 1};
  Put16(header + 8, uint32_t(count));
  Put16(header + 10, kFirstPageOffset);
  // A failed header write is only recorded here. Later page calls then fail in Writable, and close
  // removes the file.
  w->ok = fwrite(header, 1, sizeof header, w->out) == sizeof header && fwrite(kCreator, 1, 40, w->out) == 40;
  if (!w->ok) w->error = errno;
  w->offset = kFirstPageOffset;
  return w;
}

namespace {

// Appends a page record made by SFFEncodePage or EncodeBitPage (freed here).
int WriteRecord(SFFFileWriter* w, uint8_t* record, int n) {
  if (!record || !FitsDocument(w->offset, uint64_t(n), w->written + 1)) {
    free(record);
    w->ok = false;
    return 0;
  }
  // The same offsets SFFCreate writes: the first page's previous field 1,
  // each page's next field the offset of the record behind it.
  if (w->written == 0) Put32(record + 10, 1);
  w->offset += uint64_t(n);
  // The field can be set before fwrite because records go out in order: it is the offset just past
  // this record, so no earlier record needs patching.
  Put32(record + 14, uint32_t(w->offset));
  w->ok = fwrite(record, 1, size_t(n), w->out) == size_t(n);
  if (!w->ok) w->error = errno;
  free(record);
  ++w->written;
  return w->ok ? 1 : 0;
}

// A refusal also marks the writer failed, so SFFWriterClose will not commit the file.
bool Writable(SFFFileWriter* w, const void* page) {
  if (w && page && w->ok && w->written < w->count) return true;
  if (w) w->ok = false;
  return false;
}

}  // namespace

int SFFWriterPage(SFFFileWriter* w, const Bmp* page) {
  if (!Writable(w, page)) return 0;
  int n = 0;
  uint8_t* record = SFFEncodePage(page, &n);
  return WriteRecord(w, record, n);
}

int SFFWriterPageBits(SFFFileWriter* w, const BitPage* page) {
  if (!Writable(w, page && page->bits ? page : nullptr)) return 0;
  int n = 0;
  uint8_t* record = EncodeBitPage(page, &n);
  return WriteRecord(w, record, n);
}

int SFFWriterClose(SFFFileWriter* w, bool ok) {
  if (!w) return 0;
  const bool wanted = ok;
  uint8_t end[kPageHeaderSize];
  PageHeader(end, 0, 0);
  Put32(end + 14, 1);
  // The end record is written only when the caller asks for success and every page went out.
  if (ok && w->ok && w->written == w->count && fwrite(end, 1, sizeof end, w->out) != sizeof end) w->error = errno;
  ok = ok && w->ok && w->written == w->count && w->error == 0;
  // The stream is flushed and closed on every path, and only the first errno is kept.
  if ((fflush(w->out) != 0 || ferror(w->out)) && w->error == 0) w->error = errno;
  if (fclose(w->out) != 0 && w->error == 0) w->error = errno;
  ok = ok && w->error == 0;
  // PartialFileFinish puts the file in place only when ok, and otherwise removes the partial file.
  // A failure is logged only when the caller wanted success.
  int result = PartialFileFinish(&w->file, ok);
  if (!result && wanted)
    Log("file write error: can't write <%s>%s%s", w->file.target.c_str(), w->error ? ": " : "",
        w->error ? strerror(w->error) : "");
  delete w;
  return result;
}
