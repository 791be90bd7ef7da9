// The fax-send plug-in end to end: scenario files through kvhost on a real
// database, checked by their transcripts, the rows they leave, the archived
// documents (pdfinfo, tiffinfo, pngcheck), the SFF in the host's outbox
// (sfftobmp) and the mails (Python's email module).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_scenario.h"

namespace fs = std::filesystem;
using e2e::Lines;

namespace {

// One scenario run and what it left behind; its own temp folder.
struct ScenarioRun : e2e::ScenarioRun {
  fs::path tmp;

  std::vector<fs::path> Files(const std::string& sub) const {
    std::vector<fs::path> found;
    if (fs::exists(product / sub))
      for (const auto& e : fs::directory_iterator(product / sub)) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  bool Has(const std::string& text) const { return Find(text) >= 0; }
};

// Runs tests/e2e/txpage/NAME.scn in a folder of its own, with a profile
// that names the spool folders (each followed by separator) and extra SQL
// lines run first.
ScenarioRun RunScenario(const std::string& name, const Lines& extraSql = {}, const std::string& separator = "/") {
  ScenarioRun run;
  static_cast<e2e::ScenarioRun&>(run) = e2e::NewRun("txpage_" + name);
  run.tmp = run.folder / "tmp";
  fs::create_directories(run.product / "fax.out");
  fs::create_directories(run.tmp);
  std::ofstream(run.product / "kova.kvp") << "[spool]\nfax.out=" << (run.product / "fax.out").string() << separator
                                          << "\nmail.out=" << (run.product / "mail.out").string() << separator
                                          << "\n";
  std::string scenario = e2e::ReadText(e2e::kScenarioRoot / "txpage" / (name + ".scn"));
  std::string extra;
  for (const auto& sql : extraSql) extra += sql + "\n";
  const size_t sql = scenario.find("[sql]\n");
  if (sql != std::string::npos) scenario.insert(sql + 6, extra);
  fs::copy_file(e2e::kScenarioRoot / "txpage" / "twopage.tif", run.folder / "twopage.tif");
  e2e::RunHost(run, name, scenario, "TMPDIR=" + e2e::Quote(run.tmp.string()));
  return run;
}

// Structure of a mail: "To|Subject" and one line per part "type name".
Lines Mail(const fs::path& eml) {
  return e2e::SplitLines(e2e::Shell("python3 -c " + e2e::Quote(
      "import email,email.policy,sys\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "print(m['to']+'|'+m['subject'])\n"
      "for p in m.walk():\n"
      "  if not p.is_multipart(): print(p.get_content_type(), p.get_filename() or '')\n") +
      " " + e2e::Quote(eml.string())));
}

int TiffPages(const fs::path& tif) {
  return std::stoi("0" + e2e::Shell("tiffinfo " + e2e::Quote(tif.string()) + " 2>/dev/null | grep -c 'TIFF Directory'"));
}

// The success mail of the scenarios' fax: to the sender, with the
// documents and the preview of base.
void ExpectSuccessMail(const fs::path& file, const std::string& base) {
  const Lines mail = Mail(file);
  ASSERT_FALSE(mail.empty());
  EXPECT_EQ(mail[0], "anna.meier@example.com|Fax versandt an 0301234567 (Firma Schulz)");
  for (const std::string& part : {"application/pdf " + base + ".pdf", "image/tiff " + base + ".tif",
                                  "application/pdf " + base + ".report.pdf", "image/png " + base + ".png"})
    EXPECT_NE(std::find(mail.begin(), mail.end(), part), mail.end()) << part;
}

}  // namespace

TEST(TxpageE2E, AFaxSentAtOnceIsArchivedReportedAndMailed) {
  ScenarioRun run = RunScenario("at_once");
  ASSERT_TRUE(run.Has("request end status 200")) << run.Dump();
  EXPECT_TRUE(run.Has("fax sent to 0301234567: 2 pages as outbox 20260302_140500_0301234567.sff")) << run.Dump();

  // The archive row and its four documents.
  const Lines rows = run.Rows("SELECT userid, datetime, account, tsid, phone_remote, record, status FROM txpage", "NULL");
  ASSERT_EQ(rows.size(), 1u);
  const std::string base = "fax_20260302_140540_(0301234567)";
  EXPECT_EQ(rows[0], "u100|02.03.2026 14:05:40|Meier, Anna|+49 30 7654321|0301234567|" + base + "|0");
  const fs::path out = run.product / "fax.out";
  EXPECT_NE(e2e::Shell("pdfinfo " + e2e::Quote((out / (base + ".pdf")).string())).find("Pages:           2"),
            std::string::npos);
  EXPECT_EQ(TiffPages(out / (base + ".tif")), 2);
  int status = -1;
  e2e::Shell("pngcheck -q " + e2e::Quote((out / (base + ".png")).string()), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(e2e::Shell("pdfinfo " + e2e::Quote((out / (base + ".report.pdf")).string())).find("Pages:           1"),
            std::string::npos);

  // The pages that went down the line: an SFF of two pages that sfftobmp reads.
  const auto sent = run.Files("outbox");
  ASSERT_EQ(sent.size(), 1u);
  const fs::path back = run.folder / "sent.tif";
  e2e::Shell("sfftobmp -q -t " + e2e::Quote(sent[0].string()) + " -o " + e2e::Quote(back.string()) + " 2>&1");
  EXPECT_EQ(TiffPages(back), 2);

  // The success mail with the documents and the preview.
  const auto mails = run.Files("mail.out");
  ASSERT_EQ(mails.size(), 1u);
  ExpectSuccessMail(mails[0], base);
  // Nothing left in the temporary folder.
  EXPECT_TRUE(fs::is_empty(run.tmp));
}

// Spool folders written without their final "/", as Linux paths usually
// are: the archived documents and the mail go inside the folders, and no
// file lands beside them.
TEST(TxpageE2E, SpoolFoldersWithoutTheirFinalSeparatorKeepTheFaxInside) {
  ScenarioRun run = RunScenario("at_once", {}, "");
  ASSERT_TRUE(run.Has("request end status 200")) << run.Dump();
  const std::string base = "fax_20260302_140540_(0301234567)";
  EXPECT_EQ(run.Rows("SELECT record, status FROM txpage"), Lines{base + "|0"});
  const fs::path out = run.product / "fax.out";
  EXPECT_EQ(run.Files("fax.out"), (std::vector<fs::path>{out / (base + ".pdf"), out / (base + ".png"),
                                                         out / (base + ".report.pdf"), out / (base + ".tif")}));
  EXPECT_NE(e2e::Shell("pdfinfo " + e2e::Quote((out / (base + ".pdf")).string())).find("Pages:           2"),
            std::string::npos);
  EXPECT_EQ(TiffPages(out / (base + ".tif")), 2);
  const auto mails = run.Files("mail.out");
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  ExpectSuccessMail(mails[0], base);
  for (const auto& entry : fs::directory_iterator(run.product)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE((name.rfind("fax.out", 0) != 0 && name.rfind("mail.out", 0) != 0) || name == "fax.out" ||
                name == "mail.out")
        << name;
  }
}

TEST(TxpageE2E, AQueuedFaxIsRetriedOnBusyAndSentOnce) {
  ScenarioRun run = RunScenario("queue");
  ASSERT_TRUE(run.Has("request end status 210")) << run.Dump();
  int tries = 0, busy = 0;
  for (const auto& l : run.transcript) {
    tries += l.find("sendfax 0301234567") != std::string::npos;
    busy += l.find("request end status 602") != std::string::npos;
  }
  EXPECT_EQ(tries, 3) << run.Dump();
  EXPECT_EQ(busy, 2) << run.Dump();
  EXPECT_TRUE(run.Has("14:28:01.000 request end status 200")) << run.Dump();
  EXPECT_TRUE(run.Has("response application/json: {\"RepeatCount\": 268435459, \"RepeatMax\": 3, "
                      "\"DateChanged\": 1772458080, \"Status\": 200}"))
      << run.Dump();
  const Lines job = run.Rows("SELECT status, repeat_count, nexttry, numpages, userid, clientip FROM pagejobs", "NULL");
  ASSERT_EQ(job.size(), 1u);
  EXPECT_EQ(job[0], "200|268435459|NULL|2|u100|192.168.0.7");
  // One fax on the line, one archive row under the job's file name.
  EXPECT_EQ(run.Files("outbox").size(), 1u);
  const Lines archive = run.Rows("SELECT t.record = p.filename FROM txpage t, pagejobs p", "NULL");
  EXPECT_EQ(archive, Lines{"1"});
  // Options 0x24: a failure mail after each busy try, no success mail.
  const auto mails = run.Files("mail.out");
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& m : mails) EXPECT_NE(Mail(m)[0].find("anna.meier@example.com|"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(run.tmp));
}
