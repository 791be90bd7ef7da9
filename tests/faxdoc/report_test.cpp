// Transmission report: the rows' texts, the page moved down under the band
// (read back with pdftoppm), the report's path and page count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "faxdoc_testutil.h"
#include "report.h"
#include "sff.h"
#include "tiffpage.h"

using namespace faxtest;

namespace {

FaxReportInfo Info() {
  FaxReportInfo info{};
  info.StartTime = 1736669100;
  info.EndTime = 1736669160;
  strcpy(info.Source, "+49301234");
  strcpy(info.Target, "0301111");
  info.Rate = 14400;
  info.Resolution = 1;
  info.Pages = 3;
  return info;
}

// A document of count bilevel fax pages as SFF bytes; page 1 carries a black
// block at rows 10..39, columns 800..899.
std::vector<uint8_t> SffDocument(int count) {
  std::vector<Bmp> pages(static_cast<size_t>(count), Bmp{});
  for (Bmp& p : pages) {
    BmpInit(&p, 1728, 2338, kBmpWhite);
    BmpSetPixel(&p, 5, 2337, kBmpBlack);  // keeps the page's last row in the SFF
  }
  for (int y = 10; y < 40; ++y)
    for (int x = 800; x < 900; ++x) BmpSetPixel(&pages[0], x, y, kBmpBlack);
  std::vector<uint8_t> out = faxtest::SffBytes(pages.data(), count);
  for (Bmp& p : pages) BmpDestroy(&p);
  return out;
}

// The page count pdfinfo reports, -1 when it names none.
int PdfPages(const std::string& pdfinfo) {
  size_t at = pdfinfo.find("Pages:");
  return at == std::string::npos ? -1 : atoi(pdfinfo.c_str() + at + 6);
}

}  // namespace

TEST(FaxReport, RowsShowNumbersPagesRateAndStatus) {
  struct Case {
    const char* station;
    int documentPages, sent, resolution;
    uint32_t result;
    const char *to, *extent, *transfer, *status;
  } cases[] = {
      {"", 3, 3, 1, 0, "0301111", "3 Seiten", "14400 bps, hohe Aufl\xF6sung", "OK"},
      {"FAX 42", 3, 2, 0, 0x3490, "0301111 ('FAX 42')", "3 Seiten (2 Seiten \xFC" "bertragen)",
       "14400 bps, normale Aufl\xF6sung", "OK"},
      {"", 1, 1, 1, 0x3314, "0301111", "1 Seite", "14400 bps, hohe Aufl\xF6sung",
       "3314/Verbindungsabbau w\xE4hrend der \xDC" "bertragung (Abbruch Gegenstelle)"},
      {"", 2, 1, 1, 0, "0301111", "2 Seiten (1 Seite \xFC" "bertragen)", "14400 bps, hohe Aufl\xF6sung", "OK"},
  };
  for (const Case& c : cases) {
    FaxReportInfo info = Info();
    strcpy(info.StationId, c.station);
    info.Pages = uint16_t(c.sent);
    info.Resolution = uint16_t(c.resolution);
    info.Result = c.result;
    FaxReportRow rows[7];
    FaxReportRows(&info, c.documentPages, rows);
    EXPECT_STREQ(rows[0].label, "Von:");
    EXPECT_STREQ(rows[0].value, "+49301234");
    EXPECT_STREQ(rows[1].label, "An:");
    EXPECT_STREQ(rows[1].value, c.to);
    EXPECT_STREQ(rows[2].label, "Beginn:");
    EXPECT_STREQ(rows[3].label, "Ende:");
    EXPECT_STREQ(rows[4].label, "Umfang:");
    EXPECT_STREQ(rows[4].value, c.extent);
    EXPECT_STREQ(rows[5].label, "\xDC" "bertragung:");
    EXPECT_STREQ(rows[5].value, c.transfer);
    EXPECT_STREQ(rows[6].label, "Status:");
    EXPECT_STREQ(rows[6].value, c.status);
  }
}

TEST(FaxReport, TextFieldsAreReadWithinTheirWidth) {
  FaxReportInfo info = Info();
  memset(info.Target, '7', sizeof info.Target);       // no terminator
  memset(info.StationId, 'S', sizeof info.StationId);  // none here either
  FaxReportRow rows[7];
  FaxReportRows(&info, 3, rows);
  EXPECT_EQ(strlen(rows[1].value), sizeof rows[1].value - 1);  // cut at the row's 128 bytes
  EXPECT_EQ(std::string(rows[1].value, 128 - 1), std::string(127, '7'));
}

