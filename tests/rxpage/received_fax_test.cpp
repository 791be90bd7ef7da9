// Received faxes over the host's test context: names of faxes of one second,
// the row texts by page count, printers once or per listing, folder copies
// and their failures. Printing goes to a recording print backend.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bmp.h"
#include "host_fax.h"
#include "host_testkit.h"
#include "log.h"
#include "printdev.h"
#include "profile.h"
#include "received_fax.h"
#include "run_command.h"
#include "sff.h"
#include "logged.h"

namespace {

namespace fs = std::filesystem;

// Printers whose names begin with "Printer" (any case) exist; jobs are
// counted per name as opened.
std::map<std::string, int> g_jobs;
int FakeOpen(const char* printer, PrintDevCaps* caps, void** state) {
  if (strncasecmp(printer, "Printer", 7) != 0) return 0;
  *caps = PrintDevCaps{300, 2480, 3508, 2480, 3508, 0, 0};
  *state = new std::string(printer);
  return 1;
}
int FakeSubmit(void* state, const char*, const void*, size_t) {
  ++g_jobs[*static_cast<std::string*>(state)];
  return 1;
}
void FakeClose(void* state) { delete static_cast<std::string*>(state); }
const PrintDevBackend kFake = {FakeOpen, FakeSubmit, FakeClose};

// The log is the process's: each test reads only what was written since it
// began, so the tests hold in any order in one process.
std::streamoff g_logStart = 0;
std::string LogText() {
  char path[4096];
  if (!LogGetFilePath(path, sizeof path, nullptr)) return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  if (in.tellg() < g_logStart) g_logStart = 0;  // rotated meanwhile
  in.seekg(g_logStart);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mails in the process's mail folder.
int MailCount() {
  const fs::path out = fs::path(getenv("KOVA_COMMON_APPDATA")) / "KOVATEL" / "mail.out";
  int mails = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
    mails += it->path().extension() == ".eml";
  return mails;
}

// A received fax of `pages` white pages with a black bar, in a data slot.
uint32_t Receive(int pages) {
  std::vector<Bmp> bmps(static_cast<size_t>(pages));
  for (Bmp& b : bmps) {
    BmpInit(&b, 1728, 400, kBmpWhite);
    for (int y = 100; y < 120; ++y)
      for (int x = 100; x < 900; ++x) BmpSetPixel(&b, x, y, 0);
  }
  int len = 0;
  uint8_t* sff = SFFCreate(bmps.data(), pages, &len);
  int slot = HostFaxReceive(sff, uint32_t(len));
  free(sff);
  for (Bmp& b : bmps) BmpDestroy(&b);
  return uint32_t(slot);
}

ContactRecord Contact(const char* userid, const char* email) {
  ContactRecord c{};
  snprintf(c.userid, sizeof c.userid, "%s", userid);
  snprintf(c.contactid, sizeof c.contactid, "c%s", userid);
  snprintf(c.lastname1, sizeof c.lastname1, "Meier");
  snprintf(c.phone_int, sizeof c.phone_int, "300");
  snprintf(c.email, sizeof c.email, "%s", email);
  return c;
}

class ReceivedFax : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    faxIn_ = fs::path(host_.folder()) / "fax.in";
    fs::create_directories(faxIn_);
    ProfileSetString("spool", "fax.in", (faxIn_.string() + "/").c_str());
    ProfileSetString("main", "print_duplicates", "");
    PrintDevSetBackend(&kFake);
    g_jobs.clear();
    g_logStart = 0;
    char path[4096];
    std::error_code ec;
    if (LogGetFilePath(path, sizeof path, nullptr)) g_logStart = std::streamoff(fs::file_size(path, ec));
    if (ec) g_logStart = 0;
    mailsBefore_ = MailCount();
  }
  void TearDown() override { PrintDevSetBackend(nullptr); }
  HostTestContext host_;
  fs::path faxIn_;
  int mailsBefore_ = 0;
};

TEST_F(ReceivedFax, TwoFaxesOfOneSecondKeepTheirOwnFilesAndRows) {
  ContactRecord contact = Contact("u1", "");
  host_.ctx()->FaxHandle = Receive(1);
  StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  host_.ctx()->FaxHandle = Receive(3);
  StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  EXPECT_EQ(host_.Rows("SELECT result, record, rec_ext FROM logfile ORDER BY sortid DESC"),
            std::vector<std::string>({"Faxempfang (1 Seite)|fax_20260105_120000_(0301234567)|pdf",
                                      "Faxempfang (3 Seiten)|fax_20260105_120000_(0301234567)_2|pdf"}));
  for (const char* name : {"fax_20260105_120000_(0301234567)", "fax_20260105_120000_(0301234567)_2"})
    for (const char* ext : {".pdf", ".tif", ".png"})
      EXPECT_GT(fs::file_size(faxIn_ / (std::string(name) + ext)), 0u) << name << ext;
  const std::string first = (faxIn_ / "fax_20260105_120000_(0301234567).pdf").string();
  const std::string info = testkit::RunCommand("pdfinfo " + testkit::ShellQuote(first));
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;  // not overwritten
}

