// Documents from outside in bounded memory: files that claim thousands of
// pages or huge pages are refused or read shrunk with a clear log line, and
// the process's peak stays small (measured in a fresh process of this test
// program); a fax whose pages are cut keeps the pages before the damage with
// a log line; normal-resolution TIFF pages come out at full page height; a
// missing headline font costs only the headline; a raw SFF that cannot be
// written leaves the file that was there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "convert.h"
#include "faxdoc_testutil.h"
#include "headline.h"
#include "sff.h"
#include "tiffpage.h"

using namespace faxtest;

namespace {

// Writes a TIFF of count bilevel Group 4 pages of width x height, all white,
// at the resolution given (dots per inch).
void WriteBlankTiff(const std::string& path, int count, uint32_t width, uint32_t height, float xres = 204,
                    float yres = 196) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  std::vector<uint8_t> line((width + 7) / 8, 0);
  for (int i = 0; i < count; ++i) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (uint32_t y = 0; y < height; ++y) ASSERT_EQ(TIFFWriteScanline(tif, line.data(), y, 0), 1);
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

// An SFF of count pages, each one black line on a fine page: a few bytes a
// page.
std::vector<uint8_t> ManyPageSff(int count) {
  Page page(1728, 8);
  for (int x = 100; x < 300; ++x) BmpSetPixel(page.get(), x, 3, kBmpBlack);
  return faxtest::SffOfCopies(page.get(), count);
}

// The cases the child runs: each reader fed a file that claims much.
enum PeakCase { kSffThousands = 1, kTiffThousands, kTiffHugePage, kTiffHugePageToSff, kPdfHugePages };

// Runs one case in this process: the result text the parent checks.
std::string RunCase(int which, const std::string& in, const std::string& out) {
  int pages = 0;
  std::vector<uint8_t> data = ReadAll(in);
  switch (which) {
    case kSffThousands: {
      // Counting only (as kvhost's fax files are counted): every page decoded.
      int made = FaxConvertData(data.data(), int(data.size()), out.c_str(), 0, &pages);
      return std::to_string(made) + " " + std::to_string(pages);
    }
    case kTiffThousands:
    case kTiffHugePage:
    case kPdfHugePages: {
      int made = FaxConvertData(data.data(), int(data.size()), out.c_str(), 15, &pages);
      return std::to_string(made) + " " + std::to_string(pages);
    }
    case kTiffHugePageToSff: {
      int len = 0;
      uint8_t* sff = TIFFFileToSFF(in.c_str(), &len, &pages);
      free(sff);
      return std::string(sff ? "1" : "0") + " " + std::to_string(pages);
    }
  }
  return "?";
}

// The peak resident memory (kB) of a fresh process of this program running
// the case, and the case's result text in *result.
// The sanitizer build's shadow memory and red zones take some times what the
// pages take; a claim-driven allocation is still gigabytes beyond.
#ifdef __SANITIZE_ADDRESS__
constexpr long kSanitizerSlack = 3;
#else
constexpr long kSanitizerSlack = 1;
#endif

long PeakOfCase(int which, const std::string& in, const std::string& out, std::string* result, std::string* log) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  int status = 0;
  // Under AddressSanitizer the child keeps no freed memory in quarantine,
  // which would count as its own.
  std::string text = faxtest::Run("ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0\" KOVA_PEAK_CASE=" + std::to_string(which) + " KOVA_PEAK_IN='" + in + "' KOVA_PEAK_OUT='" +
                             out + "' '" + self + "' --gtest_filter=OutsideDocChild.RunsOneCase 2>&1",
                         &status);
  EXPECT_EQ(status, 0) << text;
  size_t at = text.find("peak_kb=");
  size_t res = text.find("result=");
  if (at == std::string::npos || res == std::string::npos) return -1;
  *result = text.substr(res + 7, text.find('\n', res) - res - 7);
  *log = text;
  return atol(text.c_str() + at + 8);
}

class OutsideDocTest : public faxtest::ConverterTest {
 protected:
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
};

}  // namespace

// The child's half of the peak measurement: skipped unless the parent asks.
TEST(OutsideDocChild, RunsOneCase) {
  const char* which = getenv("KOVA_PEAK_CASE");
  if (!which) GTEST_SKIP() << "run by OutsideDocTest only";
  FaxLibInit();
  FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so");
  std::string result = RunCase(atoi(which), getenv("KOVA_PEAK_IN"), getenv("KOVA_PEAK_OUT"));
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);  // this process alone, not the PDF renderer
  printf("result=%s\npeak_kb=%ld\n", result.c_str(), long(usage.ru_maxrss));
  // What the conversion logged, for the parent to read.
  LogFlush();
  printf("log:\n%s\n", LogText().c_str());
}

