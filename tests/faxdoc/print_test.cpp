// Printing: the scaling rule and printmode with a recording backend, the
// failure paths, and a real job to ippeveprinter on the loopback interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "faxdoc_testutil.h"
#include "loopback.h"
#include "convert.h"
#include "print.h"
#include "sff.h"
#include "printdev.h"
#include "profile.h"

using namespace faxtest;

namespace {

// The recording backend: a paper of 2400 x 3300 device pixels with a
// printable area of 2300 x 3200 at (50, 40).
struct Recorder {
  int opened = 0;
  int jobs = 0;
  std::string docName;
  std::string pdf;
  bool refuse = false;
} g_rec;

int FakeOpen(const char* printer, PrintDevCaps* caps, void** state) {
  if (strcmp(printer, "fake") != 0) return 0;
  *caps = PrintDevCaps{300, 2400, 3300, 2300, 3200, 50, 40};
  *state = &g_rec;
  ++g_rec.opened;
  return 1;
}
int FakeSubmit(void*, const char* docName, const void* pdf, size_t len) {
  if (g_rec.refuse) return 0;
  ++g_rec.jobs;
  g_rec.docName = docName;
  g_rec.pdf.assign(static_cast<const char*>(pdf), len);
  return 1;
}
void FakeClose(void*) {}
const PrintDevBackend kFake = {FakeOpen, FakeSubmit, FakeClose};

// The placements "q w 0 0 h x y cm" of the recorded PDF, in points.
struct Placement {
  double w, h, x, y;
};
std::vector<Placement> Placements(const std::string& pdf) {
  std::vector<Placement> out;
  std::regex re("q ([0-9.\\-]+) 0 0 ([0-9.\\-]+) ([0-9.\\-]+) ([0-9.\\-]+) cm /Im");
  for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])});
  return out;
}

class PrintFake : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = Recorder{};
    PrintDevSetBackend(&kFake);
    pages_[0] = Bmp{};
    pages_[1] = Bmp{};
    BmpInit(&pages_[0], 1728, 2338, kBmpWhite);
    BmpInit(&pages_[1], 864, 1000, kBmpBlack);
  }
  void TearDown() override {
    PrintDevSetBackend(nullptr);
    BmpDestroy(&pages_[0]);
    BmpDestroy(&pages_[1]);
  }
  Bmp pages_[2];
};

constexpr double kPt = 72.0 / 300.0;

}  // namespace

TEST_F(PrintFake, EveryPageIsScaledByTheFirstPagesFactor) {
  ASSERT_EQ(PrintDoc(pages_, 2, "fake", "Fax"), 1);
  EXPECT_EQ(g_rec.jobs, 1);
  EXPECT_EQ(g_rec.docName, "Fax");
  std::vector<Placement> p = Placements(g_rec.pdf);
  ASSERT_EQ(p.size(), 2u);
  // Printable width 2300 for a 1728-pixel page: the half-width second page
  // gets half of it.
  EXPECT_NEAR(p[0].w, 2300 * kPt, 0.01);
  EXPECT_NEAR(p[1].w, 1150 * kPt, 0.01);
  EXPECT_NEAR(p[1].h, 1000 * 2300.0 / 1728 * kPt, 0.01);
  EXPECT_NEAR(p[0].x, 50 * kPt, 0.01);  // the printable area's left edge
  // Top of the picture at the printable area's top (40 device pixels down).
  EXPECT_NEAR(p[0].y + p[0].h, (3300 - 40) * kPt, 0.01);
  EXPECT_NE(g_rec.pdf.find("/Count 2"), std::string::npos);
}

TEST_F(PrintFake, PrintmodeOneScalesToThePaperAndStartsAtItsEdge) {
  ProfileSetInt("main", "printmode", 1);
  ASSERT_EQ(PrintDoc(pages_, 1, "fake", nullptr), 1);
  ProfileSetInt("main", "printmode", 0);
  EXPECT_EQ(g_rec.docName, "");  // a NULL name prints under an empty one
  std::vector<Placement> p = Placements(g_rec.pdf);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_NEAR(p[0].w, 2400 * kPt, 0.01);
  EXPECT_NEAR(p[0].x, 0, 0.01);  // moved left by the 50-pixel offset
}