TEST_F(ReceivedFax, AnEmailFieldMailsPrintsAndCopies) {
  const fs::path folder = fs::path(host_.folder()) / "copies";
  fs::create_directories(folder);
  struct Case {
    const char* duplicates;
    int jobs;
  } cases[] = {{"", 1}, {"yes", 2}};
  for (const Case& c : cases) {
    ProfileSetString("main", "print_duplicates", c.duplicates);
    fs::remove_all(folder);
    fs::create_directories(folder);
    g_jobs.clear();
    // A mail address, a printer and a folder (without a closing "/"); the
    // second contact names the printer in another case and the folder again.
    ContactRecord contacts[2] = {Contact("u1", ("anna@example.com; PrinterA ; " + folder.string()).c_str()),
                                 Contact("u2", ("printera," + folder.string()).c_str())};
    host_.ctx()->FaxHandle = Receive(2);
    StoreReceivedFax(host_.ctx(), 0, contacts, 2);
    int jobs = 0;
    for (const auto& [name, n] : g_jobs) jobs += n;
    EXPECT_EQ(jobs, c.jobs) << c.duplicates;
    EXPECT_EQ(g_jobs["PrinterA"], 1) << c.duplicates;
    std::vector<std::string> copied;
    for (const auto& e : fs::directory_iterator(folder)) copied.push_back(e.path().filename().string());
    std::sort(copied.begin(), copied.end());
    ASSERT_EQ(copied.size(), 2u) << c.duplicates;
    EXPECT_EQ(fs::path(copied[0]).extension(), ".pdf");
    EXPECT_EQ(fs::path(copied[1]).extension(), ".tif");
  }
  const std::string log = LogText();
  EXPECT_NE(log.find("KOVATEL Test: print job created for PrinterA"), std::string::npos) << log;
  EXPECT_EQ(log.find("can't print"), std::string::npos) << log;  // the folder named twice is no error
  // The mail went to the address alone.
  EXPECT_EQ(MailCount() - mailsBefore_, 2);
}

TEST_F(ReceivedFax, ACopyOntoAnExistingFileFailsAndTheTiffIsNotTried) {
  const fs::path folder = fs::path(host_.folder()) / "full";
  fs::create_directories(folder);
  std::ofstream(folder / "fax_20260105_120000_(0301234567).pdf") << "older";
  ContactRecord contact = Contact("u1", folder.string().c_str());
  host_.ctx()->FaxHandle = Receive(1);
  StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(
                            *std::make_unique<std::ifstream>(folder / "fax_20260105_120000_(0301234567).pdf")),
                        {}),
            "older");
  EXPECT_FALSE(fs::exists(folder / "fax_20260105_120000_(0301234567).tif"));
  const std::string expected = "KOVATEL Test: error: '" + folder.string() + "': can't print (error #1801) or copy (error #80)";
  EXPECT_NE(LogText().find(testkit::AsLogged(expected)), std::string::npos) << LogText();
  // Straight: the same call reports the system error.
  const std::string base = (faxIn_ / "fax_20260105_120000_(0301234567).pdf").string();
  EXPECT_EQ(CopyFaxToFolder(host_.ctx(), base.c_str(), folder.c_str(), FAXDOC_PDF | FAXDOC_TIF), 80u);
  EXPECT_EQ(CopyFaxToFolder(host_.ctx(), base.c_str(), (folder.string() + "/").c_str(), FAXDOC_TIF), 0u);
  EXPECT_TRUE(fs::exists(folder / "fax_20260105_120000_(0301234567).tif"));
  EXPECT_NE(CopyFaxToFolder(host_.ctx(), base.c_str(), (folder / "missing").c_str(), FAXDOC_PDF), 0u);
}

// A folder named by several contacts, with and without closing "/", gets
// the fax once, and the names that follow the first are no failed copy.
TEST_F(ReceivedFax, AFolderNamedTwiceGetsOneCopyAndNoError) {
  const fs::path folder = fs::path(host_.folder()) / "copies";
  fs::create_directories(folder);
  ContactRecord contacts[3] = {Contact("u1", folder.string().c_str()),
                               Contact("u2", (folder.string() + "/").c_str()),
                               Contact("u3", (folder.string() + "//").c_str())};
  host_.ctx()->FaxHandle = Receive(1);
  StoreReceivedFax(host_.ctx(), 0, contacts, 3);
  std::vector<std::string> copied;
  for (const auto& e : fs::directory_iterator(folder)) copied.push_back(e.path().filename().string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, std::vector<std::string>({"fax_20260105_120000_(0301234567).pdf",
                                              "fax_20260105_120000_(0301234567).tif"}));
  const std::string log = LogText();
  EXPECT_EQ(log.find("can't print"), std::string::npos) << log;
}

