// Documents from outside in bounded memory: files that claim thousands of
// pages or huge pages are refused or read shrunk with a clear log line, and
// the process's peak stays small (measured in a fresh process of this test
// program); a fax whose pages are cut keeps the pages before the damage with
// a log line; normal-resolution TIFF pages come out at full page height; a
// missing headline font costs only the headline; a raw SFF that cannot be
// written leaves the file that was there. Huge pages of every kind (one
// tile, one JPEG strip, a 150-inch PDF page, huge PNG and JPEG pictures) go
// through every entry that takes them (the conversion, the send path,
// docpost's renderer) in bounded time and memory, the renderer processes
// counted; a damaged directory chain loses pages with their number logged.
// A long grey document is sent a page at a time; a cut JPEG and a progressive
// one beyond the budget are named; PDFs that would never end (too many
// pages, forms in forms, a Flate bomb) are refused with the page and reason.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "convert.h"
#include "faxdoc_testutil.h"
#include "faxpage.h"
#include "headline.h"
#include "hostile_docs.h"
#include "layout_docs.h"
#include "report.h"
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
enum PeakCase {
  kSffThousands = 1,
  kTiffThousands,
  kTiffHugePage,
  kTiffHugePageToSff,
  kPdfHugePages,
  kConvert,   // FaxConvertData to all four outputs: the outputs' bits and the pages
  kSendPath,  // FaxSendDocumentMake, what txpage sends: 1 for an SFF made, and the pages
  kDocpost,   // docpost's renderer program: its exit status
  kReport,    // the transmission report of a sent document: its result
  kDocpostConvert,  // docpost's conversion of the rendered TIFF (TIFFFileToFaxFiles): bits and pages
};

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
    case kConvert: {
      int made = FaxConvertData(data.data(), int(data.size()), out.c_str(), 15, &pages);
      return std::to_string(made) + " " + std::to_string(pages);
    }
    case kDocpost: {
      int status = 0;
      // What the renderer logs, for the parent to read; the file named in
      // its folder, so that the lines that name it are not cut, wherever
      // the folder lies.
      const std::filesystem::path file(in);
      fputs(faxtest::Run("cd '" + file.parent_path().string() + "' && '" KOVA_BIN_DIR "/docpost-render' '" + out +
                             ".tif' '" + file.filename().string() + "' 2>&1",
                         &status)
                .c_str(),
            stdout);
      return std::to_string(status);
    }
    case kReport: {
      FaxReportInfo info{};
      return std::to_string(FaxWriteReport(&info, data.data(), int(data.size()), out.c_str()));
    }
    case kSendPath: {
      FaxSendDocument sff{};
      const int made = FaxSendDocumentMake(&sff, in.c_str(), nullptr);
      // What the packet carries is the SFF whole.
      const bool sound = !made || (sff.size > 60 && memcmp(sff.data, "Sfff", 4) == 0);
      pages = sff.pages;
      FaxSendDocumentFree(&sff);
      return std::to_string(made) + " " + std::to_string(pages) + (sound ? "" : " unsound");
    }
    case kTiffHugePageToSff: {
      int len = 0;
      uint8_t* sff = TIFFFileToSFF(in.c_str(), &len, &pages);
      free(sff);
      return std::string(sff ? "1" : "0") + " " + std::to_string(pages);
    }
    case kDocpostConvert: {
      int made = TIFFFileToFaxFiles(in.c_str(), out.c_str(), 15, &pages, nullptr);
      return std::to_string(made) + " " + std::to_string(pages);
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

// What a child run of a case reports.
struct CaseRun {
  long peakKb = -1;      // the child's own peak
  long childrenKb = -1;  // the peak of its largest renderer process
  double seconds = -1;
  std::string result, log;
};

long PeakOfCase(int which, const std::string& in, const std::string& out, std::string* result, std::string* log,
                CaseRun* run = nullptr) {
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
  if (run) {
    size_t kids = text.find("children_kb="), secs = text.find("seconds=");
    run->peakKb = atol(text.c_str() + at + 8);
    run->childrenKb = kids == std::string::npos ? -1 : atol(text.c_str() + kids + 12);
    run->seconds = secs == std::string::npos ? -1 : atof(text.c_str() + secs + 8);
    run->result = *result;
    run->log = text;
  }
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
  timeval start{}, end{};
  gettimeofday(&start, nullptr);
  std::string result = RunCase(atoi(which), getenv("KOVA_PEAK_IN"), getenv("KOVA_PEAK_OUT"));
  gettimeofday(&end, nullptr);
  rusage usage{}, children{};
  getrusage(RUSAGE_SELF, &usage);
  getrusage(RUSAGE_CHILDREN, &children);  // the largest renderer process
  printf("result=%s\npeak_kb=%ld\nchildren_kb=%ld\nseconds=%.1f\n", result.c_str(), long(usage.ru_maxrss),
         long(children.ru_maxrss), double(end.tv_sec - start.tv_sec) + (end.tv_usec - start.tv_usec) / 1e6);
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
  const size_t second = hostile::Get32(sff, 74);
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

namespace {

// One entry fed one hostile file, run in a fresh child: what it must give
// and say, within the bound of memory (its own and its renderer's) and well
// within a minute (what took minutes before).
struct HugeCase {
  int entry;           // kConvert, kSendPath, kDocpost or kReport
  const char* in;      // in the scratch folder
  const char* result;  // as RunCase gives it
  const char* log;     // a line it must log, or NULL
};

constexpr long kHugeBoundKb = 120 * 1024;
constexpr double kHugeSeconds = 60;

void RunHugeCases(const std::string& dir, const std::vector<HugeCase>& cases) {
  for (const HugeCase& c : cases) {
    const std::string what = std::string(c.in) + " through entry " + std::to_string(c.entry);
    std::string result, log;
    CaseRun run;
    PeakOfCase(c.entry, dir + "/" + c.in, dir + "/out" + std::to_string(c.entry) + ".pdf", &result, &log, &run);
    EXPECT_EQ(run.result, c.result) << what << "\n" << run.log;
    EXPECT_GT(run.peakKb, 0) << what;
    EXPECT_LE(run.peakKb, kHugeBoundKb * kSanitizerSlack) << what;
    EXPECT_LE(run.childrenKb, kHugeBoundKb * kSanitizerSlack) << what;
    EXPECT_LT(run.seconds, kHugeSeconds * kSanitizerSlack) << what;
    if (c.log) {
      EXPECT_NE(run.log.find(c.log), std::string::npos) << what << "\n" << run.log;
    }
  }
}

// The fax-sized output of a conversion or a render.
void ExpectTiffOfSize(const std::string& path, const char* size) {
  int status = 0;
  std::string info = faxtest::Run("tiffinfo '" + path + "' 2>&1", &status);
  EXPECT_NE(info.find(size), std::string::npos) << path << "\n" << info;
}

// How dark the picture of a fax-sized output is, as tools no one here
// wrote see it: the share of black pixels of an SFF's first page (sfftobmp),
// the mean grey of a TIFF's first page (tiff2pdf, then poppler's pdftoppm),
// 0 white to 1 black, over the middle of the page (x 10 % to 90 %, y 20 %
// to 80 %); -1 when the tools fail.
double Darkness(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  int status = 0;
  const bool sff = path.ends_with(".sff");
  std::vector<uint8_t> data;
  int w = 0, h = 0;
  if (sff) {
    faxtest::Run("rm -f '" + dir + "'/dark*.pbm; sfftobmp -q -p '" + path + "' -o '" + dir + "/dark.pbm' 2>&1",
                 &status);
    // (a document of one page is written under the name given)
    if (!faxtest::ReadPbm(dir + "/dark_001.pbm", &w, &h, &data) && !faxtest::ReadPbm(dir + "/dark.pbm", &w, &h, &data))
      return -1;
  } else {
    faxtest::Run("tiff2pdf -o '" + dir + "/dark.pdf' '" + path + "' 2>&1 && pdftoppm -gray -r 50 -singlefile '" +
                     dir + "/dark.pdf' '" + dir + "/dark' 2>&1",
                 &status);
    std::vector<uint8_t> pgm = ReadAll(dir + "/dark.pgm");
    // "P5\n<w> <h>\n255\n" and the rows
    if (status != 0 || sscanf(reinterpret_cast<const char*>(pgm.data()), "P5 %d %d 255", &w, &h) != 2) return -1;
    const size_t at = pgm.size() - size_t(w) * size_t(h);
    for (size_t i = at; i < pgm.size(); ++i) data.push_back(uint8_t(255 - pgm[i]));
  }
  double sum = 0;
  int n = 0;
  for (int y = h / 5; y < h * 4 / 5; ++y)
    for (int x = w / 10; x < w * 9 / 10; ++x, ++n) sum += sff ? data[size_t(y) * w + x] : data[size_t(y) * w + x] / 255.0;
  return n ? sum / n : -1;
}

}  // namespace

// libtiff decodes a tile or strip whole: one that holds a 16000 x 16000 page
// cannot be read a few rows at a time (it was decoded again for every band
// of rows, for minutes). Such a page is refused at once with its number.
TEST_F(OutsideDocTest, APageInOneHugeTileIsRefusedAtOnceWithItsNumber) {
  ASSERT_TRUE(hostile::OneTileTiff(dir_ + "/tile.tif", 16000));
  const char* said = "page 1 is stored in tiles of 16000 x 16000 pixels, too large to read";
  RunHugeCases(dir_, {{kConvert, "tile.tif", "0 0", said},
                      {kSendPath, "tile.tif", "0 0", said},
                      {kDocpost, "tile.tif", "3", said}});
  EXPECT_FALSE(Exists("out" + std::to_string(kConvert) + ".tif"));
}

// One JPEG strip of 16000 x 16000 grey pixels is decoded once, row by row.
TEST_F(OutsideDocTest, AHugeJpegStripIsReadOnceRowByRow) {
  ASSERT_TRUE(hostile::JpegStripTiff(dir_ + "/jpeg.tif", 16000, 16000));
  RunHugeCases(dir_, {{kConvert, "jpeg.tif", "15 1", nullptr},
                      {kSendPath, "jpeg.tif", "1 1", nullptr},
                      {kDocpost, "jpeg.tif", "0", nullptr}});
  ExpectTiffOfSize(dir_ + "/out" + std::to_string(kConvert) + ".tif", "Image Width: 1728 Image Length: 2338");
  ExpectTiffOfSize(dir_ + "/out" + std::to_string(kDocpost) + ".pdf.tif", "Image Width: 1728 Image Length: 2292");
  // The checkerboard of grey 40 and white keeps its ink: about half of the
  // page dark, none of it blank.
  for (const std::string& out : {"/out" + std::to_string(kConvert) + ".sff", "/out" + std::to_string(kConvert) + ".tif",
                                "/out" + std::to_string(kDocpost) + ".pdf.tif"}) {
    const double dark = Darkness(dir_ + out);
    EXPECT_GT(dark, 0.25) << out;
    EXPECT_LT(dark, 0.6) << out;
  }
}

// A 150 x 150 inch page (30000 x 30000 pixels at 200 dpi, 900 MB of grey) is
// drawn at the resolution that fits the page budget.
TEST_F(OutsideDocTest, AHugePdfPageIsDrawnWithinThePageBudget) {
  std::string pdf = hostile::PdfOfPages({{10800, 10800}});
  WriteAll(dir_ + "/wide.pdf", pdf.data(), pdf.size());
  RunHugeCases(dir_, {{kConvert, "wide.pdf", "15 1", nullptr}});
  ExpectTiffOfSize(dir_ + "/out" + std::to_string(kConvert) + ".tif", "Image Width: 1728 Image Length: 2338");
}

// docpost's renderer reads pictures a few rows at a time, shrunk within the
// page budget (a PNG was read whole, a JPEG held at an eighth).
TEST_F(OutsideDocTest, HugePicturesAreRenderedAFewRowsAtATime) {
  ASSERT_TRUE(hostile::BigPng(dir_ + "/big.png", 20000));
  ASSERT_TRUE(hostile::JpegStripTiff(dir_ + "/big.jpeg.tif", 20000, 20000));
  ASSERT_TRUE(hostile::JpegOfStrip(dir_ + "/big.jpeg.tif", dir_ + "/big.jpg"));
  std::filesystem::remove(dir_ + "/big.jpeg.tif");
  const std::string out = dir_ + "/out" + std::to_string(kDocpost) + ".pdf.tif";
  for (const char* picture : {"big.png", "big.jpg"}) {
    SCOPED_TRACE(picture);
    std::filesystem::remove(out);
    RunHugeCases(dir_, {{kDocpost, picture, "0", nullptr}});
    ExpectTiffOfSize(out, "Image Width: 1728 Image Length: 2292");
    // The checkerboard keeps its ink: about half of the page dark.
    const double dark = Darkness(out);
    EXPECT_GT(dark, 0.25);
    EXPECT_LT(dark, 0.6);
  }
}

// An interlaced PNG holds its rows in seven passes over the picture: above
// the page budget it cannot be read a few rows at a time, and it is
// refused at once with the reason (one below the budget is read whole).
TEST_F(OutsideDocTest, AnInterlacedPngAboveThePageBudgetIsRefusedWithTheReason) {
  for (uint32_t side : {3100u, 2000u}) {  // 9.6 and 4 million pixels
    SCOPED_TRACE(side);
    const std::string path = dir_ + "/laced" + std::to_string(side) + ".png";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    std::vector<uint8_t> row(side);
    for (int p = 0; p < passes; ++p)
      for (uint32_t y = 0; y < side; ++y) {
        hostile::CheckerRow(y, row);
        png_write_row(png, row.data());
      }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    ASSERT_EQ(fclose(f), 0);
    int status = 0;
    const std::string rendered = dir_ + "/laced.tif";
    std::string said = faxtest::Run("'" KOVA_BIN_DIR "/docpost-render' '" + rendered + "' '" + path + "' 2>&1", &status);
    if (side == 3100) {
      EXPECT_NE(status, 0) << said;
      EXPECT_NE(said.find("an interlaced picture of 3100 x 3100 pixels is too large to read"), std::string::npos)
          << said;
      EXPECT_FALSE(std::filesystem::exists(rendered));
    } else {
      EXPECT_EQ(status, 0) << said;
      ExpectTiffOfSize(rendered, "Image Width: 1728 Image Length: 2292");
      std::filesystem::remove(rendered);
    }
  }
}

// The report is drawn on the first page: the other pages of a long sent fax
// are counted, not drawn (each was held as 16 MB of pixels).
TEST_F(OutsideDocTest, TheReportOfALongFaxReadsOnlyItsFirstPage) {
  Page page(1728, 2338);
  std::vector<uint8_t> sff = faxtest::SffOfCopies(page.get(), 40);
  WriteAll(dir_ + "/sent.sff", sff.data(), sff.size());
  RunHugeCases(dir_, {{kReport, "sent.sff", "1", nullptr}});
  int status = 0;
  std::string info = faxtest::Run("pdfinfo '" + dir_ + "/out" + std::to_string(kReport) + ".report.pdf' 2>&1", &status);
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
}

// A TIFF whose second directory is damaged: every entry names the page it
// cannot read; the conversion keeps the first page and says the document is
// incomplete, the send path and docpost refuse the document.
TEST_F(OutsideDocTest, ADamagedSecondDirectoryIsNamedAndTheResultIncomplete) {
  WriteBlankTiff(dir_ + "/three.tif", 3, 1728, 2338);
  const std::vector<uint8_t> sound = ReadAll(dir_ + "/three.tif");
  for (hostile::Damage how : {hostile::kOffsetBeyondEnd, hostile::kEntryCountWild, hostile::kEntriesZeroed}) {
    SCOPED_TRACE(how);
    std::vector<uint8_t> bytes = sound;
    ASSERT_TRUE(hostile::DamageSecondDirectory(bytes, how));
    const std::string in = dir_ + "/damaged" + std::to_string(how) + ".tif";
    WriteAll(in, bytes.data(), bytes.size());

    size_t mark = LogText().size();  // what this damage logs lies beyond
    int pages = 0, complete = 1;
    const std::string out = dir_ + "/rx" + std::to_string(how) + ".pdf";
    EXPECT_EQ(FaxConvertDataEx(bytes.data(), int(bytes.size()), out.c_str(), kFaxOutPdf | kFaxOutTif, &pages,
                               &complete),
              kFaxOutPdf | kFaxOutTif);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(complete, 0);
    EXPECT_NE(LogText().find("fax error: page 2 of the document can't be read; 1 page read, the rest is lost", mark),
              std::string::npos)
        << LogText();

    for (bool headline : {false, true}) {
      mark = LogText().size();
      int len = 0;
      pages = 0;
      uint8_t* sff = headline ? TIFFFileToSFFWithHeadline(in.c_str(), &len, &pages, "A", "B")
                              : TIFFFileToSFF(in.c_str(), &len, &pages);
      EXPECT_EQ(sff, nullptr) << headline;
      free(sff);
      EXPECT_NE(LogText().find("fax error: page 2 of the document can't be read; nothing is converted", mark),
                std::string::npos)
          << headline << "\n" << LogText();
    }

    // Fax to mail's copy with the headline names the page and copies
    // nothing.
    mark = LogText().size();
    EXPECT_EQ(CopyTIFFWithHeadline((dir_ + "/stamped.tif").c_str(), in.c_str(), "A", "B"), 0);
    EXPECT_NE(LogText().find("fax error: page 2 of the document can't be read; nothing is copied", mark),
              std::string::npos)
        << LogText();
    EXPECT_FALSE(Exists("stamped.tif"));

    int status = 0;
    std::string said = faxtest::Run("'" KOVA_BIN_DIR "/docpost-render' '" + dir_ + "/rendered.tif' '" + in + "' 2>&1",
                                    &status);
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("can't read page 2 of the picture"), std::string::npos) << said;
    EXPECT_FALSE(Exists("rendered.tif"));
  }
}

namespace {

// A TIFF of three pages of the given layout with patterned rows (a fax page
// of text for Group 4, grey for the rest), the strip of the second page
// overwritten in its middle with 64 bytes of junk: zeros, or ones for
// Deflate (whose decoder takes zeros as data).
void WriteDamagedTiff(const std::string& path, uint16_t compression) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const bool g4 = compression == COMPRESSION_CCITTFAX4;
  const uint32_t w = 1728, h = 2338;
  Page text{int(w), int(h)};
  FillPattern(text.get(), 7);
  std::vector<uint8_t> row(g4 ? w / 8 : w);
  for (int page = 0; page < 3; ++page) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, g4 ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, g4 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    for (uint32_t y = 0; y < h; ++y) {
      if (g4) {
        BmpPackBilevel(BmpGetRow(text.get(), int(y)), int(w), row.data(), false);  // 1 black
      } else {
        for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t((x * 7 + y * 3) % 251);
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
  tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  ASSERT_TRUE(TIFFSetDirectory(tif, 1));
  const uint64_t at = TIFFGetStrileOffset(tif, 0), size = TIFFGetStrileByteCount(tif, 0);
  TIFFClose(tif);
  std::vector<uint8_t> bytes = ReadAll(path);
  ASSERT_LT(at + size, bytes.size());
  std::fill_n(bytes.begin() + ptrdiff_t(at + size / 2), 64, uint8_t(compression == COMPRESSION_ADOBE_DEFLATE ? 0xFF : 0));
  WriteAll(path, bytes.data(), bytes.size());
}

}  // namespace

// A strip that fails to decode part-way (Group 4 codes that break off,
// Deflate or LZW data that end early, JPEG data cut short) is damage as a broken directory is:
// every entry names the page; the conversion keeps the pages before it and
// says the document is incomplete; the send paths and docpost refuse it.
TEST_F(OutsideDocTest, AStripDamagedMidPageIsNamedAndTheResultIncomplete) {
  for (uint16_t compression :
       {COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_JPEG}) {
    SCOPED_TRACE(compression);
    const std::string in = dir_ + "/damaged" + std::to_string(compression) + ".tif";
    WriteDamagedTiff(in, compression);
    const std::vector<uint8_t> bytes = ReadAll(in);

    size_t mark = LogText().size();
    int pages = 0, complete = 1;
    const std::string out = dir_ + "/rx" + std::to_string(compression) + ".pdf";
    EXPECT_EQ(FaxConvertDataEx(bytes.data(), int(bytes.size()), out.c_str(), kFaxOutPdf | kFaxOutTif | kFaxOutSff,
                               &pages, &complete),
              kFaxOutPdf | kFaxOutTif | kFaxOutSff);
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(complete, 0);
    EXPECT_NE(LogText().find("TIFF error in memory: page 2 can't be decoded whole", mark), std::string::npos)
        << LogText();
    EXPECT_NE(LogText().find("fax error: page 2 of the document can't be read; 1 page read, the rest is lost", mark),
              std::string::npos)
        << LogText();
    int status = 0;
    std::string info = faxtest::Run("tiffinfo '" + dir_ + "/rx" + std::to_string(compression) + ".tif' 2>&1", &status);
    EXPECT_EQ(info.find("TIFF Directory at offset", info.find("TIFF Directory at offset") + 1), std::string::npos)
        << info;

    for (int entry = 0; entry < 3; ++entry) {
      SCOPED_TRACE(entry);
      mark = LogText().size();
      int len = 0;
      uint8_t* sff = nullptr;
      const char* said = "fax error: page 2 of the document can't be read; nothing is converted";
      if (entry == 0) {
        sff = TIFFFileToSFF(in.c_str(), &len, &pages);
      } else if (entry == 1) {
        sff = TIFFFileToSFFWithHeadline(in.c_str(), &len, &pages, "A", "B");
      } else {
        EXPECT_EQ(CopyTIFFWithHeadline((dir_ + "/stamped.tif").c_str(), in.c_str(), "A", "B"), 0);
        said = "fax error: page 2 of the document can't be read; nothing is copied";
      }
      EXPECT_EQ(sff, nullptr);
      free(sff);
      EXPECT_NE(LogText().find("page 2 can't be decoded whole", mark), std::string::npos) << LogText();
      EXPECT_NE(LogText().find(said, mark), std::string::npos) << LogText();
    }
    EXPECT_FALSE(Exists("stamped.tif"));

    std::string said =
        faxtest::Run("'" KOVA_BIN_DIR "/docpost-render' '" + dir_ + "/rendered.tif' '" + in + "' 2>&1", &status);
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("page 2 can't be decoded whole"), std::string::npos) << said;
    EXPECT_NE(said.find("can't read page 2 of the picture"), std::string::npos) << said;
    EXPECT_FALSE(Exists("rendered.tif"));
  }
}

// A received fax page with a line whose codes break off keeps what
// arrived, but the fax is named incomplete with the page.
TEST_F(OutsideDocTest, AnSffPageWithALineThatCannotBeDecodedIsNamedAndTheFaxIncomplete) {
  std::vector<Bmp> pages(3, Bmp{});
  for (int i = 0; i < 3; ++i) {
    BmpInit(&pages[size_t(i)], 1728, 600, kBmpWhite);
    FillPattern(&pages[size_t(i)], uint32_t(50 + i));
  }
  std::vector<uint8_t> sff = SffOf(pages);
  // The second page's header, then its first coded line of two bytes or
  // more: its codes become zeros, which no code begins with.
  const size_t second = hostile::Get32(sff, 74);
  ASSERT_EQ(sff[second], 254);
  size_t at = second + 2 + sff[second + 1];
  while (at < sff.size() && !(sff[at] >= 2 && sff[at] <= 216)) at += sff[at] >= 217 && sff[at] <= 253 ? 1 : 1 + sff[at];
  ASSERT_LT(at, sff.size());
  std::fill_n(sff.begin() + ptrdiff_t(at + 1), sff[at], uint8_t(0));

  int got = 0, complete = 1;
  const std::string out = dir_ + "/rx.pdf";
  EXPECT_EQ(FaxConvertDataEx(sff.data(), int(sff.size()), out.c_str(), kFaxOutPdf | kFaxOutTif, &got, &complete),
            kFaxOutPdf | kFaxOutTif);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(complete, 0);
  EXPECT_NE(LogText().find("unknown code, break"), std::string::npos);
  EXPECT_NE(LogText().find("fax error: SFF page 2: 1 line can't be decoded"), std::string::npos) << LogText();
  int status = 0;
  std::string pdf = faxtest::Run("pdfinfo '" + out + "' 2>&1", &status);
  EXPECT_NE(pdf.find("Pages:           3"), std::string::npos) << pdf;
}

// Pages as scanners write them at 600 dpi, a letter page (5100 x 6600) in
// one strip, of every common layout, and a page 16000 pixels wide in 512 x
// 512 tiles: each converts through every entry within the memory bound and
// keeps its ink (the drawing: half white bands, half coloured blocks).
TEST_F(OutsideDocTest, ScannedPagesOfEveryLayoutConvertThroughEveryEntryWithTheirInk) {
  using layouts::Layout;
  struct Case {
    Layout layout;
    uint32_t w, h, tile;
  } cases[] = {
      {{"palette", PHOTOMETRIC_PALETTE, 8, 1}, 5100, 6600, 0},
      {{"grey 16", PHOTOMETRIC_MINISBLACK, 16, 1}, 5100, 6600, 0},
      {{"cmyk", PHOTOMETRIC_SEPARATED, 8, 4}, 5100, 6600, 0},
      {{"bottom-up grey", PHOTOMETRIC_MINISBLACK, 8, 1, PLANARCONFIG_CONTIG, 0, COMPRESSION_LZW, false,
        ORIENTATION_BOTLEFT},
       5100, 6600, 0},
      {{"planar rgb", PHOTOMETRIC_RGB, 8, 3, PLANARCONFIG_SEPARATE}, 5100, 6600, 0},
      {{"rgba 16", PHOTOMETRIC_RGB, 16, 4, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA}, 5100, 6600, 0},
      {{"wide tiled palette", PHOTOMETRIC_PALETTE, 8, 1, PLANARCONFIG_CONTIG, 0, COMPRESSION_ADOBE_DEFLATE, true},
       16000, 12000, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout.name);
    ASSERT_TRUE(layouts::WriteLayout(dir_ + "/scan.tif", c.layout, c.w, c.h, c.tile));
    RunHugeCases(dir_, {{kConvert, "scan.tif", "15 1", nullptr},
                        {kSendPath, "scan.tif", "1 1", nullptr},
                        {kDocpost, "scan.tif", "0", nullptr}});
    ExpectTiffOfSize(dir_ + "/out" + std::to_string(kConvert) + ".tif", "Image Width: 1728 Image Length: 2338");
    ExpectTiffOfSize(dir_ + "/out" + std::to_string(kDocpost) + ".pdf.tif", "Image Width: 1728 Image Length: 2292");
    // The send path's SFF, made here.
    int len = 0, pages = 0;
    uint8_t* sff = TIFFFileToSFF((dir_ + "/scan.tif").c_str(), &len, &pages);
    ASSERT_NE(sff, nullptr);
    WriteAll(dir_ + "/sent.sff", sff, size_t(len));
    free(sff);
    for (const std::string& out : {"/out" + std::to_string(kConvert) + ".sff", "/out" + std::to_string(kConvert) + ".tif",
                                  std::string("/sent.sff"), "/out" + std::to_string(kDocpost) + ".pdf.tif"}) {
      const double dark = Darkness(dir_ + out);
      EXPECT_GT(dark, 0.15) << out;
      EXPECT_LT(dark, 0.5) << out;
      std::filesystem::remove(dir_ + out);
    }
  }
}

// A page above the page budget is read in bands of rows; a bottom-up page
// (or a tiled one) comes out with its bands in the right order. Each file row
// f holds grey f / 8, so the shrunk page's row Y shows Y / 4 from the top,
// or (1023 - Y) / 4 for a page stored bottom-up.
TEST_F(OutsideDocTest, BandsOfAShrunkPageComeInOrderWhateverItsOrientation) {
  constexpr uint32_t kSide = 2048;
  struct Case {
    bool tiled;
    uint16_t orientation;
  } cases[] = {{false, ORIENTATION_BOTLEFT}, {true, ORIENTATION_TOPLEFT}, {true, ORIENTATION_BOTLEFT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tiled) + " " + std::to_string(c.orientation));
    const std::string path = dir_ + "/oriented.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    hostile::GreyTags(tif, kSide, kSide);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (c.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 256);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 256);
      std::vector<uint8_t> tile(256 * 256);
      for (uint32_t ty = 0; ty < kSide; ty += 256)
        for (uint32_t tx = 0; tx < kSide; tx += 256) {
          for (uint32_t r = 0; r < 256; ++r) std::fill_n(tile.begin() + r * 256, 256, uint8_t((ty + r) / 8));
          ASSERT_GT(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
        }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
      std::vector<uint8_t> row(kSide);
      for (uint32_t y = 0; y < kSide; ++y) {
        std::fill(row.begin(), row.end(), uint8_t(y / 8));
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
      }
    }
    TIFFClose(tif);

    TIFFPageReader* reader = TIFFReaderOpen(path.c_str());
    ASSERT_NE(reader, nullptr);
    Bmp page{};
    ASSERT_EQ(TIFFReaderNext(reader, &page, int64_t(kSide) * kSide / 4), 1);
    TIFFReaderClose(reader);
    ASSERT_EQ(page.width, 1024);
    ASSERT_EQ(page.height, 1024);
    const bool bottomUp = c.orientation == ORIENTATION_BOTLEFT;
    for (int y : {0, 100, 255, 256, 511, 512, 700, 1023}) {
      const uint32_t want = uint32_t(bottomUp ? (1023 - y) / 4 : y / 4);
      EXPECT_EQ((BmpGetPixel(&page, 10, y) >> 8) & 0xFF, want) << "row " << y;
    }
    BmpDestroy(&page);
  }
}

