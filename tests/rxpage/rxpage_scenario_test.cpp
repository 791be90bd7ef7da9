// The fax-reception plug-in end to end: scripted fax and voice calls through
// kvhost, checked by the files they leave (pdfinfo, tiffinfo, pngcheck,
// sfftobmp), the call-log rows, the mails (Python's email module), the
// host's log lines and a real printer (ippeveprinter on the loopback
// interface).
#include <fcntl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/e2e_scenario.h"
#include "bmp.h"
#include "host_db.h"
#include "host_plugin.h"
#include "host_scenario.h"
#include "host_setup.h"
#include "log.h"
#include "loopback.h"
#include "scratch_dir.h"
#include "sff.h"
#include "tiffpage.h"

namespace {

namespace fs = std::filesystem;
using e2e::Edit;
using e2e::Lines;
using e2e::ScenarioRun;

// The logfile result text expected when both pages of the letter arrive and convert; a fax cut to
// one page expects "Faxempfang (1 Seite)" and one that fails to convert expects "Faxempfang"
// alone.
const char kRowText[] = "Faxempfang (2 Seiten)";
// The base name the tests expect for every stored file, for the mail parts and for the logfile
// row's record column; it carries the caller number 0301234567 that the scenario offers.
const char kFaxName[] = "fax_20260302_140540_(0301234567)";

// The documents a sending fax machine may bring: the two-page letter as PDF
// and TIFF (Ghostscript), as SFF (its TIFF pages encoded), and a damaged SFF.
struct Documents {
  // pdf and tif come straight from Ghostscript, sff encodes the TIFF's pages, cut is that SFF with
  // its second page header spoiled, and damaged is that SFF cut short with a wrong version byte.
  fs::path pdf, tif, sff, damaged, cut;
};

// Builds the documents on the first call only, through the function-local static, and returns the
// same paths afterwards. If TIFFRead yields no page, the sff, damaged and cut paths are still set
// but their files are never written, so tests using them find no document.
const Documents& Docs() {
  static Documents docs = [] {
    Documents d;
    const char* tmp = std::getenv("KOVA_TEST_TMP");
    // The process id in the folder name keeps test programs that run side by side from overwriting
    // each other's documents.
    fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("rxpage_docs_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string ps = (e2e::kScenarioRoot / "rxpage" / "letter.ps").string();
    d.pdf = dir / "letter.pdf";
    d.tif = dir / "letter.tif";
    d.sff = dir / "letter.sff";
    d.damaged = dir / "damaged.sff";
    d.cut = dir / "cut.sff";
    // The "2>&1" folds Ghostscript's error text into the captured output; its status is not
    // checked here, so a failed conversion only shows later as a missing file.
    e2e::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile=" + e2e::Quote(d.pdf.string()) +
               " " + e2e::Quote(ps) + " 2>&1");
    // -g sets the page size in pixels: 1728 wide at 204x196 dpi, the width the tests later find
    // again with tiffinfo in the TIFF the plug-in writes.
    e2e::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" +
               e2e::Quote(d.tif.string()) + " " + e2e::Quote(ps) + " 2>&1");
    Bmp* pages = nullptr;
    // TIFFRead allocates the page array and returns its length; the pages and the array are
    // released at the end of this block.
    const int count = TIFFRead(&pages, d.tif.c_str());
    if (count > 0) {
      int len = 0;
      // SFFCreate returns a malloc'd buffer and writes its size into len; the buffer is copied
      // into a string so that the three variants below can be derived from it.
      uint8_t* sff = SFFCreate(pages, count, &len);
      std::string bytes(reinterpret_cast<char*>(sff), size_t(len));
      std::ofstream(d.sff, std::ios::binary) << bytes;
      // The second page header damaged (a byte that must be 0), found through
      // the first page header's offset of the next.
      std::string cut = bytes;
      // The three bytes at 74, 75 and 76 form a little-endian offset. For example, 0x10, 0x02 and
      // 0x00 give 0x0210, which is 528, and the spoiled byte is then byte 531.
      const size_t second = size_t(uint8_t(cut[74])) | size_t(uint8_t(cut[75])) << 8 | size_t(uint8_t(cut[76])) << 16;
      // The byte is only written when it lies inside the data; otherwise cut stays a copy of the
      // intact SFF.
      if (second + 4 < cut.size()) cut[second + 3] = 7;
      std::ofstream(d.cut, std::ios::binary) << cut;
      // Damaged on the line: the page data is cut off after the first page
      // header and the version byte is wrong.
      bytes[4] = 7;
      // Only the first 60 bytes are kept, so no complete page follows the header.
      bytes.resize(60);
      std::ofstream(d.damaged, std::ios::binary) << bytes;
      free(sff);
      // Each page's bitmap is destroyed before the array that holds them is freed.
      for (int i = 0; i < count; ++i) BmpDestroy(&pages[i]);
      free(pages);
    }
    return d;
  }();
  return docs;
}

