// The servers outside the system gone: the SMTP server, the job
// notification's HTTP server, the printer (an IPP queue nobody answers).
// Each is logged with a clear line; the call ends as usual and nothing it
// made is lost: the mail stays in mail.out, the message and the fax stay in
// their folders with their call-log rows.
#include <gtest/gtest.h>

#include "../host/smtp_server_fixture.h"
#include "faults_fixture.h"

namespace {

using e2e::Edit;
using e2e::ScenarioRun;
using faults::Lines;
namespace fs = std::filesystem;

std::vector<fs::path> Mails(const ScenarioRun& run) {
  std::vector<fs::path> found;
  for (const std::string& name : faults::FilesIn(run.product / "mail.out")) found.push_back(run.product / "mail.out" / name);
  return found;
}

Edit SmtpServerAt(int smtpPort) {
  return {"profile", "kvhost.smtp_server = 127.0.0.1:" + std::to_string(smtpPort)};
}

Edit NotificationTo(int port) {
  return {"sql", "INSERT OR REPLACE INTO config (label, value) VALUES ('notifyEnable', 'yes')\n"
                 "INSERT OR REPLACE INTO config (label, value) VALUES ('notifyPort', '" + std::to_string(port) + "')"};
}

}  // namespace

TEST(OutsideServersGone, AVoiceMessageIsKeptAndItsMailStaysInTheOutFolder) {
  const int smtp = smtpfx::FreePort(), notify = smtpfx::FreePort();
  const ScenarioRun run = e2e::RunScenario("answer", "deposit", {SmtpServerAt(smtp), NotificationTo(notify)});
  EXPECT_TRUE(run.InOrder({"record end /record/", "play text \"P p_thankyou\"", "play text \"P p_bye\"", "hangup", "end"}));
  const Lines rows = run.Rows("SELECT record, rec_ext FROM logfile");
  ASSERT_EQ(rows.size(), 1u) << run.Dump();
  const std::string name = rows[0].substr(0, rows[0].find('|'));
  EXPECT_EQ(faults::FilesIn(run.product / "record"), (Lines{name + ".mp3", name + ".pcm", name + ".wav"}));
  // The mail was written before its delivery failed, and stays.
  const std::vector<fs::path> mails = Mails(run);
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  EXPECT_EQ(faults::MailOutline(mails[0]), (Lines{"to=anna.meier@example.com", "attachment=" + name + ".mp3"}));
  EXPECT_TRUE(run.Logged("error: mail: delivery to anna.meier@example.com failed: ")) << run.hostOutput;
  EXPECT_TRUE(run.Logged("error: job notification: WinHttpSendRequest(127.0.0.1:" + std::to_string(notify)))
      << run.hostOutput;
}

// The fax's printer is an IPP queue that nobody answers (the printer was
// switched off): the print job fails with a log line; the fax is stored,
// logged and its mail kept although the SMTP server is gone too.
TEST(OutsideServersGone, AReceivedFaxForAPrinterThatIsGoneIsStoredAndMailed) {
  const int smtp = smtpfx::FreePort(), printer = smtpfx::FreePort();
  const std::string queue = "ipp://127.0.0.1:" + std::to_string(printer) + "/ipp/print";
  const std::string sff = (faults::Scratch("printer") / "letter.sff").string();
  // The sending machine's document: the two-page letter, coded by Ghostscript.
  e2e::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -sOutputFile=" +
             e2e::Quote(sff + ".tif") + " " + e2e::Quote((e2e::kScenarioRoot / "rxpage" / "letter.ps").string()));
  const ScenarioRun run = e2e::RunScenario(
      "rxpage", "fax",
      {{"faxin", "document = " + sff + ".tif\nstation = +49 30 1234567\nrate = 14400\nresolution = fine\nresult = 0x3490", true},
       SmtpServerAt(smtp),
       {"sql", "UPDATE contact SET email = 'anna.meier@example.com;" + queue + "' WHERE contactid = 'c1'"}});
  EXPECT_TRUE(run.InOrder({"fax letter.sff.tif received", "caller hangs up", "end"}));
  const std::string name = "fax_20260302_140540_(0301234567)";
  EXPECT_EQ(faults::FilesIn(run.product / "fax.in"), (Lines{name + ".pdf", name + ".png", name + ".tif"}));
  EXPECT_NE(e2e::Shell("pdfinfo " + e2e::Quote((run.product / "fax.in" / (name + ".pdf")).string()) + " 2>&1")
                .find("Pages:           2"),
            std::string::npos);
  EXPECT_EQ(run.Rows("SELECT result, record FROM logfile"), Lines{"Faxempfang (2 Seiten)|" + name});
  EXPECT_TRUE(run.Logged(queue)) << run.hostOutput;
  EXPECT_FALSE(run.Logged("print job created for " + queue)) << run.hostOutput;
  const std::vector<fs::path> mails = Mails(run);
  ASSERT_EQ(mails.size(), 1u) << run.Dump();
  EXPECT_EQ(faults::MailOutline(mails[0])[0], "to=anna.meier@example.com");
  EXPECT_TRUE(run.Logged("error: mail: delivery to anna.meier@example.com failed: ")) << run.hostOutput;
}
