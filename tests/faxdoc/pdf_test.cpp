/*
 * Tests the PDF writer and its image compressor. Written files of one and three pages are checked
 * byte for byte: the header, object numbering, xref offsets and the time-zone suffix of the
 * creation date. They are also checked with qpdf, pdfinfo and pdfimages. The compressed samples
 * are inflated with zlib to check the bit and byte layout of each colour type. The failure cases
 * check that bad input, an unopenable path or a full device return 0, leave no file and log the
 * reason.
 */
#include "pdf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"
#include "logged.h"

using faxtest::Gray;
using faxtest::Rgb;

namespace {

// Copies the bytes as they are, so the binary marker bytes and CRLFs of the PDF survive for
// substring checks.
std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = faxtest::ReadAll(path);
  return std::string(b.begin(), b.end());
}

// The samples of one page as the writer compresses them.
std::vector<uint8_t> Samples(const Bmp& page, int* type) {
  void* data = nullptr;
  // Returns the deflated length and sets *type (0 bilevel, 1 gray, 2 RGB, as the cases below
  // expect); a length of 0 means failure.
  int len = PDFCompressImage(&data, &page, type);
  EXPECT_GT(len, 0);
  // Three bytes per pixel covers the largest (RGB) layout, plus slack; if this were too small,
  // uncompress would not return Z_OK.
  std::vector<uint8_t> out(size_t(page.width) * size_t(page.height) * 3 + 16);
  uLongf outLen = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &outLen, static_cast<Bytef*>(data), uLong(len)), Z_OK);
  out.resize(outLen);
  // The compressed buffer belongs to the caller and is released here with free.
  free(data);
  return out;
}

// Owns the test pages and destroys each one on scope exit, so a failing ASSERT that returns early
// still frees them.
struct Pages {
  std::vector<Bmp> pages;
  explicit Pages(int n) : pages(size_t(n)) {}
  ~Pages() {
    for (Bmp& p : pages) BmpDestroy(&p);
  }
};