// The [faxin] section for a document and the transfer's result.
Edit FaxIn(const fs::path& document, const std::string& result = "0x3490") {
  return {"faxin",
          "document = " + document.string() + "\nstation = +49 30 1234567\nrate = 14400\nresolution = fine\nresult = " +
              result,
          true};
}
Edit Sql(const std::string& lines) { return {"sql", lines}; }
Edit CallSetting(const std::string& lines) { return {"call", lines}; }
// Replaces contact c1's email field. The tests put several targets into it, separated by ";": mail
// addresses, folders and printer URIs.
Edit Email(const std::string& field) {
  return Sql("UPDATE contact SET email = '" + field + "' WHERE contactid = 'c1'");
}

// Adds a [faxin] section with the intact SFF at the front unless the caller passes its own, so
// every run receives a fax.
ScenarioRun Fax(std::vector<Edit> edits = {}) {
  if (std::none_of(edits.begin(), edits.end(), [](const Edit& e) { return e.section == "faxin"; }))
    edits.insert(edits.begin(), FaxIn(Docs().sff));  // the quickest to load
  return e2e::RunScenario("rxpage", "fax", edits);
}

// stderr is merged into the result so that a failing check prints the tool's own error text.
std::string Tool(const std::string& command, int* status) { return e2e::Shell(command + " 2>&1", status); }

// Each row comes back with its columns joined by "|", as the expected lines show, newest row
// first.
Lines Logfile(const ScenarioRun& run) {
  return run.Rows("SELECT userid, phone_remote, phone_local, called, calledid, result, record, rec_ext "
                  "FROM logfile ORDER BY sortid DESC");
}

// Returns no mail when the spool folder was never made; the names are sorted so that mails[0] is
// the same file on every run.
std::vector<fs::path> Mails(const ScenarioRun& run) {
  std::vector<fs::path> found;
  if (fs::exists(run.product / "mail.out"))
    for (const auto& e : fs::directory_iterator(run.product / "mail.out"))
      if (e.path().extension() == ".eml") found.push_back(e.path());
  std::sort(found.begin(), found.end());
  return found;
}

// A mail's recipient, subject and parts ("type name" per part), one a line.
Lines MailOutline(const fs::path& eml) {
  // For each non-multipart part the script prints its type, file name and disposition; Python
  // prints "None" where a part has no file name or disposition, so those parts never match the fax
  // name.
  const std::string script =
      "import email, email.policy, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "print('To: ' + str(m['to']))\n"
      "print('Subject: ' + str(m['subject']))\n"
      "for p in m.walk():\n"
      "    if p.get_content_maintype() == 'multipart': continue\n"
      "    print(p.get_content_type() + ' ' + str(p.get_filename()) + ' ' + str(p.get_content_disposition()))\n";
  return e2e::SplitLines(e2e::Shell("python3 -c " + e2e::Quote(script) + " " + e2e::Quote(eml.string())));
}