TEST_F(PrintFake, AnEmptyDocumentIsAnEmptyJob) {
  EXPECT_EQ(PrintDoc(pages_, 0, "fake", "leer"), 1);
  EXPECT_EQ(g_rec.jobs, 1);
  EXPECT_NE(g_rec.pdf.find("/Count 0"), std::string::npos);
  EXPECT_EQ(PrintDoc(nullptr, 0, "fake", "x"), 0);
  EXPECT_EQ(PrintDoc(pages_, 1, nullptr, "x"), 0);
}

TEST_F(PrintFake, AFailedPageAbortsTheWholeJob) {
  Bmp pages[2] = {};
  BmpInit(&pages[0], 100, 100, kBmpWhite);  // page 2 stays without pixels
  EXPECT_EQ(PrintDoc(pages, 2, "fake", "Fax"), 0);
  EXPECT_EQ(g_rec.jobs, 0);  // page 1 is not printed either
  EXPECT_NE(LogText().find("print error:"), std::string::npos);
  BmpDestroy(&pages[0]);
  g_rec.refuse = true;
  EXPECT_EQ(PrintDoc(pages_, 1, "fake", "Fax"), 0);  // the job does not go out
}

TEST_F(PrintFake, AnUnknownPrinterIsACreateDcError) {
  EXPECT_EQ(PrintDoc(pages_, 1, "nosuchprinter", "Fax"), 0);
  EXPECT_NE(LogText().find("print error: CreateDC(): 1801"), std::string::npos) << LogText();
  EXPECT_EQ(PrintDevExists("fake"), 1);
  EXPECT_EQ(PrintDevExists("nosuchprinter"), 0);
}

TEST(PrintCups, NamesThatWouldSelectAnotherBackendAreRefused) {
  for (const char* name : {"file:///tmp/out.pdf", "socket://127.0.0.1:9100", "", "usb://x"}) {
    EXPECT_EQ(PrintDevOpen(name), nullptr) << name;
    EXPECT_EQ(PrintDevExists(name), 0) << name;
  }
}

// ippeveprinter on the loopback interface (testkit's).
class PrintIpp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir();
    ASSERT_TRUE(printer_.Start(dir_, "KovaTest"));
  }
  static std::string ReadText(const std::string& path) { return testkit::ReadText(path); }
  std::string dir_;
  testkit::IppPrinter printer_;
};

TEST_F(PrintIpp, TheJobArrivesAsOnePdfWithEveryPage) {
  Bmp pages[2] = {};
  BmpInit(&pages[0], 1728, 2338, kBmpWhite);
  BmpInit(&pages[1], 1728, 2338, kBmpWhite);
  FillPattern(&pages[0], 3);
  FillPattern(&pages[1], 4);
  std::string printer = printer_.Uri();
  EXPECT_EQ(PrintDevExists(printer.c_str()), 1);
  ASSERT_EQ(PrintDoc(pages, 2, printer.c_str(), "Fax"), 1) << LogText();
  // A received fax printed from its data slot: a second job of its 3 pages.
  Bmp three[3] = {pages[0], pages[1], pages[0]};  // shallow copies, not released
  std::vector<uint8_t> fax = SffBytes(three, 3);
  FaxLibInit();
  int slot = FaxDataOpen();
  ASSERT_GE(slot, 0);
  ASSERT_EQ(FaxDataAppend(slot, fax.data(), int(fax.size())), 1);
  EXPECT_EQ(FaxPrint(slot, printer.c_str(), "Fax"), 1);
  FaxDataClose(slot);
  std::vector<std::string> kept = printer_.KeptPdfs(2);
  ASSERT_EQ(kept.size(), 2u) << ReadText(dir_ + "/printer.log");
  int status = 0;
  std::string first = faxtest::Run("pdfinfo '" + kept[0] + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << first;
  std::string second = faxtest::Run("pdfinfo '" + kept[1] + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << second;
  // The printer names its files by job number: the first job first.
  EXPECT_NE(first.find("Pages:           2"), std::string::npos) << first;
  EXPECT_NE(second.find("Pages:           3"), std::string::npos) << second;
  BmpDestroy(&pages[0]);
  BmpDestroy(&pages[1]);
}
