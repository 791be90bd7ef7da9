/*
 * Tests the SFF fax document reader and writer by building documents byte by byte with Doc,
 * parsing them through Parsed and checking page counts, sizes and single pixels. Doc appends the
 * 60-byte document header, 18-byte page headers and MH-coded line records. Each coded line carries
 * one black pixel whose x tells which line it was, so a row of the parsed page shows where each
 * record landed. The writer tests read the produced bytes back field by field, parse them again,
 * or hand them to sfftobmp, and one test compares Ghostscript's SFF and Group 4 TIFF output of the
 * same pages. File writes are checked in forked children with lowered resource limits: a failed
 * write must leave the old file as it was.
 */
#include "sff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"
#include "mh.h"
#include "tiffpage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Forty bytes of creator text that Doc puts at offset 20; the writer test expects SFFCreate to put
// the same bytes there.
constexpr char kCreator[] = " created by KOVARX, ORLIAN SYSTEMA GmbH ";

// Reads a little-endian 32-bit field; the top byte is widened before its shift so that a byte of
// 128 or more does not shift into the sign bit of an int.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint32_t Get16(const uint8_t* p) { return p[0] | p[1] << 8; }

// An SFF document put together record by record.
struct Doc {
  Bytes b;
  // Starts every document as 60 bytes: the magic, version 1, a page count of 0 at offset 8, the
  // first-page offset 60 at offset 10 and the creator text at offsets 20 to 59; pages then follow
  // directly.
  Doc() : b(60, 0) {
    const uint8_t header[12] = {'S', 'f', 'f', 'f', 1, 0, 0, 0, 0, 0, 60, 0};
    memcpy(b.data(), header, sizeof header);
    memcpy(b.data() + 20, kCreator, 40);
  }
  // Appends an 18-byte page header: record type 254, the length byte, vertical and horizontal
  // resolution, coding, a reserved byte, and the line length little-endian at offset 6, so 1728 is
  // stored as 0xC0, 6. The last ten bytes stay zero, which the parse cases show the reader
  // accepts. The defaults give a fine-resolution page 1728 wide.
  Doc& Page(int vres = 1, int lineLength = 1728, int lenByte = 16, int hres = 0, int coding = 0) {
    uint8_t h[18] = {254, uint8_t(lenByte), uint8_t(vres), uint8_t(hres), uint8_t(coding), 0,
                     uint8_t(lineLength), uint8_t(lineLength >> 8)};
    b.insert(b.end(), h, h + 18);
    return *this;
  }
  // A coded line with one black pixel at x (short record, or the long form).
  Doc& Line(int x, bool longForm = false) {
    uint8_t buf[kMHLineBufferSize] = {};
    // Codes a white run of x, one black pixel and a white run to the line end; pos counts bits, so
    // n rounds up to whole bytes, for example 9 bits take 2 bytes.
    int pos = MHEncodeRun(buf, 0, 0, x);
    pos = MHEncodeRun(buf, pos, 1, 1);
    pos = MHEncodeRun(buf, pos, 0, kMHLineWidth - x - 1);
    int n = (pos + 7) / 8;
    // The long form is a 0 byte followed by the byte count little-endian; the short form is the
    // count as a single byte.
    if (longForm) {
      b.insert(b.end(), {0, uint8_t(n), uint8_t(n >> 8)});
    } else {
      b.push_back(uint8_t(n));
    }
    b.insert(b.end(), buf, buf + n);
    return *this;
  }
  Doc& Lines(int count) {
    // Line i has its black pixel at x = i modulo the line width, so for the first 1728 lines the
    // pixel's x names the line.
    for (int i = 0; i < count; ++i) Line(i % kMHLineWidth);
    return *this;
  }
  Doc& Raw(std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
    return *this;
  }
};

struct Parsed {
  Bmp* pages = nullptr;
  int count = 0;
  explicit Parsed(const Bytes& b) : Parsed(b.data(), int(b.size())) {}
  // SFFParse returns the page count, or -1 for data that are no SFF document, and fills pages with
  // an array that the destructor releases.
  Parsed(const void* data, int len) { count = SFFParse(&pages, data, len); }
  // Destroys only count pages, so a result of -1 or 0 runs no loop and leaves just the free of the
  // array pointer.
  ~Parsed() {
    for (int i = 0; i < count; ++i) BmpDestroy(&pages[i]);
    free(pages);
  }
};