TEST(FaxReport, OnePageReportWithThePageMovedDownUnderTheBand) {
  std::string dir = ScratchDir();
  std::vector<uint8_t> doc = SffDocument(3);
  FaxReportInfo info = Info();
  std::string archived = dir + "/fax_1.pdf";
  ASSERT_EQ(FaxWriteReport(&info, doc.data(), int(doc.size()), archived.c_str()), 1);
  std::string report = dir + "/fax_1.report.pdf";
  int status = 0;
  std::string pdfinfo = faxtest::Run("pdfinfo '" + report + "'", &status);
  ASSERT_EQ(status, 0) << pdfinfo;
  EXPECT_EQ(PdfPages(pdfinfo), 1) << pdfinfo;
  // Back to fax pixels: the page fills the PDF page, so scaling the render to
  // 1728 x 2338 gives the page's own grid.
  faxtest::Run("pdftoppm -mono -scale-to-x 1728 -scale-to-y 2338 '" + report + "' '" + dir + "/page'", &status);
  ASSERT_EQ(status, 0);
  int w = 0, h = 0;
  std::vector<uint8_t> bits;
  ASSERT_TRUE(ReadPbm(dir + "/page-1.pbm", &w, &h, &bits));
  ASSERT_EQ(w, 1728);
  ASSERT_EQ(h, 2338);
  auto black = [&](int x, int y) { return bits[size_t(y) * size_t(w) + size_t(x)] != 0; };
  // The marker moved from rows 10..39 to 610..639.
  EXPECT_TRUE(black(850, 625));
  EXPECT_TRUE(black(802, 612));
  EXPECT_FALSE(black(850, 645));
  // The band above holds the frame and the texts, white between them (the
  // one-pixel frame lines may land a pixel off after the scaling).
  auto near = [&](int x, int y) {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx)
        if (black(x + dx, y + dy)) return true;
    return false;
  };
  EXPECT_TRUE(near(100, 300));          // left edge of the frame
  EXPECT_TRUE(near(1727 - 100, 300));   // right edge (page width - 100 - 1)
  EXPECT_TRUE(near(1500, 100));         // top edge
  EXPECT_TRUE(near(1500, 549));         // bottom edge
  EXPECT_FALSE(near(850, 25));          // where the marker was: cleared
  EXPECT_FALSE(near(1500, 580));        // between frame and page
  EXPECT_FALSE(near(1500, 300));        // inside the frame, right of the texts
  int ink = 0;
  for (int y = 184; y < 184 + 7 * 48; ++y)
    for (int x = 120; x < 1500; ++x) ink += black(x, y);
  EXPECT_GT(ink, 2000);  // the rows are there
}

TEST(FaxReport, TiffDocumentShowsItsWholePageCount) {
  // A two-page TIFF gives the same report as the same two pages sent as SFF:
  // "2 Seiten", not "1 Seite (2 Seiten übertragen)" for the one page read.
  std::string dir = ScratchDir();
  std::vector<uint8_t> sff = SffDocument(2);
  Bmp* pages = nullptr;
  ASSERT_EQ(SFFParse(&pages, sff.data(), int(sff.size())), 2);
  std::string tif = dir + "/doc.tif";
  ASSERT_EQ(TIFFWrite(tif.c_str(), pages, 2), 1);
  BmpDestroy(&pages[0]);
  BmpDestroy(&pages[1]);
  free(pages);
  std::vector<uint8_t> tiff = ReadAll(tif);
  FaxReportInfo info = Info();
  info.Pages = 2;
  ASSERT_EQ(FaxWriteReport(&info, tiff.data(), int(tiff.size()), (dir + "/a.tif").c_str()), 1);
  ASSERT_EQ(FaxWriteReport(&info, sff.data(), int(sff.size()), (dir + "/b.sff").c_str()), 1);
  faxtest::Run("pdftoppm -mono -r 72 '" + dir + "/a.report.pdf' '" + dir + "/a'");
  faxtest::Run("pdftoppm -mono -r 72 '" + dir + "/b.report.pdf' '" + dir + "/b'");
  std::vector<uint8_t> a = ReadAll(dir + "/a-1.pbm"), b = ReadAll(dir + "/b-1.pbm");
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
}

TEST(FaxReport, RefusesMissingArgumentsAndUnreadableDocuments) {
  std::string dir = ScratchDir();
  FaxReportInfo info = Info();
  const uint8_t junk[] = "this is no fax";
  std::string path = dir + "/x.pdf";
  EXPECT_EQ(FaxWriteReport(nullptr, junk, 10, path.c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, nullptr, 10, path.c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, junk, 0, path.c_str()), 0);
  EXPECT_EQ(FaxWriteReport(&info, junk, sizeof junk, path.c_str()), 0);
  EXPECT_NE(LogText().find("error writing fax report: can't parse data"), std::string::npos);
  std::vector<uint8_t> doc = SffDocument(1);
  EXPECT_EQ(FaxWriteReport(&info, doc.data(), int(doc.size()), (dir + "/none/x.pdf").c_str()), 0);
  EXPECT_NE(LogText().find("error writing fax report: can't write pdf"), std::string::npos);
}