// The host's conversion, into which a second fax of the same number and the
// same second arrives while the first one (which no page format takes) is
// kept as its raw file.
DialogContext* g_ctx = nullptr;
uint32_t g_second = 0;
int ConvertWithASecondFax(uint32_t handle, const char* path, int formats, int* pages) {
  if (formats == FAXDOC_RAW && g_second) {
    const uint32_t first = g_ctx->FaxHandle;
    g_ctx->FaxHandle = std::exchange(g_second, 0u);
    ContactRecord contact = Contact("u2", "");
    StoreReceivedFax(g_ctx, 0, &contact, 1);
    g_ctx->FaxHandle = first;
  }
  return HostFaxConvertReceived(handle, path, formats, pages);
}

// A fax kept only as its raw file holds its name until that file is
// written: a fax of the same second meanwhile takes the next name.
TEST_F(ReceivedFax, AFaxKeptRawHoldsItsNameUntilTheRawFileIsWritten) {
  std::string broken = "Sfff" + std::string(60, '\xff');
  const int slot = HostFaxReceive(broken.data(), uint32_t(broken.size()));
  ASSERT_GE(slot, 0);
  g_ctx = host_.ctx();
  g_second = Receive(1);
  host_.ctx()->FaxConvertReceived = ConvertWithASecondFax;
  host_.ctx()->FaxHandle = uint32_t(slot);
  ContactRecord contact = Contact("u1", "");
  StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  host_.ctx()->FaxConvertReceived = HostFaxConvertReceived;
  EXPECT_EQ(g_second, 0u) << "the raw file was not asked for";
  EXPECT_EQ(host_.Rows("SELECT result, record FROM logfile ORDER BY record"),
            std::vector<std::string>({"Faxempfang|fax_20260105_120000_(0301234567)",
                                      "Faxempfang (1 Seite)|fax_20260105_120000_(0301234567)_2"}));
  const std::string first = (faxIn_ / "fax_20260105_120000_(0301234567)").string();
  EXPECT_EQ(testkit::ReadText(first + ".sff"), broken);
  for (const char* ext : {".pdf", ".tif", ".png"}) {
    EXPECT_FALSE(fs::exists(first + ext)) << ext;
    EXPECT_GT(fs::file_size(first + "_2" + ext), 0u) << ext;
  }
}

// The subjects of the mails written so far, in the order written.
std::vector<std::string> Subjects() {
  std::vector<std::string> subjects;
  std::vector<fs::path> mails;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(getenv("KOVA_COMMON_APPDATA")) / "KOVATEL" / "mail.out"))
    if (e.path().extension() == ".eml") mails.push_back(e.path());
  std::sort(mails.begin(), mails.end());
  for (const fs::path& m : mails) {
    std::ifstream in(m);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Subject: ", 0) == 0) subjects.push_back(line.substr(9));
  }
  return subjects;
}

TEST_F(ReceivedFax, WithoutAFaxFolderTheFaxGoesToTheTempFolder) {
  ProfileSetString("spool", "fax.in", "");
  ContactRecord contact = Contact("u1", "anna@example.com");
  host_.ctx()->FaxHandle = Receive(1);
  StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  const fs::path temp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  EXPECT_TRUE(fs::exists(temp / "fax_20260105_120000_(0301234567).pdf"));
  EXPECT_NE(LogText().find("error: spool/fax.in not specified"), std::string::npos);
  EXPECT_EQ(host_.Rows("SELECT result FROM logfile"), std::vector<std::string>({"Faxempfang (1 Seite)"}));
}

TEST_F(ReceivedFax, TheTicketDialogSendsATicketMail) {
  fs::remove_all(fs::path(getenv("KOVA_COMMON_APPDATA")) / "KOVATEL" / "mail.out");
  ContactRecord contact = Contact("u1", "anna@example.com");
  for (const char* name : {"KOVATEL Faxempfang", "kovatel ticket-faxempfang"}) {
    snprintf(host_.ctx()->DialogName, sizeof host_.ctx()->DialogName, "%s", name);
    host_.ctx()->FaxHandle = Receive(1);
    StoreReceivedFax(host_.ctx(), 0, &contact, 1);
  }
  std::vector<std::string> subjects = Subjects();
  ASSERT_EQ(subjects.size(), 2u);
  EXPECT_EQ(subjects[0].find("Ticket-Fax"), std::string::npos) << subjects[0];
  EXPECT_NE(subjects[1].find("Ticket-Fax"), std::string::npos) << subjects[1];
}

TEST(PrinterExistsTest, ANameThatIsNoPrinterGivesAnError) {
  PrintDevSetBackend(&kFake);
  EXPECT_EQ(PrinterExists("PrinterB"), 0u);
  EXPECT_NE(PrinterExists("/srv/faxe"), 0u);
  EXPECT_NE(PrinterExists(""), 0u);
  EXPECT_NE(PrinterExists(nullptr), 0u);
  PrintDevSetBackend(nullptr);
  EXPECT_NE(PrinterExists("file:///tmp/out.pdf"), 0u);  // never a file backend
}

}  // namespace
