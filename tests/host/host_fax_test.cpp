// The host's fax slots: a document uploaded as PDF comes out as SFF, PDF,
// PNG and TIFF that the outside tools read; received faxes are converted
// from their data slot; the report and the raw copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bmp.h"
#include "convert.h"
#include "host_fax.h"
#include "host_testkit.h"
#include "report.h"
#include "run_command.h"
#include "scratch_dir.h"
#include "sff.h"

namespace {

// Every test in this file builds its output paths from the testkit's scratch directory tagged
// "hostfax".
std::string Scratch() { return testkit::ScratchDir("hostfax"); }

// A file that cannot be opened yields an empty vector, because the failed stream's iterator
// already equals the end iterator. The tests use this to see that an expected file was never
// written.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tests treat a status of 0 from the wrapped command as success and print the captured output
// when it is not.
std::string Shell(const std::string& command, int* status) { return testkit::RunCommand(command, status); }

// Writes one PostScript page per loop pass, each showing "Seite i" at a height that drops by 20
// points per page (680 for page 1, 660 for page 2). Ghostscript's pdfwrite then turns it into
// in.pdf. An empty result means gs wrote no PDF.
std::vector<uint8_t> GhostscriptPdf(const std::string& dir, int pages) {
  std::string ps = "%!PS\n";
  for (int i = 1; i <= pages; ++i)
    ps += "/Helvetica findfont 36 scalefont setfont 72 " + std::to_string(700 - 20 * i) + " moveto (Seite " +
          std::to_string(i) + ") show showpage\n";
  std::ofstream(dir + "/in.ps") << ps;
  int status = 0;
  // Both paths are single-quoted, so a scratch directory with spaces still reaches gs as one
  // argument.
  Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + dir + "/in.pdf' '" + dir + "/in.ps'",
      &status);
  EXPECT_EQ(status, 0);
  return ReadAll(dir + "/in.pdf");
}

// Each page is a 1728 by 800 white bitmap with one black row segment on row 50, from x 100 to 599.
// The later sfftobmp check decodes this line.
std::vector<uint8_t> SffFax(int pages) {
  std::vector<Bmp> doc(static_cast<size_t>(pages), Bmp{});
  for (Bmp& p : doc) {
    BmpInit(&p, 1728, 800, kBmpWhite);
    for (int x = 100; x < 600; ++x) BmpSetPixel(&p, x, 50, kBmpBlack);
  }
  int len = 0;
  // SFFCreate reports the encoded length through len. The bytes are copied into the vector before
  // the buffer is released with free, and the bitmaps are destroyed only after encoding.
  uint8_t* sff = SFFCreate(doc.data(), pages, &len);
  std::vector<uint8_t> out(sff, sff + len);
  free(sff);
  for (Bmp& p : doc) BmpDestroy(&p);
  return out;
}

}  // namespace