// The send path fits a page wider than the fax page onto it, as the
// conversion does: the right part of a letter scanned at 300 dpi is not cut
// off.
TEST_F(OutsideDocTest, TheSendPathFitsAWidePageOntoTheFaxPage) {
  // 2550 x 3300, a black bar at the right edge.
  const std::string path = dir_ + "/letter.tif";
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  hostile::GreyTags(tif, 2550, 3300);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  std::vector<uint8_t> row(2550, 255);
  std::fill(row.begin() + 2400, row.end(), uint8_t(0));
  for (uint32_t y = 0; y < 3300; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
  TIFFClose(tif);
  for (bool headline : {false, true}) {
    SCOPED_TRACE(headline);
    int len = 0, pages = 0;
    uint8_t* sff = headline ? TIFFFileToSFFWithHeadline(path.c_str(), &len, &pages, "A", "B")
                            : TIFFFileToSFF(path.c_str(), &len, &pages);
    ASSERT_NE(sff, nullptr);
    Bmp* read = nullptr;
    ASSERT_EQ(SFFParse(&read, sff, len), 1);
    free(sff);
    EXPECT_EQ(read[0].width, 1728);
    EXPECT_LE(read[0].height, 2338);
    // The bar, shrunk by 1728 / 2550, lies at the right edge of the picture.
    int black = 0;
    for (int x = 1640; x < 1728; ++x) black += BmpGetPixel(&read[0], x, 1200) == kBmpBlack;
    EXPECT_GT(black, 60);
    EXPECT_EQ(BmpGetPixel(&read[0], 800, 1200), kBmpWhite);
    BmpFreePages(read, 1);
  }
}

// A PDF refused for one page says which page and why.
TEST_F(OutsideDocTest, APdfRefusedForOnePageNamesThePage) {
  // The second page: 0.14 x 200 inches, 40000 pixels high at 200 dpi.
  std::string pdf = hostile::PdfOfPages({{612, 792}, {10, 14400}});
  int pages = 0;
  EXPECT_EQ(FaxConvertData(pdf.data(), int(pdf.size()), (dir_ + "/refused.pdf").c_str(), 15, &pages), 0);
  EXPECT_NE(LogText().find("fax error: can't convert PDF to TIFF (error 5): page 2: a page of 0.1 x 200.0 inches "
                           "can't be drawn"),
            std::string::npos)
      << LogText();
}

namespace {

// The pages of a document as a real tool reads them: "Pages:" of pdfinfo,
// the directories tiffinfo lists of a TIFF, of an SFF those of the TIFF
// sfftobmp makes of it.
std::string PagesByTools(const std::string& base) {
  int status = 0;
  std::string pdf = faxtest::Run("pdfinfo '" + base + ".pdf' 2>&1 | grep '^Pages:' | tr -s ' '", &status);
  std::string tif = faxtest::Run("tiffinfo '" + base + ".tif' 2>/dev/null | grep -c '^TIFF Directory'", &status);
  std::string sff = faxtest::Run("sfftobmp -q -t4 '" + base + ".sff' -o '" + base + ".sff.tif' >/dev/null 2>&1; "
                                 "tiffinfo '" + base + ".sff.tif' 2>/dev/null | grep -c '^TIFF Directory'",
                                 &status);
  return pdf + tif + sff;
}

}  // namespace

// The send path writes the SFF to its file a page at a time: a long grey
// document (a SFF of hundreds of MB, held whole before, its length an int)
// is sent, and converted by docpost, within the page budget.
TEST_F(OutsideDocTest, ALongGreyDocumentIsSentAPageAtATime) {
  // 200 MB of SFF. The sanitizer build, some ten times slower a page, sends
  // a shorter one through the same code.
  const int pages = kSanitizerSlack == 1 ? 1000 : 150;
  const std::string count = std::to_string(pages);
  ASSERT_TRUE(hostile::GreyBandTiff(dir_ + "/grey.tif", pages, kFaxWidth, kFaxHeight, 200));
  RunHugeCases(dir_, {{kSendPath, "grey.tif", ("1 " + count).c_str(), nullptr},
                      {kDocpostConvert, "grey.tif", ("15 " + count).c_str(), nullptr}});
  EXPECT_EQ(PagesByTools(dir_ + "/out" + std::to_string(kDocpostConvert)),
            "Pages: " + count + "\n" + count + "\n" + count + "\n");
}

// docpost's renderer names a JPEG whose data is cut off (libjpeg makes the
// rest grey and goes on), and refuses at once, with the reason, a
// progressive JPEG whose coefficients libjpeg would hold beyond the budget;
// a progressive JPEG within it is drawn.
TEST_F(OutsideDocTest, ACutOrTooLargeProgressiveJpegIsNamedNotRenderedHalf) {
  ASSERT_TRUE(hostile::JpegStripTiff(dir_ + "/strip.tif", 2000, 2000));
  ASSERT_TRUE(hostile::JpegOfStrip(dir_ + "/strip.tif", dir_ + "/whole.jpg"));
  std::vector<uint8_t> jpeg = ReadAll(dir_ + "/whole.jpg");
  WriteAll(dir_ + "/cut.jpg", jpeg.data(), jpeg.size() / 2);
  ASSERT_TRUE(hostile::ProgressiveJpeg(dir_ + "/small.jpg", 1600, 1200));
  // The same picture, its header claiming 30000 x 30000 pixels.
  jpeg = ReadAll(dir_ + "/small.jpg");
  size_t sof = 2;
  while (sof + 8 < jpeg.size() && !(jpeg[sof] == 0xFF && jpeg[sof + 1] == 0xC2)) ++sof;
  ASSERT_LT(sof + 8, jpeg.size());
  for (size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = uint8_t(30000 >> 8);
    jpeg[at + 1] = uint8_t(30000 & 0xFF);
  }
  WriteAll(dir_ + "/progressive.jpg", jpeg.data(), jpeg.size());
  const std::string rendered = dir_ + "/out" + std::to_string(kDocpost) + ".pdf.tif";
  struct Case {
    const char* in;
    const char* result;  // the renderer's exit status
    const char* log;
  } cases[] = {
      {"cut.jpg", "3", "render: can't read page 1 of the picture"},
      {"progressive.jpg", "3",
       "is progressive and 30000 x 30000 pixels: decoding it takes 1717 MB, more than the 1024 MB allowed"},
      {"small.jpg", "0", nullptr},
      {"whole.jpg", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::filesystem::remove(rendered);
    RunHugeCases(dir_, {{kDocpost, c.in, c.result, c.log}});
    EXPECT_EQ(std::filesystem::exists(rendered), c.result[0] == '0');
    if (!std::filesystem::exists(rendered)) continue;
    // The checkerboard's dark squares are on the page, down to its last
    // rows.
    Bmp* page = nullptr;
    ASSERT_EQ(TIFFRead(&page, rendered.c_str()), 1);
    int dark = 0;
    for (int y : {page->height / 2, page->height * 3 / 5})
      for (int x = 0; x < page->width; x += 4) dark += (BmpGetPixel(page, x, y) & 0xFF) < 100;
    BmpFreePages(page, 1);
    EXPECT_GT(dark, 40);
  }
}

// A PDF that would take the conversion for ever is refused with the page and
// the reason: more pages than the budget (before any is drawn), a form drawn
// 2^40 times, forms nested deeper than poppler draws (which left the page
// blank), a content stream that inflates to gigabytes (past the processor
// time the renderer is given, here lowered to 3 s). Forms nested within
// poppler's depth are drawn.
TEST_F(OutsideDocTest, APdfThatWouldNeverEndIsRefusedWithThePageAndTheReason) {
  std::vector<std::pair<double, double>> tiny(100000, {72, 72});
  struct Case {
    const char* name;
    std::string pdf;
    const char* result;
    const char* log;
  } cases[] = {
      {"many.pdf", hostile::PdfOfPages(tiny), "0 0", "(error 9): the document has 100000 pages, more than 1000"},
      {"twice.pdf", hostile::PdfOfNestedForms(41, 2), "0 0", "(error 8): page 1: the document takes more than 3 s of processor time to draw"},
      {"deep.pdf", hostile::PdfOfNestedForms(150, 1), "0 0",
       "(error 5): page 1: the page nests forms 101 deep or more, which can't be drawn"},
      {"bomb.pdf", hostile::PdfOfFlateBomb(uint64_t(1) << 30), "0 0",
       "(error 8): page 1: the document takes more than 3 s of processor time to draw"},
      {"nested.pdf", hostile::PdfOfNestedForms(60, 1), "15 1", nullptr},
  };
  setenv("KOVA_PDF_SECONDS", "3", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(dir_ + "/" + c.name, c.pdf.data(), c.pdf.size());
    RunHugeCases(dir_, {{kConvert, c.name, c.result, c.log}});
  }
  unsetenv("KOVA_PDF_SECONDS");
  // The square of the nested forms is on the page.
  Bmp* page = nullptr;
  ASSERT_EQ(TIFFRead(&page, (dir_ + "/out" + std::to_string(kConvert) + ".tif").c_str()), 1);
  EXPECT_EQ(BmpGetPixel(page, kFaxWidth / 2, kFaxHeight / 2), kBmpBlack);
  BmpFreePages(page, 1);

  // docpost's renderer draws one page past the budget at most.
  RunHugeCases(dir_, {{kDocpost, "many.pdf", "3", "has more than 1000 pages"}});
}
