#include "sff.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bytebuf.h"
#include "files.h"
#include "mh.h"
#include "partialfile.h"

namespace {

constexpr int kDocHeaderSize = 20;
constexpr int kPageHeaderSize = 18;
constexpr int kFirstPageOffset = 60;
constexpr char kCreator[] = " created by KOVARX, ORLIAN SYSTEMA GmbH ";
static_assert(sizeof kCreator - 1 == 40);

constexpr int kMaxLineLength = 2432;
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
  h[0] = 254;
  h[1] = restLength;
  h[2] = 1;
  Put16(h + 6, kMHLineWidth);
  Put16(h + 8, pageLength);
}

uint8_t* Finish(ByteBuf* buf, bool ok, int* len) {
  if (!ok) {
    ByteBufFree(buf);
    return nullptr;
  }
  if (len) *len = int(buf->used);
  if (!buf->data) buf->data = static_cast<uint8_t*>(malloc(1));  // an empty page still returns a block
  return buf->data;
}

}  // namespace

uint8_t* SFFEncodePage(const Bmp* page, int* len) {
  ByteBuf buf;
  ByteBufInit(&buf);
  uint8_t header[kPageHeaderSize];
  if (!page) {
    PageHeader(header, 0, 0);
    return Finish(&buf, ByteBufAppend(&buf, header, sizeof header), len);
  }
  PageHeader(header, 16, uint32_t(page->height) & 0xFFFF);
  bool ok = ByteBufAppend(&buf, header, sizeof header);

  uint8_t line[3 + kMHLineBufferSize];
  int blanks = 0;
  for (int y = 0; ok && y < page->height; ++y) {
    BmpPrefetchRow(page, y + 1, false);
    int n = MHEncodeLine(BmpGetRow(page, y), page->width, line + 3, kMHLineBufferSize);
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
    if (blanks > 0) {
      uint8_t b = uint8_t(216 + blanks);
      ok = ByteBufAppend(&buf, &b, 1);
      blanks = 0;
    }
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

uint8_t* SFFCreate(const Bmp* pages, int count, int* len) {
  if (!pages) return nullptr;
  count = std::max(count, 0);
  ByteBuf doc;
  ByteBufInit(&doc);
  uint8_t header[kDocHeaderSize] = {'S', 'f', 'f', 'f', 1};
  Put16(header + 8, uint32_t(count));
  Put16(header + 10, kFirstPageOffset);
  bool ok = ByteBufAppend(&doc, header, sizeof header) && ByteBufAppend(&doc, kCreator, 40);

  uint32_t lastHeader = 0;
  for (int i = 0; ok && i < count; ++i) {
    int n = 0;
    uint8_t* page = SFFEncodePage(&pages[i], &n);
    if (!page) {
      ok = false;
      break;
    }
    if (i == 0)
      Put32(page + 10, 1);
    else
      Put32(doc.data + lastHeader + 14, doc.used);
    lastHeader = doc.used;
    ok = ByteBufAppend(&doc, page, unsigned(n));
    free(page);
  }
  if (ok) {
    uint8_t end[kPageHeaderSize];
    PageHeader(end, 0, 0);
    Put32(end + 14, 1);
    if (count > 0) Put32(doc.data + lastHeader + 14, doc.used);
    ok = ByteBufAppend(&doc, end, sizeof end);
  }
  return Finish(&doc, ok, len);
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

int SFFParse(Bmp** pages, const void* data, int len) {
  if (!pages) return -1;
  *pages = nullptr;
  if (!data || len < kDocHeaderSize) return -1;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  if (memcmp(d, "Sfff", 4) != 0 || d[4] != 1) return -1;

  int count = 0;
  uint32_t at = Get16(d + 10);
  while (at < uint32_t(len) && uint32_t(len) - at > kPageHeaderSize) {
    const uint8_t* h = d + at;
    uint32_t lineLength = Get16(h + 6);
    if (h[1] == 0 || h[2] == 255 || h[3] != 0 || h[4] != 0 || lineLength > kMaxLineLength) break;
    uint32_t begin = at + 2 + h[1];
    if (begin >= uint32_t(len)) break;
    const uint8_t* body = d + begin;
    int bodyLen = len - int(begin);

    uint16_t lines = 0;
    MHDecodePage(nullptr, body, bodyLen, &lines, 0);
    int width = int((std::max<uint32_t>(lineLength, kMHLineWidth) + 7) & ~7u);
    bool normal = h[2] == 0;
    int hmin = width * (normal ? 1146 : 2292) / 1728;
    int hmax = hmin * 107 / 100;
    int n = std::clamp<int>(lines, hmin, hmax);
    int height = normal ? 2 * n : n;

    Bmp* grown = static_cast<Bmp*>(realloc(*pages, sizeof(Bmp) * size_t(count + 1)));
    if (!grown) break;
    *pages = grown;
    if (!BmpInitUnfilled(&grown[count], width, height)) break;
    const uint8_t* stop = MHDecodeFreshPage(&grown[count], body, bodyLen, normal);
    ++count;
    at = uint32_t(stop - d);
  }
  return count;
}