TEST_F(OutsideDocTest, SmallFilesThatClaimMuchAreRefusedOrShrunkInBoundedMemory) {
  // A PDF of one 36-inch page, made by Ghostscript.
  std::string ps = dir_ + "/huge.ps";
  std::string text = "%!PS\n<< /PageSize [2592 2592] >> setpagedevice\n"
                     "/Helvetica findfont 400 scalefont setfont 72 1200 moveto (Gross) show showpage\n";
  WriteAll(ps, text.data(), text.size());
  int status = 0;
  faxtest::Run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + dir_ + "/huge.pdf' '" + ps + "'",
      &status);
  ASSERT_EQ(status, 0);
  std::vector<uint8_t> many = ManyPageSff(5000);
  WriteAll(dir_ + "/many.sff", many.data(), many.size());
  WriteBlankTiff(dir_ + "/many.tif", 3000, 64, 64);
  WriteBlankTiff(dir_ + "/huge.tif", 1, 16000, 16000);
  WriteBlankTiff(dir_ + "/large.tif", 1, 8000, 8000);

  struct Case {
    int which;
    const char* in;
    const char* result;  // the outputs' bits (or 1 for an SFF made) and the pages
    const char* log;     // what the refusal or the shrink says
    long boundKb;        // what a page at a time takes, far below what the file claims
  } cases[] = {
      // 5000 pages of 16 MB each claimed in 55 KB: the first 1000 decoded, one at a time.
      {kSffThousands, "many.sff", "0 1000",
       "fax error: the fax has more than 1000 pages; pages from 1001 on are not converted", 120 * 1024},
      {kTiffThousands, "many.tif", "0 0", "fax error: the document has more than 1000 pages; it is not converted",
       120 * 1024},
      // A 16000 x 16000 page (1 GB as page pixels) read shrunk into the fax page.
      {kTiffHugePage, "huge.tif", "15 1", nullptr, 120 * 1024},
      // An 8000 x 8000 page (256 MB).
      {kTiffHugePageToSff, "large.tif", "1 1", nullptr, 120 * 1024},
      // A 7200 x 7200 page from the renderer (207 MB as page pixels).
      {kPdfHugePages, "huge.pdf", "15 1", nullptr, 120 * 1024},
  };
  for (const Case& c : cases) {
    std::string result, log;
    std::string out = dir_ + "/out" + std::to_string(c.which) + ".pdf";
    long peak = PeakOfCase(c.which, dir_ + "/" + c.in, out, &result, &log);
    EXPECT_GT(peak, 0) << c.in;
    EXPECT_LE(peak, c.boundKb * kSanitizerSlack) << c.in;
    EXPECT_EQ(result, c.result) << c.in;
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
  // A refused document leaves no file.
  const std::string refused = "out" + std::to_string(kTiffThousands);
  for (const char* ext : {".pdf", ".tif", ".png", ".sff"}) EXPECT_FALSE(Exists(refused + ext)) << ext;
  // The huge page comes out at fax size.
  std::string info = faxtest::Run("tiffinfo '" + dir_ + "/out" + std::to_string(kTiffHugePage) + ".tif' 2>&1", &status);
  EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(OutsideDocTest, APageThatCannotBeReadIsLoggedWithItsNumberAndThePagesBeforeItKept) {
  // Four pages, the second page header damaged.
  std::vector<Bmp> pages(4, Bmp{});
  for (int i = 0; i < 4; ++i) {
    BmpInit(&pages[size_t(i)], 1728, 1000, kBmpWhite);
    FillPattern(&pages[size_t(i)], uint32_t(30 + i));
  }
  std::vector<uint8_t> sff = SffOf(pages);
  // The first page header (at 60) gives the offset of the second.
  const size_t second = size_t(sff[74]) | size_t(sff[75]) << 8 | size_t(sff[76]) << 16 | size_t(sff[77]) << 24;
  ASSERT_LT(second, sff.size());
  ASSERT_EQ(sff[second], 254);
  sff[second + 3] = 7;  // a header byte that must be 0

  int got = 0, complete = 1;
  std::string out = dir_ + "/rx.pdf";
  int made = FaxConvertDataEx(sff.data(), int(sff.size()), out.c_str(), kFaxOutPdf | kFaxOutTif | kFaxOutPng, &got,
                              &complete);
  EXPECT_EQ(made, kFaxOutPdf | kFaxOutTif | kFaxOutPng);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(complete, 0);
  EXPECT_NE(LogText().find("fax error: page 2 of the fax has a bad page header; 1 page read, the rest is lost"),
            std::string::npos);
  int status = 0;
  std::string pdf = faxtest::Run("pdfinfo '" + out + "' 2>&1", &status);
  EXPECT_NE(pdf.find("Pages:           1"), std::string::npos) << pdf;

  // An SFF reader that meets the damage says so with the page's number.
  SFFReader reader;
  ASSERT_EQ(SFFReaderInit(&reader, sff.data(), int(sff.size())), 1);
  Bmp page{};
  EXPECT_EQ(SFFReaderNext(&reader, &page), 1);
  BmpDestroy(&page);
  EXPECT_EQ(SFFReaderNext(&reader, &page), -1);
  EXPECT_EQ(page.pixels, nullptr);
  EXPECT_NE(LogText().find("fax error: SFF page 2: bad page header"), std::string::npos);
  EXPECT_EQ(SFFReaderNext(&reader, &page), 0);  // nothing further

  // The whole fax: complete.
  sff[second + 3] = 0;
  EXPECT_EQ(FaxConvertDataEx(sff.data(), int(sff.size()), out.c_str(), 0, &got, &complete), 0);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(complete, 1);
  for (Bmp& p : pages) BmpDestroy(&p);
}

TEST_F(OutsideDocTest, NormalResolutionTiffPagesComeOutAtFullPageHeight) {
  // 204 x 98 dpi: 1145 rows are a whole A4 page; 204 x 196: 2290 rows.
  struct Case {
    float yres;
    uint32_t rows;
  } cases[] = {{98, 1145}, {196, 2290}, {97.9f, 1145}};
  for (const Case& c : cases) {
    std::string name = "res" + std::to_string(int(c.yres * 10));
    // A black bar over the last row, so the page's height shows in the output.
    TIFF* tif = TIFFOpen((dir_ + "/" + name + ".src.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, c.yres);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> white(216, 0), black(216, 0xFF);
    for (uint32_t y = 0; y < c.rows; ++y)
      ASSERT_EQ(TIFFWriteScanline(tif, (y == c.rows - 1 ? black : white).data(), y, 0), 1);
    TIFFClose(tif);
    std::vector<uint8_t> data = ReadAll(dir_ + "/" + name + ".src.tif");
    int pages = 0;
    ASSERT_EQ(FaxConvertData(data.data(), int(data.size()), (dir_ + "/" + name + ".tif").c_str(), kFaxOutTif, &pages),
              kFaxOutTif);
    int status = 0;
    std::string info = faxtest::Run("tiffinfo '" + dir_ + "/" + name + ".tif' 2>&1", &status);
    EXPECT_NE(info.find("Image Width: 1728 Image Length: 2338"), std::string::npos) << info;
    // The bar lies at the bottom of the 2290 rows centred on the page.
    Bmp* read = nullptr;
    ASSERT_EQ(TIFFRead(&read, (dir_ + "/" + name + ".tif").c_str()), 1);
    const int last = (2338 - 2290) / 2 + 2290 - 1;
    EXPECT_EQ(BmpGetPixel(read, 500, last), kBmpBlack) << c.yres;
    EXPECT_EQ(BmpGetPixel(read, 500, last + 1), kBmpWhite) << c.yres;
    BmpFreePages(read, 1);
  }
}

TEST_F(OutsideDocTest, AMissingHeadlineFontCostsTheHeadlineNotTheFax) {
  WriteBlankTiff(dir_ + "/queued.tif", 2, 1728, 2338);
  // A folder without the headline's font.
  GdiSetFontFolder(dir_.c_str());
  int len = 0, pages = 0;
  uint8_t* sff = TIFFFileToSFFWithHeadline((dir_ + "/queued.tif").c_str(), &len, &pages, "Absender", "Station");
  EXPECT_EQ(CopyTIFFWithHeadline((dir_ + "/stamped.tif").c_str(), (dir_ + "/queued.tif").c_str(), "A", "B"), 1);
  GdiSetFontFolder(nullptr);
  ASSERT_NE(sff, nullptr);
  EXPECT_EQ(pages, 2);
  free(sff);
  EXPECT_NE(LogText().find("headline error: can't load the headline font"), std::string::npos);
}

TEST_F(OutsideDocTest, ARawSffThatCannotBeWrittenLeavesTheFileThatWasThere) {
  std::vector<uint8_t> sff = ManyPageSff(2);
  const std::string out = dir_ + "/rx.pdf", kept = dir_ + "/rx.sff";
  WriteAll(kept, "earlier fax", 11);
  // A first conversion elsewhere: the undefined-behaviour sanitizer reads
  // memory through a pipe the first time it checks a type, which it cannot
  // do once every descriptor is in use.
  int warm = 0;
  EXPECT_EQ(FaxConvertData(sff.data(), int(sff.size()), (dir_ + "/warm.pdf").c_str(), kFaxOutSff, &warm),
            kFaxOutSff);
  // Every descriptor in use: no file can be opened.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit none = old;
  none.rlim_cur = rlim_t(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int pages = 0;
  int made = FaxConvertData(sff.data(), int(sff.size()), out.c_str(), kFaxOutSff, &pages);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(made & kFaxOutSff, 0);
  EXPECT_EQ(ReadAll(kept), std::vector<uint8_t>({'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ', 'f', 'a', 'x'}));
  // With descriptors again, the fax's own bytes replace it.
  EXPECT_EQ(FaxConvertData(sff.data(), int(sff.size()), out.c_str(), kFaxOutSff, &pages), kFaxOutSff);
  EXPECT_EQ(ReadAll(kept), sff);
}