// Matches text anywhere in a line, not whole lines.
bool Has(const Lines& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(RxpageInfo, TitleAndFlags) {
  // RTLD_NOW resolves every symbol at load, so a plug-in with an unresolved reference fails here
  // rather than during a call.
  void* module = dlopen((std::string(KOVA_BIN_DIR) + "/rxpage.kvd").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto getInfo = reinterpret_cast<const char* (*)(int32_t*)>(dlsym(module, "GetInfo"));
  ASSERT_NE(getInfo, nullptr);
  int32_t flags = 0;
  EXPECT_STREQ(getInfo(&flags), "KOVATEL Faxempfang");
  EXPECT_EQ(flags, 0x84252);
  // GetInfo must also accept a null flags pointer and still return the title.
  EXPECT_STREQ(getInfo(nullptr), "KOVATEL Faxempfang");
  EXPECT_NE(dlsym(module, "StartRequest"), nullptr);
  EXPECT_NE(dlsym(module, "Start"), nullptr);
  // Looks up a name the plug-in must not export, to show that only the entry points above are
  // public.
  EXPECT_EQ(dlsym(module, "StoreReceivedFax"), nullptr);  // nothing else is exported
  dlclose(module);
}

TEST(RxpageFax, ATwoPageFaxIsStoredLoggedAndMailed) {
  ScenarioRun run = Fax({FaxIn(Docs().pdf)});
  // InOrder checks that these lines appear in the transcript in this order, with other lines
  // allowed in between.
  ASSERT_TRUE(run.InOrder({"offer call from \"0301234567\" to \"300\"", "startrequest 0",
                           "fax letter.pdf received from \"+49 30 1234567\": 2 pages, 14400 bit/s, fine, result 0x3490",
                           "caller hangs up", "end"}));
  const fs::path base = run.product / "fax.in" / kFaxName;
  int status = 0;
  std::string info = Tool("pdfinfo " + e2e::Quote(base.string() + ".pdf"), &status);
  EXPECT_EQ(status, 0) << info;
  // The run of spaces matches pdfinfo's column alignment, so "Pages:" must be followed by exactly
  // 2.
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  info = Tool("tiffinfo " + e2e::Quote(base.string() + ".tif"), &status);
  EXPECT_EQ(status, 0) << info;
  // Two fax pages: bilevel, 1728 pixels wide.
  auto occurrences = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = info.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("TIFF Directory at offset"), 2u) << info;
  EXPECT_EQ(occurrences("Image Width: 1728 "), 2u) << info;
  EXPECT_EQ(occurrences("Bits/Sample: 1"), 2u) << info;
  info = Tool("pngcheck " + e2e::Quote(base.string() + ".png"), &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("216x292"), std::string::npos) << info;
  // The raw SFF is only kept when conversion fails, as ADamagedFaxIsKeptAsRawSff shows, so here it
  // must be gone.
  EXPECT_FALSE(fs::exists(base.string() + ".sff"));

  EXPECT_EQ(Logfile(run), Lines({std::string("u1|0301234567|300|Anna Meier|c1|") + kRowText + "|" + kFaxName + "|pdf"}));

  std::vector<fs::path> mails = Mails(run);
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  Lines outline = MailOutline(mails[0]);
  EXPECT_EQ(outline[0], "To: anna.meier@example.com");
  EXPECT_TRUE(Has(outline, std::string("application/pdf ") + kFaxName + ".pdf attachment")) << outline.size();
  EXPECT_TRUE(Has(outline, std::string("image/tiff ") + kFaxName + ".tif attachment"));
  EXPECT_TRUE(Has(outline, std::string("image/png ") + kFaxName + ".png inline"));
  EXPECT_FALSE(run.Logged("warning: can't convert")) << run.hostOutput;
}

// Spool folders written without their final "/", as Linux paths usually
// are: the received fax's files go inside the fax folder, its mail inside
// the mail folder, and no file lands beside them.
TEST(RxpageFax, SpoolFoldersWithoutTheirFinalSeparatorKeepTheFaxInside) {
  // A run of its own with the scenario edited directly, so that the profile can name spool folders
  // without a final "/".
  ScenarioRun run = e2e::NewRun("rxpage_folders");
  fs::create_directories(run.product / "faxin");
  fs::create_directories(run.product / "mails");
  const std::string product = run.product.string();
  e2e::RunHost(run, "fax",
               e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / "rxpage" / "fax.scn"),
                                 {FaxIn(Docs().sff), Edit{"profile", "spool.fax.in = " + product + "/faxin\n" +
                                                                         "spool.mail.out = " + product + "/mails"}}));
  ASSERT_TRUE(run.InOrder({"fax letter.sff received", "caller hangs up", "end"}));
  const fs::path base = run.product / "faxin" / kFaxName;
  int status = 0;
  const std::string info = Tool("pdfinfo " + e2e::Quote(base.string() + ".pdf"), &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // grep -c prints the number of matching lines, one per TIFF page.
  EXPECT_EQ(Tool("tiffinfo " + e2e::Quote(base.string() + ".tif") + " | grep -c 'TIFF Directory'", &status), "2\n");
  // With -q, pngcheck prints nothing for a valid file.
  EXPECT_EQ(Tool("pngcheck -q " + e2e::Quote(base.string() + ".png"), &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Logfile(run), Lines({std::string("u1|0301234567|300|Anna Meier|c1|") + kRowText + "|" + kFaxName + "|pdf"}));
  std::vector<fs::path> mails;
  // Every entry of the mail folder is counted, not only .eml files, so a stray file would also
  // fail the count.
  for (const auto& e : fs::directory_iterator(run.product / "mails")) mails.push_back(e.path());
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  const Lines outline = MailOutline(mails[0]);
  EXPECT_EQ(outline.at(0), "To: anna.meier@example.com");
  EXPECT_TRUE(Has(outline, std::string("application/pdf ") + kFaxName + ".pdf attachment"));
  EXPECT_TRUE(Has(outline, std::string("image/tiff ") + kFaxName + ".tif attachment"));
  // A name that starts with "faxin" or "mails" but is not exactly that would be a file whose path
  // was joined without a separator, for example "faxinfax_…pdf" next to the folder.
  for (const auto& entry : fs::directory_iterator(run.product)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE((name.rfind("faxin", 0) != 0 && name.rfind("mails", 0) != 0) || name == "faxin" || name == "mails")
        << name;
  }
}

// The rows of a page, each pixel black or not.
std::vector<std::string> BlackRows(const Bmp& page) {
  // Marks a pixel '#' when its low 24 colour bits are all zero, whatever the top byte holds; the
  // result has height rows of width characters.
  std::vector<std::string> rows(size_t(page.height), std::string(size_t(page.width), ' '));
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if ((BmpGetPixel(&page, x, y) & 0xFFFFFF) == 0) rows[size_t(y)][size_t(x)] = '#';
  return rows;
}

TEST(RxpageFax, TiffAndSffDocumentsArriveAsTheSameTwoPages) {
  // The TIFF the system writes from each document: libtiff's tiffinfo reads
  // two fax pages in each, and they hold the same picture (a page fitted
  // to the fax page may lie lower on it, between white rows).
  std::vector<std::vector<std::string>> pages[2];
  // pages[0] collects the pages from the TIFF run and pages[1] those from the SFF run, in the
  // order of the loop below.
  int arrival = 0;
  for (const fs::path& doc : {Docs().tif, Docs().sff}) {
    ScenarioRun run = Fax({FaxIn(doc)});
    EXPECT_EQ(Logfile(run).size(), 1u) << doc << run.Dump();
    EXPECT_TRUE(Has(Logfile(run), kRowText)) << doc;
    const std::string base = (run.product / "fax.in" / kFaxName).string();
    int status = 0;
    std::string info = Tool("pdfinfo " + e2e::Quote(base + ".pdf"), &status);
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << doc << info;
    info = Tool("tiffinfo " + e2e::Quote(base + ".tif"), &status);
    EXPECT_EQ(status, 0) << info;
    size_t widths = 0;
    for (size_t at = 0; (at = info.find("Image Width: 1728 ", at)) != std::string::npos; ++at) ++widths;
    EXPECT_EQ(widths, 2u) << doc << info;
    Bmp* read = nullptr;
    const int count = TIFFRead(&read, (base + ".tif").c_str());
    // Each page is turned into text rows and then destroyed; the array is freed after the loop.
    for (int i = 0; i < count; ++i) {
      pages[arrival].push_back(BlackRows(read[i]));
      BmpDestroy(&read[i]);
    }
    free(read);
    ++arrival;
  }
  ASSERT_EQ(pages[0].size(), 2u);
  ASSERT_EQ(pages[1].size(), 2u);
  for (size_t p = 0; p < 2; ++p) {
    std::vector<std::string> a = pages[0][p], b = pages[1][p];
    const std::string white(1728, ' ');
    for (std::vector<std::string>* rows : {&a, &b}) {
      while (!rows->empty() && rows->back() == white) rows->pop_back();
      rows->erase(rows->begin(), std::find_if(rows->begin(), rows->end(), [&](const std::string& r) { return r != white; }));
    }
    // More than 100 non-white rows left after trimming rules out two blank pages comparing equal.
    EXPECT_GT(a.size(), 100u) << "page " << p + 1;  // not a blank page
    EXPECT_TRUE(a == b) << "page " << p + 1 << ": " << a.size() << " and " << b.size() << " rows";
  }
}

TEST(RxpageFax, TheSettingsChooseTheAttachmentsAndFolderCopies) {
  struct Case {
    const char* setting;  // config label set to 1, or ""
    Lines parts;          // attachments and the inline picture
    Lines copied;         // extensions found in the folder
  } cases[] = {
      {"", {".pdf attachment", ".tif attachment", ".png inline"}, {".pdf", ".tif"}},
      {"boolNoTIFFMail", {".pdf attachment", ".png inline"}, {".pdf"}},
      {"boolNoPDFMail", {".tif attachment", ".png inline"}, {".tif"}},
      {"boolNoPNGMail", {".pdf attachment", ".tif attachment"}, {".pdf", ".tif"}},
  };
  for (const Case& c : cases) {
    // The folder is named after the setting, so the default case uses "rxcopy_".
    const fs::path folder = testkit::ScratchDir(std::string("rxcopy_") + c.setting);
    std::vector<Edit> edits = {Email("anna.meier@example.com; " + folder.string())};
    // The config row is only added for a named setting; the first case runs with defaults.
    if (*c.setting) edits.push_back(Sql(std::string("INSERT INTO config (label, value) VALUES ('") + c.setting + "', 'yes')"));
    ScenarioRun run = Fax(edits);
    std::vector<fs::path> mails = Mails(run);
    ASSERT_EQ(mails.size(), 1u) << c.setting << run.Dump();
    Lines outline = MailOutline(mails[0]);
    int parts = 0;
    // Counts every outline line that names the fax, so an extra part beyond those the case lists
    // also fails.
    for (const std::string& line : outline) parts += line.find(kFaxName) != std::string::npos;
    EXPECT_EQ(parts, int(c.parts.size())) << c.setting;
    for (const std::string& part : c.parts) EXPECT_TRUE(Has(outline, kFaxName + part)) << c.setting << " " << part;
    Lines copied;
    // Extensions are sorted because directory order is not fixed; each case lists its own in
    // sorted order.
    for (const auto& e : fs::directory_iterator(folder)) copied.push_back(e.path().extension().string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, c.copied) << c.setting << run.hostOutput;
    // One line per copy (the copies themselves are listed above); the line
    // ends with the copy's full path, which the log may cut.
    size_t lines = 0;
    const std::string copiedLine = "KOVATEL Faxempfang: file copied to '";
    // Counts every occurrence of the prefix in the host output, so a copy logged twice fails the
    // check.
    for (size_t at = 0; (at = run.hostOutput.find(copiedLine, at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.copied.size()) << run.hostOutput;
  }
}

TEST(RxpageFax, TheCallResultDecidesWhetherTheFaxIsStored) {
  struct Case {
    const char* result;
    bool stored;
    const char* logged;  // "" for nothing
  } cases[] = {
      {"0x3490", true, ""},
      {"0", true, ""},
      {"0x3400", true, ""},
      {"0x341F", true, ""},
      {"0x34AA", true, ""},
      {"0x13490", true, ""},
      {"0x3315", true, "fax receive warning: early remote hangup, maybe not complete (code 3315)"},
      {"0x3314", true, "fax receive warning: early remote hangup, maybe not complete (code 3314)"},
      {"0x3491", false, "fax receive error: 3491"},
      {"0x3301", false, "fax receive error: 3301"},
      {"0x13314", false, "fax receive error: 13314"},
  };
  for (const Case& c : cases) {
    ScenarioRun run = Fax({FaxIn(Docs().sff, c.result)});
    // A stored fax gives one row, a PDF and one mail; a rejected result gives none of these.
    EXPECT_EQ(Logfile(run).size(), c.stored ? 1u : 0u) << c.result << run.Dump();
    EXPECT_EQ(fs::exists(run.product / "fax.in" / (std::string(kFaxName) + ".pdf")), c.stored) << c.result;
    EXPECT_EQ(Mails(run).size(), c.stored ? 1u : 0u) << c.result;
    // The log is only checked for cases that name a line; for the others nothing further is
    // asserted.
    if (*c.logged) {
      EXPECT_TRUE(run.Logged(std::string("KOVATEL Faxempfang: ") + c.logged)) << c.result << run.hostOutput;
    }
  }
}

TEST(RxpageFax, ADamagedFaxIsKeptAsRawSff) {
  ScenarioRun run = Fax({FaxIn(Docs().damaged)});
  const fs::path base = run.product / "fax.in" / kFaxName;
  EXPECT_TRUE(fs::exists(base.string() + ".sff")) << run.Dump();
  // The raw file must hold exactly the bytes that arrived.
  EXPECT_EQ(e2e::ReadText(base.string() + ".sff"), e2e::ReadText(Docs().damaged));
  for (const char* ext : {".pdf", ".tif", ".png"}) EXPECT_FALSE(fs::exists(base.string() + ext)) << ext;
  for (const char* kind : {"PDF", "TIFF", "PNG"})
    EXPECT_TRUE(run.Logged(std::string("KOVATEL Faxempfang: warning: can't convert data to ") + kind + " file"));
  // The row's result text carries no page count, because no page was converted.
  EXPECT_EQ(Logfile(run), Lines({std::string("u1|0301234567|300|Anna Meier|c1|Faxempfang|") + kFaxName + "|pdf"}));
  // The mail still goes out, with nothing attached that was not made.
  std::vector<fs::path> mails = Mails(run);
  ASSERT_EQ(mails.size(), 1u);
  Lines outline = MailOutline(mails[0]);
  // The mail may hold its text part, but no line may name a file of this fax.
  for (const std::string& line : outline) EXPECT_EQ(line.find(kFaxName), std::string::npos) << line;
}

TEST(RxpageFax, AFaxWithADamagedSecondPageKeepsThePageBeforeAndTheRawSff) {
  ScenarioRun run = Fax({FaxIn(Docs().cut)});
  const fs::path base = run.product / "fax.in" / kFaxName;
  int status = 0;
  std::string info = Tool("pdfinfo " + e2e::Quote(base.string() + ".pdf"), &status);
  EXPECT_EQ(status, 0) << info << run.Dump();
  // Only the page before the spoiled header is converted.
  EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
  info = Tool("tiffinfo " + e2e::Quote(base.string() + ".tif"), &status);
  EXPECT_EQ(status, 0) << info;
  // What arrived is kept as it arrived, beside the page that was converted.
  ASSERT_TRUE(fs::exists(base.string() + ".sff")) << run.Dump();
  // The kept SFF is the whole document as it arrived, including the lost second page.
  EXPECT_EQ(e2e::ReadText(base.string() + ".sff"), e2e::ReadText(Docs().cut));
  EXPECT_TRUE(run.Logged("fax error: page 2 of the fax has a bad page header; 1 page read, the rest is lost"))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("fax warning: 1 page of the received fax converted, the rest was lost")) << run.hostOutput;
  EXPECT_EQ(Logfile(run),
            Lines({std::string("u1|0301234567|300|Anna Meier|c1|Faxempfang (1 Seite)|") + kFaxName + "|pdf"}));
}

TEST(RxpageFax, TheContactsOfTheCallAreFound) {
  struct Case {
    const char* name;
    const char* called;
    const char* redirecting;
    // answer is the value the transcript must show after "startrequest", and 1 is the case where
    // the call is refused.
    int answer;            // StartRequest's
    const char* phoneLocal;  // of the row, "" when none
  } cases[] = {
      {"dialled fax number", "300", "", 0, "300"},
      {"dialled voice number: only fax numbers count", "200", "", 1, ""},
      {"diverted from the fax number", "999", "300", 0, "300"},
      {"diverted from the voice number", "999", "200", 0, "200"},
      {"diverted from nobody's number, dialled fax number", "300", "555", 0, "300"},
      {"nobody", "999", "", 1, ""},
  };
  for (const Case& c : cases) {
    // An empty redirecting value gives the call no diverting number.
    ScenarioRun run = Fax({CallSetting(std::string("called = ") + c.called + "\nredirecting = " + c.redirecting)});
    // Find returns a negative index when no transcript line matches.
    EXPECT_GE(run.Find("startrequest " + std::to_string(c.answer)), 0) << c.name << run.Dump();
    Lines rows = run.Rows("SELECT phone_local FROM logfile");
    // An empty phoneLocal means the call must leave no row at all.
    EXPECT_EQ(rows, *c.phoneLocal ? Lines{c.phoneLocal} : Lines{}) << c.name;
    if (c.answer == 1) {
      EXPECT_GE(run.Find("refused"), 0) << c.name;
      EXPECT_TRUE(run.Logged("KOVATEL Faxempfang: no matching phone or fax number")) << c.name;
    }
  }
}

TEST(RxpageFax, MoreThanSixtyFourContactsGetSixtyFourRows) {
  // The scenario's own contacts are removed first, so exactly these 65 contacts match fax number
  // 300.
  std::string rows = "DELETE FROM contact";
  for (int i = 0; i < 65; ++i)
    rows += "\nINSERT INTO contact (userid, contactid, lastname1, phone_fax, used) VALUES ('u" + std::to_string(i) +
            "', 'c" + std::to_string(i) + "', 'Team', '300', 'yes')";
  ScenarioRun run = Fax({Sql(rows)});
  // 65 contacts match, yet only 64 rows may be written.
  EXPECT_EQ(run.Rows("SELECT COUNT(*) FROM logfile"), Lines({"64"})) << run.Dump();
}

TEST(RxpageVoice, AVoiceCallerIsAskedTenTimesToStartTheFax) {
  // kind = 1 makes the call a voice call; the caller hangs up at 400, leaving time for all ten
  // rounds.
  ScenarioRun run = Fax({CallSetting("kind = 1"), {"line", "at 400 hangup", true}});
  EXPECT_TRUE(run.InOrder({"startrequest 0", "record start /record/faxlog_", "play pause 10000 ms",
                           "play text \"Dies ist eine Faxnummer.\"", "play pause 1000 ms", "play pause 10000 ms"}));
  const int first = run.Find("record start /record/faxlog_");
  ASSERT_GE(first, 0);
  // The recording's file name carries the caller number in brackets, like the fax names.
  EXPECT_NE(run.transcript[first].find("_(0301234567).pcm"), std::string::npos) << run.transcript[first];
  EXPECT_EQ(run.Count("play text \"Dies ist eine Faxnummer.\""), 10) << run.Dump();
  // Part of the spoken request, counted once per round like the announcement.
  EXPECT_EQ(run.Count("bitte jetzt die"), 10);
  EXPECT_EQ(Logfile(run).size(), 0u);
  EXPECT_EQ(Mails(run).size(), 0u);
  // A caller who hangs up early hears fewer rounds.
  ScenarioRun early = Fax({CallSetting("kind = 1"), {"line", "at 45 hangup", true}});
  EXPECT_LT(early.Count("play text \"Dies ist eine Faxnummer.\""), 10) << early.Dump();
  EXPECT_GE(early.Count("play text \"Dies ist eine Faxnummer.\""), 1);
  EXPECT_GE(early.Find("record end /record/faxlog_"), 0);
}

TEST(RxpageFax, AFaxCallForNobodyIsRejectedWhenOfferedAnyway) {
  // Offered: StartRequest refuses it and the host never runs Start.
  ScenarioRun run = Fax({CallSetting("called = 999")});
  EXPECT_GE(run.Find("startrequest 1"), 0) << run.Dump();
  EXPECT_LT(run.Find("received from"), 0);
  EXPECT_EQ(Logfile(run).size(), 0u);

  // A host that runs Start all the same (here in this process, without the
  // offer): the plug-in rejects the call, says so and stores nothing.
  const fs::path scenarioFile = testkit::ScratchDir("rxnobody") + "/fax.scn";
  std::ofstream(scenarioFile) << e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / "rxpage" / "fax.scn"),
                                                   {FaxIn(Docs().sff), CallSetting("called = 999")});
  HostScenario scenario;
  std::string error;
  // These steps stand in for the host in this process: load the scenario, make the product folders
  // and the database, run the scenario's SQL, then run the dialog on the plug-in directly.
  ASSERT_TRUE(HostScenarioLoad(scenarioFile.string(), KOVA_BIN_DIR, &scenario, &error)) << error;
  ASSERT_FALSE(HostSetupProductFolder().empty());
  ASSERT_TRUE(HostSetupFolders());
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  for (const std::string& sql : scenario.sql) ASSERT_TRUE(HostDbExec(db, sql.c_str())) << sql;
  HostPlugin* plugin = HostPluginLoad(scenario.plugin);
  ASSERT_NE(plugin, nullptr);
  const HostCallReport report = HostRunDialog(plugin, scenario.setup, db);
  HostPluginUnload(plugin);
  std::string transcript;
  for (const std::string& line : report.transcript) transcript += line + "\n";
  EXPECT_TRUE(Has(report.transcript, "reject")) << transcript;
  EXPECT_FALSE(Has(report.transcript, "received from"));
  // Stays -1 if the query or the fetch fails, so the check below fails rather than passing on a
  // missing count.
  int rows = -1;
  const int h = HostDbQuery(db, "SELECT COUNT(*) FROM logfile");
  if (h > 0 && HostDbFetch(h)) rows = std::atoi(HostDbGetColumn(h, 0));
  if (h > 0) HostDbCloseHandle(h);
  HostDbClose(db);
  EXPECT_EQ(rows, 0);
  // The log is flushed first so that the file read below already holds the plug-in's line.
  LogFlush();
  char logPath[1024];
  ASSERT_TRUE(LogGetFilePath(logPath, sizeof logPath, nullptr));
  EXPECT_NE(e2e::ReadText(logPath).find("KOVATEL Faxempfang: error: no matching phone or fax number"),
            std::string::npos);
}