TEST(HostFax, AnUploadedPdfComesOutAsSffPdfPngAndTiff) {
  std::string dir = Scratch();
  FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so");
  std::vector<uint8_t> pdf = GhostscriptPdf(dir, 3);
  ASSERT_FALSE(pdf.empty());
  int pages = 0;
  std::string out = dir + "/job.tif";
  // The output is named job.tif, yet job.pdf, job.png and job.sff are checked beside it. Flags 15
  // ask for all of them, and the call returns the flags it served.
  EXPECT_EQ(HostFaxConvertDocument(pdf.data(), uint32_t(pdf.size()), out.c_str(), 15, &pages), 15);
  EXPECT_EQ(pages, 3);
  int status = 0;
  std::string tiff = Shell("tiffinfo '" + dir + "/job.tif' 2>&1", &status);
  EXPECT_EQ(status, 0) << tiff;
  // The TIFF pages are expected to be 1728 pixels wide and 2338 lines long.
  EXPECT_NE(tiff.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << tiff;
  std::string info = Shell("pdfinfo '" + dir + "/job.pdf' 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
  EXPECT_EQ(ReadAll(dir + "/job.pdf").size() > 0, true);
  std::string png = Shell("pngcheck '" + dir + "/job.png' 2>&1", &status);
  EXPECT_EQ(status, 0) << png;
  Shell("cd '" + dir + "' && sfftobmp -tif job.sff -o line.tif 2>&1", &status);
  EXPECT_EQ(status, 0);
  std::string lineInfo = Shell("tiffinfo '" + dir + "/line.tif' 2>&1", &status);
  EXPECT_NE(lineInfo.find("Image Width: 1728"), std::string::npos) << lineInfo;
  // A PDF that cannot be converted is kept as it came when the caller asks
  // for the raw document.
  std::vector<uint8_t> cut(pdf.begin(), pdf.begin() + long(pdf.size() / 4));
  // A quarter of the PDF does not convert. Flags 14, which is 15 without the value 1, return 0.
  // Flag 1 alone returns 1, and raw.pdf beside the requested raw.tif holds exactly the cut bytes.
  EXPECT_EQ(HostFaxConvertDocument(cut.data(), uint32_t(cut.size()), (dir + "/raw.tif").c_str(), 14, &pages), 0);
  EXPECT_EQ(HostFaxConvertDocument(cut.data(), uint32_t(cut.size()), (dir + "/raw.tif").c_str(), 1, nullptr), 1);
  EXPECT_TRUE(ReadAll(dir + "/raw.pdf") == cut);
  // Unbinding the converter keeps later tests from reaching the library bound here.
  FaxBindPdfConverterAt(nullptr);
}

TEST(HostFax, AReceivedFaxIsConvertedFromItsSlotAndItsRawBytesKept) {
  std::string dir = Scratch();
  std::vector<uint8_t> sff = SffFax(2);
  // A handle of 0 or more names the slot that now holds these SFF bytes.
  int handle = HostFaxReceive(sff.data(), uint32_t(sff.size()));
  ASSERT_GE(handle, 0);
  int pages = 0;
  std::string path = dir + "/rx.pdf";
  EXPECT_EQ(HostFaxConvertReceived(uint32_t(handle), path.c_str(), 14, &pages), 14);
  EXPECT_EQ(pages, 2);
  // With flag 1 the slot's bytes are written unchanged as rx.sff next to the requested rx.pdf.
  EXPECT_EQ(HostFaxConvertReceived(uint32_t(handle), path.c_str(), 1, nullptr), 1);
  EXPECT_TRUE(ReadAll(dir + "/rx.sff") == sff);
  EXPECT_EQ(HostFaxPrintReceived(uint32_t(handle), "file:///tmp/x.pdf", "Fax"), 0);
  HostFaxRelease(uint32_t(handle));
  // After release the handle no longer converts, and neither does a handle as far out as 5000.
  // Bytes that are not an SFF fax are refused with -1.
  EXPECT_EQ(HostFaxConvertReceived(uint32_t(handle), path.c_str(), 14, &pages), 0);
  EXPECT_EQ(HostFaxConvertReceived(5000, path.c_str(), 14, &pages), 0);
  EXPECT_EQ(HostFaxReceive("no fax", 6), -1);
}

TEST(HostFax, TheReportGoesBesideTheArchivedFax) {
  std::string dir = Scratch();
  std::vector<uint8_t> sff = SffFax(1);
  FaxReportInfo info{};
  info.StartTime = 1736669100;
  info.EndTime = 1736669160;
  strcpy(info.Target, "0301111");
  info.Pages = 1;
  // The report lands beside the fax with ".report" put before the extension, so fax_1.pdf gives
  // fax_1.report.pdf. Zero-length fax data gives 0.
  EXPECT_NE(HostFaxCreateReport(&info, sff.data(), uint32_t(sff.size()), (dir + "/fax_1.pdf").c_str()), 0);
  int status = 0;
  std::string out = Shell("pdfinfo '" + dir + "/fax_1.report.pdf' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(HostFaxCreateReport(&info, sff.data(), 0, (dir + "/fax_2.pdf").c_str()), 0);
}

// A call whose fax finds no free slot gets a fax handle that names no slot:
// never slot 0, which holds another call's fax.
TEST(HostFax, ACallWhoseFaxFindsNoSlotReachesNoOtherCallsFax) {
  const std::string dir = Scratch();
  const std::vector<uint8_t> other = SffFax(1);
  std::vector<int> slots;
  // Receives the same fax until the host refuses with -1, so that every slot is taken by another
  // call's fax.
  for (int slot; (slot = HostFaxReceive(other.data(), uint32_t(other.size()))) >= 0;) slots.push_back(slot);
  ASSERT_EQ(slots.size(), size_t(kFaxSlotCount));
  ASSERT_EQ(slots[0], 0);

  HostCallSetup setup = HostTestContext::DefaultSetup();
  setup.faxIn.document = "mine.sff";
  // The call brings its own two-page fax, which finds no free slot.
  setup.faxIn.sff = SffFax(2);
  {
    HostTestContext host(setup);
    ASSERT_TRUE(host.ok());
    DialogContext* ctx = host.ctx();
    // The context gets kHostNoFaxHandle, not 0, so both conversions below return 0 and write
    // neither rx.pdf nor rx.sff.
    EXPECT_EQ(ctx->FaxHandle, kHostNoFaxHandle);
    int pages = 0;
    const std::string path = dir + "/rx.pdf";
    EXPECT_EQ(ctx->FaxConvertReceived(ctx->FaxHandle, path.c_str(), 14, &pages), 0);
    EXPECT_EQ(ctx->FaxConvertReceived(ctx->FaxHandle, path.c_str(), 1, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(dir + "/rx.pdf"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/rx.sff"));
  }
  // The other calls' faxes are still there.
  for (int slot : slots) {
    // Each filled slot still converts. Releasing it leaves the slots free for later tests.
    EXPECT_EQ(HostFaxConvertReceived(uint32_t(slot), (dir + "/left.pdf").c_str(), 1, nullptr), 1) << slot;
    HostFaxRelease(uint32_t(slot));
  }
}