bool Black(const Bmp& page, int x, int y) { return faxtest::IsBlack(BmpGetPixel(&page, x, y)); }

// Counts the black pixels of row y, used to show that a row holds exactly the one pixel of its
// line, or none.
int BlackInRow(const Bmp& page, int y) {
  int n = 0;
  for (int x = 0; x < page.width; ++x) n += Black(page, x, y);
  return n;
}

// Each case parses one built document and checks the page count, the first page's width and
// height, and optional pixel checks.
TEST(SFFRead, PageSizesAndLineRecords) {
  struct Case {
    const char* what;
    Bytes doc;
    int pages, width, height;
    std::function<void(const Bmp&)> check;
  } cases[] = {
      {"a fine page of 100 lines, white below", Doc().Page().Lines(100).b, 1, 1728, 2292,
       [](const Bmp& p) {
         EXPECT_TRUE(Black(p, 99, 99));
         EXPECT_EQ(BlackInRow(p, 99), 1);
         EXPECT_EQ(BlackInRow(p, 100), 0);
         EXPECT_EQ(p.colorType, 0);
       }},
      {"a normal page of 1200 lines: every line twice", Doc().Page(0).Lines(1200).b, 1, 1728, 2400,
       [](const Bmp& p) {
         EXPECT_TRUE(Black(p, 7, 14));
         EXPECT_TRUE(Black(p, 7, 15));
         EXPECT_EQ(BlackInRow(p, 14), 1);
         EXPECT_TRUE(Black(p, 1199, 2399));
       }},
      {"a normal page of 1500 lines is cut at 2452 rows", Doc().Page(0).Lines(1500).b, 1, 1728, 2452,
       [](const Bmp& p) {
         EXPECT_TRUE(Black(p, 1225, 2451));
         EXPECT_EQ(BlackInRow(p, 2451), 1);
       }},
      {"a fine page of 3000 lines is cut at 2452 rows", Doc().Page().Lines(3000).b, 1, 1728, 2452, nullptr},
      {"line length 1000 is taken as 1728", Doc().Page(1, 1000).Lines(3).b, 1, 1728, 2292, nullptr},
      {"line length 2001 is rounded up to 2008", Doc().Page(1, 2001).Lines(3).b, 1, 2008, 2008 * 2292 / 1728, nullptr},
      {"line length 2432 is the widest", Doc().Page(1, 2432).Lines(3).b, 1, 2432, 2432 * 2292 / 1728, nullptr},
      {"line length 2433 ends the document", Doc().Page(1, 2433).Lines(3).b, 0, 0, 0, nullptr},
      {"length byte 0 ends the document", Doc().Page().Lines(3).Page(1, 1728, 0).Lines(3).b, 1, 1728, 2292, nullptr},
      {"vertical resolution 255 ends it", Doc().Page().Lines(3).Page(255).Lines(3).b, 1, 1728, 2292, nullptr},
      {"horizontal resolution 1 ends it", Doc().Page().Lines(3).Page(1, 1728, 16, 1).Lines(3).b, 1, 1728, 2292, nullptr},
      {"coding 1 ends it", Doc().Page().Lines(3).Page(1, 1728, 16, 0, 1).Lines(3).b, 1, 1728, 2292, nullptr},
      {"two pages", Doc().Page().Lines(3).Page(0).Lines(2).b, 2, 1728, 2292, nullptr},
      {"user information and lines that could not be coded",
       Doc().Page().Line(1).Raw({255, 0}).Line(2).Raw({255, 3, 1, 2, 3}).Line(3).Raw({220}).Line(4).b, 1, 1728, 2292,
       [](const Bmp& p) {
         EXPECT_TRUE(Black(p, 1, 0));
         EXPECT_EQ(BlackInRow(p, 1), 0);  // 255, 0: one white line
         EXPECT_TRUE(Black(p, 2, 2));
         EXPECT_TRUE(Black(p, 3, 3));     // 255, 3, ...: no line
         EXPECT_EQ(BlackInRow(p, 4) + BlackInRow(p, 7), 0);  // 220: four white lines
         EXPECT_TRUE(Black(p, 4, 8));
       }},
      {"the long line form", Doc().Page().Line(5, true).Line(6).b, 1, 1728, 2292,
       [](const Bmp& p) {
         EXPECT_TRUE(Black(p, 5, 0));
         EXPECT_TRUE(Black(p, 6, 1));
       }},
      // Records that the data do not hold whole are never read past the end.
      {"a line longer than the data", Doc().Page().Line(9).Raw({200, 1, 2, 3}).b, 1, 1728, 2292,
       [](const Bmp& p) { EXPECT_TRUE(Black(p, 9, 0)); }},
      {"a long line cut in its count", Doc().Page().Line(9).Raw({0, 5}).b, 1, 1728, 2292, nullptr},
      {"a long line longer than the data", Doc().Page().Line(9).Raw({0, 0xFF, 0xFF, 1}).b, 1, 1728, 2292, nullptr},
      {"user information cut short", Doc().Page().Line(9).Raw({255, 9, 1}).b, 1, 1728, 2292, nullptr},
      {"a record 255 without its count", Doc().Page().Line(9).Raw({255}).b, 1, 1728, 2292, nullptr},
      {"nothing behind the page header", Doc().Page().b, 0, 0, 0, nullptr},
      {"no page at all", Doc().b, 0, 0, 0, nullptr},
      {"18 bytes behind the first-page offset", Doc().Raw({254, 16, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).b,
       0, 0, 0, nullptr},
      {"19 bytes make a page", Doc().Raw({254, 16, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 221}).b, 1,
       1728, 2292, nullptr},
      {"first-page offset beyond the data", [] { Doc d; d.Page().Lines(2); d.b[10] = 0xFF; d.b[11] = 0xFF; return d.b; }(),
       0, 0, 0, nullptr},
      {"first-page offset 20 (no creator text)",
       [] { Doc d; d.b.resize(20); d.b[10] = 20; d.Page().Lines(2); return d.b; }(), 1, 1728, 2292, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p(c.doc);
    ASSERT_EQ(p.count, c.pages);
    // When no page is expected there is no first page whose size could be checked.
    if (c.pages == 0) continue;
    // Line lengths below 1728 are read as 1728; 2001 is rounded up to 2008, the next multiple of
    // 8; 2432 is kept, and a longer one ends the document before that page.
    EXPECT_EQ(p.pages[0].width, c.width);
    // Widths above 1728 keep the 2292:1728 proportion, so a line length of 2008 gives 2008 * 2292
    // / 1728 = 2663 rows.
    EXPECT_EQ(p.pages[0].height, c.height);
    if (c.check) c.check(p.pages[0]);
  }
}

// Data that fail the header check give -1 and leave the output pointer null: a changed magic byte,
// version 2, or a document cut to 19 bytes.
TEST(SFFRead, RefusesWhatIsNoSFFDocument) {
  Bytes good = Doc().Page().Lines(3).b;
  struct Case {
    const char* what;
    Bytes doc;
  } cases[] = {
      {"wrong magic", [&] { Bytes b = good; b[3] = 'g'; return b; }()},
      {"version 2", [&] { Bytes b = good; b[4] = 2; return b; }()},
      {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p(c.doc);
    EXPECT_EQ(p.count, -1);
    EXPECT_EQ(p.pages, nullptr);
  }
  // The pointer starts out non-null, so the check below shows that SFFParse clears it even when
  // the data pointer is null.
  Bmp* pages = reinterpret_cast<Bmp*>(1);
  EXPECT_EQ(SFFParse(&pages, nullptr, 100), -1);
  EXPECT_EQ(pages, nullptr);
  // A null output pointer is refused with -1 as well.
  EXPECT_EQ(SFFParse(nullptr, good.data(), int(good.size())), -1);
}

// Writes two pages and reads the document back field by field: header, first page header, the link
// to the second page and the closing header.
TEST(SFFWrite, DocumentLayout) {
  Bmp pages[2];
  BmpInit(&pages[0], 1728, 100, kBmpWhite);
  BmpSetPixel(&pages[0], 3, 0, kBmpBlack);
  BmpInit(&pages[1], 1728, 50, kBmpWhite);
  BmpSetPixel(&pages[1], 4, 49, kBmpBlack);
  int len = 0;
  uint8_t* doc = SFFCreate(pages, 2, &len);
  ASSERT_NE(doc, nullptr);
  // Header of the written document: magic, version 1, page count 2 at offset 8, first-page offset
  // 60 (0x3c) at offset 10, then eight zero bytes.
  EXPECT_EQ(memcmp(doc, "Sfff\x01\x00\x00\x00\x02\x00\x3c\x00\0\0\0\0\0\0\0\0", 20), 0);
  EXPECT_EQ(memcmp(doc + 20, kCreator, 40), 0);

  const uint8_t* first = doc + 60;
  // First page header: type 254, length byte 16, fine resolution, width 1728, and the page height
  // 100 at offset 8.
  EXPECT_EQ(Bytes(first, first + 10), (Bytes{254, 16, 1, 0, 0, 0, 0xC0, 6, 100, 0}));
  EXPECT_EQ(Get32(first + 10), 1u);  // previous page: 1 on the first page
  // The test takes the 32-bit field at offset 14 of a page header as the offset of the next page
  // header from the start of the document.
  uint32_t second = Get32(first + 14);
  ASSERT_LT(second + 18, uint32_t(len));
  const uint8_t* s = doc + second;
  EXPECT_EQ(s[0], 254);
  EXPECT_EQ(Get16(s + 8), 50u);
  EXPECT_EQ(Get32(s + 10), 0u);
  uint32_t end = Get32(s + 14);
  // The second page links to the closing header, which fills the last 18 bytes of the document.
  EXPECT_EQ(end, uint32_t(len) - 18);
  // The closing header has length byte 0, which the reader treats as the document end, and 1 in
  // its last field.
  EXPECT_EQ(Bytes(doc + end, doc + len), (Bytes{254, 0, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  // The second page: 49 blank rows before its one coded row (37 + 12).
  EXPECT_EQ(s[18], 253);
  // 253 stands for 37 white rows and 216 + n for n white rows, so the 49 blank rows before row 49
  // are written as 253, 228.
  EXPECT_EQ(s[19], 216 + 12);
  free(doc);
  BmpDestroy(&pages[0]);
  BmpDestroy(&pages[1]);
}

// Checks the line records SFFEncodePage writes for one page, with its 18-byte header cut off.
TEST(SFFWrite, LineRecords) {
  auto page = [](int width, int height, std::function<void(Bmp*)> draw) {
    Bmp p;
    BmpInit(&p, width, height, kBmpWhite);
    draw(&p);
    int len = 0;
    uint8_t* data = SFFEncodePage(&p, &len);
    Bytes b(data, data + len);
    free(data);
    BmpDestroy(&p);
    return Bytes(b.begin() + 18, b.end());  // the records behind the page header
  };
  struct Case {
    const char* what;
    Bytes records;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"a white page: one 253 per 37 rows, the rest dropped", page(1728, 2338, [](Bmp*) {}),
       [](const Bytes& r) { EXPECT_EQ(r, Bytes(2338 / 37, 253)); }},
      {"blank rows before a coded row",
       page(1728, 40, [](Bmp* p) { BmpSetPixel(p, 0, 38, kBmpBlack); }),
       [](const Bytes& r) {
         // Row 38 is black at x = 0 after 38 blank rows: 253 covers 37 of them and 217 the one
         // left; r[2] is the coded row's length byte and r[3] its first code byte.
         ASSERT_GE(r.size(), 3u);
         EXPECT_EQ(r[0], 253);
         EXPECT_EQ(r[1], 217);
         EXPECT_EQ(r[3], 172);  // the white run 0 code begins a row black at x = 0
         EXPECT_EQ(r.size(), 3u + r[2]);  // the last white row is dropped
       }},
      {"alternating pixels: the long form with 972 bytes",
       page(1728, 1, [](Bmp* p) { for (int x = 1; x < 1728; x += 2) BmpSetPixel(p, x, 0, kBmpBlack); }),
       [](const Bytes& r) {
         // Single-pixel runs across 1728 pixels code to 972 bytes, more than one length byte
         // holds, so the record is 0 followed by 972 little-endian.
         ASSERT_EQ(r.size(), 3u + 972);
         EXPECT_EQ(r[0], 0);
         EXPECT_EQ(Get16(&r[1]), 972u);
       }},
  };
  // On the white page, 2338 rows give 63 bytes of 253 covering 2331 rows; the 7 rows left over are
  // trailing white and are not written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.check) c.check(c.records);
  }
  int len = 0;
  // A null page encodes just the 18-byte closing header with length byte 0.
  uint8_t* end = SFFEncodePage(nullptr, &len);
  ASSERT_EQ(len, 18);
  EXPECT_EQ(Bytes(end, end + 18), (Bytes{254, 0, 1, 0, 0, 0, 0xC0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  free(end);
}

// With no pages SFFCreate writes the 60-byte header and the 18-byte closing header: 78 bytes, page
// count 0, parsing as 0 pages.
TEST(SFFWrite, EmptyDocumentIs78Bytes) {
  Bmp dummy{};
  int len = 0;
  uint8_t* doc = SFFCreate(&dummy, 0, &len);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(len, 78);
  EXPECT_EQ(Get16(doc + 8), 0u);
  // Offset 74 is the last field of the closing header, which starts at 60; it holds 1 as in the
  // two-page document.
  EXPECT_EQ(Get32(doc + 74), 1u);
  // Offset 61 is the closing header's length byte.
  EXPECT_EQ(doc[61], 0);
  Parsed p(doc, len);
  EXPECT_EQ(p.count, 0);
  free(doc);
  // A null page array is refused even with a count of 1.
  EXPECT_EQ(SFFCreate(nullptr, 1, &len), nullptr);
}

// Pages 1728, 1000 and 2000 wide are written and read back 1728 wide: narrower pages are padded
// white on the right, wider ones cut at x = 1728.
TEST(SFFWrite, RoundTripsPagesOfAnyWidth) {
  struct Case {
    int width, height, vres;
  } cases[] = {{1728, 2338, 1}, {1000, 2300, 1}, {2000, 2292, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    Bmp page;
    BmpInit(&page, c.width, c.height, kBmpWhite);
    faxtest::FillPattern(&page, uint32_t(c.width));
    // 0x12000000 has no colour bits set and is written black; 0xFF000001 has one set and is
    // written white. Both come back as the plain black and white values.
    BmpSetPixel(&page, 0, 0, 0x12000000);  // black whatever the alpha
    BmpSetPixel(&page, 1, 0, 0xFF000001);  // white: a colour bit is set
    int len = 0;
    uint8_t* doc = SFFCreate(&page, 1, &len);
    Parsed p(doc, len);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.pages[0].width, 1728);
    // Blank rows at the bottom are not written: the page is at least as high
    // as its last inked row, and at least 2292 rows.
    int inked = c.height - BmpBlankRows(&page);
    // The writer may drop trailing blank rows, so the read height lies between the last inked row
    // and the written height, both raised to the 2292-row minimum.
    EXPECT_GE(p.pages[0].height, std::max(inked, 2292));
    EXPECT_LE(p.pages[0].height, std::max(c.height, 2292));
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < 1728; ++x) {
        // Every pixel of the first 1728 columns must match; columns past the source width are
        // expected white, and rows past the read height count as white.
        bool expect = x < c.width && faxtest::IsBlack(BmpGetPixel(&page, x, y));
        bool got = y < p.pages[0].height && Black(p.pages[0], x, y);
        ASSERT_EQ(got, expect) << x << "," << y;
      }
    EXPECT_EQ(BmpGetPixel(&p.pages[0], 0, 0), kBmpBlack);
    EXPECT_EQ(BmpGetPixel(&p.pages[0], 1, 0), kBmpWhite);
    free(doc);
    BmpDestroy(&page);
  }
}

// SFFWriteFile returns 1 and writes exactly what SFFCreate produces for the same pages, or returns
// 0.
TEST(SFFWrite, WriteFileWritesTheDocumentOrNothing) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 1728, 100, kBmpWhite);
  faxtest::FillPattern(&page, 3);
  std::string path = dir + "/out.sff";
  ASSERT_EQ(SFFWriteFile(path.c_str(), &page, 1), 1);
  int len = 0;
  uint8_t* doc = SFFCreate(&page, 1, &len);
  EXPECT_EQ(faxtest::ReadAll(path), Bytes(doc, doc + len));
  free(doc);

  struct Case {
    const char* what;
    std::string path;
    int count;
  } cases[] = {
      {"no count", dir + "/zero.sff", 0},
      {"missing folder", dir + "/missing/out.sff", 1},
      {"full disk", "/dev/full", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A count of 0, a missing folder and a device with no space all fail; the first two leave no
    // file at the path.
    EXPECT_EQ(SFFWriteFile(c.path.c_str(), &page, c.count), 0);
    if (c.path == "/dev/full") {
      EXPECT_TRUE(std::filesystem::is_character_file(c.path));  // a device is never removed
    } else {
      EXPECT_FALSE(std::filesystem::exists(c.path));
    }
  }
  // A null path or a null page array also returns 0.
  EXPECT_EQ(SFFWriteFile(nullptr, &page, 1), 0);
  EXPECT_EQ(SFFWriteFile(path.c_str(), nullptr, 1), 0);
  BmpDestroy(&page);
}

// A document that cannot be written leaves the file that was there as it
// was: neither with every descriptor in use (the file cannot even be
// opened) nor when the disk takes only part of it (the file size limit).
TEST(SFFWrite, AFailedWriteKeepsTheFileThatWasThere) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 1728, 400, kBmpWhite);
  faxtest::FillPattern(&page, 5);
  std::string path = dir + "/old.sff";
  const std::string old = "the document that was here";
  struct Case {
    const char* what;
    int resource;
  } cases[] = {{"no descriptor left", RLIMIT_NOFILE}, {"file size limit", RLIMIT_FSIZE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same old content, so a failed write can be compared against it.
    faxtest::WriteAll(path, old.data(), old.size());
    // The limit is lowered in a child, so the test process keeps its own descriptors and file size
    // limit.
    pid_t pid = fork();
    if (pid == 0) {
      // Ignoring SIGXFSZ makes a write past the file size limit fail with an error instead of
      // ending the child.
      signal(SIGXFSZ, SIG_IGN);
      rlimit r{};
      if (c.resource == RLIMIT_NOFILE) {
        // dup returns the lowest free descriptor; making that number the limit leaves no
        // descriptor that an open could return.
        int next = dup(0);  // every descriptor below it is in use
        close(next);
        r.rlim_cur = r.rlim_max = rlim_t(next);
      } else {
        // With a 100-byte limit, the write is stopped once the file would grow past 100 bytes.
        r.rlim_cur = r.rlim_max = 100;
      }
      if (setrlimit(c.resource, &r) != 0) _exit(2);
      // Exit 0 means SFFWriteFile reported failure as expected, 1 that it reported success, and 2
      // that the limit could not be set.
      _exit(SFFWriteFile(path.c_str(), &page, 1) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<uint8_t> now = faxtest::ReadAll(path);
    EXPECT_EQ(std::string(now.begin(), now.end()), old);
    int files = 0;
    // Counting regular files in the scratch folder shows that no temporary file is left beside the
    // old document.
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);  // no temporary file left
  }
  // Replaced whole when it can be written, keeping its mode.
  chmod(path.c_str(), 0640);
  // Without limits the write succeeds, replaces the content with the whole document and keeps the
  // 0640 mode set just before.
  ASSERT_EQ(SFFWriteFile(path.c_str(), &page, 1), 1);
  int len = 0;
  uint8_t* doc = SFFCreate(&page, 1, &len);
  EXPECT_EQ(faxtest::ReadAll(path), Bytes(doc, doc + len));
  free(doc);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  BmpDestroy(&page);
}

// sfftobmp, an SFF reader that no one here wrote, reads what we write.
TEST(SFFOutside, SfftobmpReadsOurDocuments) {
  // Two patterned pages are written and converted by sfftobmp, which is expected to write one PBM
  // per page, named page_001.pbm and page_002.pbm.
  std::string dir = faxtest::ScratchDir();
  Bmp pages[2];
  for (int i = 0; i < 2; ++i) {
    BmpInit(&pages[i], 1728, 2292, kBmpWhite);
    faxtest::FillPattern(&pages[i], uint32_t(100 + i));
  }
  std::string sff = dir + "/doc.sff";
  ASSERT_EQ(SFFWriteFile(sff.c_str(), pages, 2), 1);
  int status = -1;
  faxtest::Run("sfftobmp -q -p '" + sff + "' -o '" + dir + "/page.pbm' 2>&1", &status);
  ASSERT_EQ(status, 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    int w = 0, h = 0;
    std::vector<uint8_t> bits;
    ASSERT_TRUE(faxtest::ReadPbm(dir + "/page_00" + std::to_string(i + 1) + ".pbm", &w, &h, &bits));
    EXPECT_EQ(w, 1728);
    // Only rows present in both the PBM and the source page are compared.
    ASSERT_GE(h, 2292 - 37);  // trailing blank rows are not written
    for (int y = 0; y < std::min(h, 2292); ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(bits[size_t(y) * size_t(w) + size_t(x)] != 0, faxtest::IsBlack(BmpGetPixel(&pages[i], x, y)))
            << x << "," << y;
    BmpDestroy(&pages[i]);
  }
}

// Ghostscript writes the same pages as SFF (cfax) and as Group 4 TIFF
// (tiffg4): our SFF reader must see exactly what libtiff sees.
TEST(SFFOutside, GhostscriptFaxPagesMatchItsTiffPages) {
  // Ghostscript renders two PostScript pages through its cfax device into SFF and its tiffg4
  // device into TIFF, both at 204 by 196 dpi and 1728 by 2292 pixels.
  std::string dir = faxtest::ScratchDir();
  const char* ps =
      "%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Fax page one, MH coded) show\n"
      "newpath 100 100 moveto 500 600 lineto 3 setlinewidth stroke\n"
      "0 1 40 { 10 mul 60 add 300 moveto 0 200 rlineto } for 1 setlinewidth stroke\nshowpage\n"
      "/Times-Roman findfont 40 scalefont setfont\n72 500 moveto (Second page) show\n"
      "0.5 setgray 100 100 200 200 rectfill\nshowpage\n";
  faxtest::WriteAll(dir + "/in.ps", ps, strlen(ps));
  for (const char* device : {"cfax", "tiffg4"}) {
    int status = -1;
    std::string out = dir + (std::string(device) == "cfax" ? "/gs.sff" : "/gs.tif");
    faxtest::Run(std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=") + device +
                     " -r204x196 -g1728x2292 -sOutputFile='" + out + "' '" + dir + "/in.ps' 2>&1",
                 &status);
    ASSERT_EQ(status, 0) << device;
  }
  Bytes sff = faxtest::ReadAll(dir + "/gs.sff");
  // The pages from our SFF reader must match the TIFFRead pages in size and in every pixel.
  Parsed ours(sff);
  Bmp* tiff = nullptr;
  int tiffPages = TIFFRead(&tiff, (dir + "/gs.tif").c_str());
  ASSERT_EQ(tiffPages, 2);
  ASSERT_EQ(ours.count, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ours.pages[i].width, tiff[i].width);
    ASSERT_EQ(ours.pages[i].height, tiff[i].height);
    int ink = 0;
    for (int y = 0; y < tiff[i].height; ++y)
      for (int x = 0; x < tiff[i].width; ++x) {
        bool black = Black(tiff[i], x, y);
        ink += black;
        ASSERT_EQ(Black(ours.pages[i], x, y), black) << x << "," << y;
      }
    // More than 1000 black pixels shows the page is not blank, so the match is not merely two
    // white pages.
    EXPECT_GT(ink, 1000);
    BmpDestroy(&tiff[i]);
  }
  free(tiff);
}

}  // namespace