// ippeveprinter on the loopback interface (testkit's).
class RxpagePrinter : public ::testing::Test {
 protected:
  // A failed start aborts the test before any call is made.
  void SetUp() override {
    dir_ = testkit::ScratchDir("rxprinter");
    ASSERT_TRUE(printer_.Start(dir_.string(), "KovaFax"));
  }
  std::string Printer() const { return printer_.Uri(); }
  // Passes count on to the printer helper, which returns the paths of the PDFs the printer kept.
  std::vector<std::string> KeptPdfs(size_t count) const { return printer_.KeptPdfs(count); }
  fs::path dir_;
  testkit::IppPrinter printer_;
};

TEST_F(RxpagePrinter, TheFaxIsPrintedOnceAndCopiedToTheFolder) {
  const fs::path folder = dir_ / "faxe";
  fs::create_directories(folder);
  // Two contacts name the printer, in different case; one of them names a
  // folder and a printer that does not answer (nothing listens at its port).
  std::string upper = Printer();
  // Upper-cases the scheme's three letters, for example "ipp" to "IPP", so that the second contact
  // names the same printer in a different case; a single print job is expected even so.
  std::transform(upper.begin(), upper.begin() + 3, upper.begin(), ::toupper);
  // A port taken from FreePort that nothing listens on, so the job for this URI must fail and be
  // logged.
  const std::string silent = "ipp://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/ipp/print";
  ScenarioRun run = Fax({Email("anna.meier@example.com;" + Printer() + ";" + silent + ";" + folder.string()),
                         Sql("INSERT INTO contact (userid, contactid, lastname1, phone_fax, email, used) VALUES "
                             "('u2', 'c2', 'Vertrieb', '300', '" + upper + "', 'yes')")});
  EXPECT_TRUE(run.Logged("KOVATEL Faxempfang: print job created for " + Printer())) << run.hostOutput;
  EXPECT_FALSE(run.Logged("KOVATEL Faxempfang: print job failed for " + Printer())) << run.hostOutput;
  EXPECT_TRUE(run.Logged("KOVATEL Faxempfang: print job failed for " + silent)) << run.hostOutput;
  std::vector<std::string> kept = KeptPdfs(1);
  ASSERT_EQ(kept.size(), 1u) << e2e::ReadText(dir_ / "printer.log");
  // Waits 300 ms and asks for two PDFs; finding still only one shows that no second job for the
  // upper-case URI arrived in that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(KeptPdfs(2).size(), 1u);  // printed once
  int status = 0;
  std::string info = Tool("pdfinfo " + e2e::Quote(kept[0]), &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  EXPECT_TRUE(fs::exists(folder / (std::string(kFaxName) + ".pdf")));
  EXPECT_TRUE(fs::exists(folder / (std::string(kFaxName) + ".tif")));
  // Both contacts share fax number 300, so each gets its own row.
  EXPECT_EQ(Logfile(run).size(), 2u);
}

}  // namespace