TEST(PDFWrite, OnePageFileIsValidAndExact) {
  // Under POSIX TZ rules, "XYZ-1" means UTC+1, so the creation date must end in +01'00'.
  setenv("TZ", "XYZ-1", 1);  // one hour east of UTC, no daylight saving
  std::string dir = faxtest::ScratchDir();
  Pages doc(1);
  BmpInit(&doc.pages[0], 1728, 2338, kBmpWhite);
  faxtest::FillPattern(&doc.pages[0], 1);
  std::string path = dir + "/one.pdf";
  ASSERT_EQ(PDFWriteFile(path.c_str(), doc.pages.data(), 1), 1);
  std::string pdf = ReadText(path);

  // The first 20 bytes are 10 for "%PDF-1.2\r\n" and 10 for the binary comment line of '%', seven
  // high bytes and CRLF.
  EXPECT_EQ(pdf.substr(0, 20), "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
  EXPECT_EQ(pdf.find("/PageLayout"), std::string::npos);
  EXPECT_EQ(pdf.find("/PageMode"), std::string::npos);
  // One page makes exactly six objects, so the xref holds seven entries, counting the free entry
  // 0.
  EXPECT_NE(pdf.find("6 0 obj\r\n"), std::string::npos);
  EXPECT_EQ(pdf.find("7 0 obj"), std::string::npos);
  EXPECT_NE(pdf.find("xref\r\n0 7\r\n0000000000 65535 f\r\n"), std::string::npos);
  EXPECT_NE(pdf.find(" << /Size 7\r\n"), std::string::npos);
  EXPECT_NE(pdf.find("/Producer (KOVA Dialog Manager 3.0.24.32)\r\n"), std::string::npos);
  // The content stream scales the image to 595.3 x 841.9 points, which is A4.
  EXPECT_NE(pdf.find("    /Length 49\r\n >>\r\nstream\r\nq 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q\r\n"
                     "endstream\r\n"),
            std::string::npos);
  EXPECT_TRUE(std::regex_search(pdf, std::regex(R"(/CreationDate \(D:\d{14}\+01'00'\)\r\n)"))) << pdf.substr(0, 200);
  EXPECT_EQ(pdf.substr(pdf.size() - 7), "%%EOF\r\n");
  // Each xref entry points at its object.
  size_t xref = pdf.find("0000000000 65535 f\r\n") + 20;
  // Each xref entry is 20 bytes: a 10-digit offset, space, generation, space, type and a two-byte
  // end of line. So entry obj starts at xref + (obj-1)*20, and "N 0 obj\r\n" must sit at that
  // offset.
  for (int obj = 1; obj <= 6; ++obj) {
    size_t offset = std::stoul(pdf.substr(xref + size_t(obj - 1) * 20, 10));
    EXPECT_EQ(pdf.compare(offset, std::to_string(obj).size() + 8, std::to_string(obj) + " 0 obj\r\n"), 0) << obj;
  }

  int status = -1;
  std::string check = faxtest::Run("qpdf --check '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  std::string info = faxtest::Run("pdfinfo '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  EXPECT_NE(info.find("PDF version:     1.2"), std::string::npos) << info;
  EXPECT_NE(info.find("Producer:        KOVA Dialog Manager 3.0.24.32"), std::string::npos) << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Page size:\s+595\.3 x 841\.9 pts \(A4\))"))) << info;
}

TEST(PDFWrite, ThreePagesOfEachColourType) {
  // "XYZ+1" is UTC-1, so the date suffix becomes -01'00'.
  setenv("TZ", "XYZ+1", 1);  // one hour west
  std::string dir = faxtest::ScratchDir();
  Pages doc(3);
  BmpInit(&doc.pages[0], 1727, 100, kBmpWhite);
  BmpInit(&doc.pages[1], 200, 100, Gray(100));
  BmpInit(&doc.pages[2], 300, 100, Rgb(200, 10, 10));
  std::string path = dir + "/three.pdf";
  ASSERT_EQ(PDFWriteFile(path.c_str(), doc.pages.data(), 3), 1);
  std::string pdf = ReadText(path);
  // With three pages, objects 4-6 are pages, 7-9 contents and 10-12 images, giving /Size 13; the
  // layout and thumbnail entries appear here but not for one page.
  for (const char* want :
       {"    /PageLayout /OneColumn\r\n    /PageMode /UseThumbs\r\n", "    /Count 3\r\n",
        "     4 0 R\r\n     5 0 R\r\n     6 0 R\r\n      ]\r\n",
        "4 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im0 10 0 R >> >>\r\n"
        "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 7 0 R\r\n",
        "6 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n    /Resources << /XObject << /Im2 12 0 R >> >>\r\n",
        "    /Contents 9 0 R\r\n", "12 0 obj\r\n << /Type /XObject\r\n", "xref\r\n0 13\r\n", " << /Size 13\r\n",
        "-01'00')"})
    EXPECT_NE(pdf.find(want), std::string::npos) << want;
  int status = -1;
  std::string check = faxtest::Run("qpdf --check '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  std::string list = faxtest::Run("pdfimages -list '" + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << list;
  // A white page is stored as 1-bit gray, a uniform gray as 8-bit gray, and a coloured page as
  // 8-bit RGB.
  for (const char* want : {R"(\s1\s+0 image\s+1727\s+100\s+gray\s+1\s+1\s+image)",
                           R"(\s2\s+1 image\s+200\s+100\s+gray\s+1\s+8\s+image)",
                           R"(\s3\s+2 image\s+300\s+100\s+rgb\s+3\s+8\s+image)"})
    EXPECT_TRUE(std::regex_search(list, std::regex(want))) << want << "\n" << list;
}

// Each bilevel row takes ceil(width/8) bytes with 1 for white. For example, a black first pixel
// followed by white gives 0x7F.
TEST(PDFCompress, SamplesOfEachColourType) {
  struct Case {
    const char* what;
    int width;
    uint32_t fill, odd;
    int type;
    std::vector<uint8_t> firstRow;  // the first bytes of page row 0
    size_t rowBytes;
  } cases[] = {
      // Bilevel rows start on a byte; 1727 pixels take 216 bytes, the last
      // holding 7 pixels and a 0 bit.
      {"bilevel 1727", 1727, kBmpWhite, kBmpBlack, 0, {0x7F, 0xFF}, 216},
      // Near-black pixels count as black, so that faint text stays.
      {"near black is black", 16, kBmpWhite, Gray(3), 0, {0x7F, 0xFF}, 2},
      {"near white is white", 16, kBmpBlack, Gray(252), 0, {0x80, 0x00}, 2},
      {"gray takes the green byte", 4, Gray(200), Rgb(7, 7, 7), 1, {7, 200, 200, 200}, 4},
      {"colour is red, green, blue", 2, Rgb(10, 20, 30), Rgb(10, 20, 31), 2, {10, 20, 31, 10, 20, 30}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bmp page;
    BmpInit(&page, c.width, 3, c.fill);
    BmpSetPixel(&page, 0, 0, c.odd);
    int type = -1;
    std::vector<uint8_t> s = Samples(page, &type);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(s.size(), c.rowBytes * 3);
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.begin() + long(c.firstRow.size())), c.firstRow);
    // For 1727 pixels the last byte holds 7 white bits and a 0 pad bit, giving 0xFE.
    if (c.width == 1727) {
      EXPECT_EQ(s[215], 0xFE);  // 7 white pixels and the padding bit
    }
    BmpDestroy(&page);
  }
  Bmp colour;
  BmpInit(&colour, 1728, 2338, Rgb(1, 2, 3));
  int type = -1;
  // 1728 x 2338 x 3 = 12120192 bytes of RGB samples.
  EXPECT_EQ(Samples(colour, &type).size(), 12120192u);
  BmpDestroy(&colour);
  void* out = nullptr;
  // A null output pointer or a null page returns 0.
  EXPECT_EQ(PDFCompressImage(nullptr, &colour, &type), 0);
  EXPECT_EQ(PDFCompressImage(&out, nullptr, &type), 0);
}

TEST(PDFWrite, FailuresLeaveNoFile) {
  std::string dir = faxtest::ScratchDir();
  Bmp page;
  BmpInit(&page, 10, 10, kBmpWhite);
  std::string zero = dir + "/zero.pdf";
  // Zero pages or a null page array are refused before any file is created.
  EXPECT_EQ(PDFWriteFile(zero.c_str(), &page, 0), 0);
  EXPECT_EQ(PDFWriteFile(zero.c_str(), nullptr, 1), 0);
  EXPECT_FALSE(std::filesystem::exists(zero));
  std::string missing = dir + "/no/out.pdf";
  testing::internal::CaptureStderr();
  EXPECT_EQ(PDFWriteFile(missing.c_str(), &page, 1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(testkit::AsLoggedStart("file write error: can't open <" + missing + ">")),
            std::string::npos);
  testing::internal::CaptureStderr();
  // /dev/full opens but fails on write, so only checking the write result turns this into an
  // error.
  EXPECT_EQ(PDFWriteFile("/dev/full", &page, 1), 0);  // a full disk is a failure, not success
  EXPECT_NE(testing::internal::GetCapturedStderr().find("file write error: can't write </dev/full>"),
            std::string::npos);
  // Confirms the device exists as expected, so the check above exercised a real write failure.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  BmpDestroy(&page);
}

}  // namespace
