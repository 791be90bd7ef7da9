// Many dialogs on one host at once: voice messages left, mailbox logins by
// PIN and received faxes, all started in the same second of virtual time,
// each on threads of its own through the host library, on one database and
// one product folder. Every call must leave its own call-log rows, files,
// mails and log lines, once each, and nothing of another call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "load_calls.h"
#include "load_util.h"
#include "log.h"

namespace {

using namespace load;

constexpr int kCalls = 64;

TEST(DialogsLoad, EveryCallLeavesItsOwnRowsFilesMailsAndLogLinesOnce) {
  Host host;
  ASSERT_EQ(host.Open(), 1);
  const fs::path page = fs::path(host.product) / "page.tif";
  ASSERT_EQ(WriteShortPage(page, "Received fax"), 1);
  std::string error;
  const std::vector<Call> calls = MakeCalls(0, kCalls, page.string(), &error);
  ASSERT_EQ(int(calls.size()), kCalls) << error;
  ASSERT_EQ(host.Prepare(calls), 1);

  const std::vector<HostCallReport> reports = host.Offer(calls);
  ASSERT_EQ(int(reports.size()), kCalls);
  LogFlush();

  const fs::path product = host.product;
  const Lines logfile = Rows(product,
                             "SELECT phone_remote, phone_local, calledid, result, record FROM logfile "
                             "WHERE phone_remote <> '0309999'");
  const std::vector<fs::path> recordFiles = Files(product / "record");
  const Lines mails = Mails(product / "mail.out");
  std::string logText;
  for (const fs::path& f : Files(product / "log", ".log")) logText += ReadText(f);
  const Lines logLines = SplitLines(logText);
  // The calls log nothing of their own on these roads; the log holds no
  // trouble, and the daily clean-up ran (at least once: dialogs that start
  // together may each find it due).
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("error"), std::string::npos) << line;
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
  }
  EXPECT_GE(CountHolding(logLines, "] database cleanup: 0 entries updated, 0 files deleted"), 1) << logText;

  for (const Call& c : calls) {
    SCOPED_TRACE("call " + std::to_string(c.index) + " from " + c.caller);
    const HostCallReport& r = reports[size_t(c.index)];
    std::string transcript;
    for (const std::string& line : r.transcript) transcript += line + "\n";
    ASSERT_EQ(r.startRequest, 0) << transcript;
    // The transcript is this call's alone.
    for (const Call& other : calls) {
      if (other.index == c.index) continue;
      EXPECT_EQ(transcript.find(other.caller), std::string::npos) << other.caller;
    }

    // Everything that names this call's caller or mailbox.
    Lines rows, files, mailLines;
    for (const std::string& row : logfile)
      if (row.find(c.caller) != std::string::npos) rows.push_back(row);
    for (const fs::path& f : recordFiles)
      if (f.filename().string().find("_" + c.number + "_") != std::string::npos) files.push_back(f.filename());
    for (const std::string& m : mails)
      if (m.find(c.caller) != std::string::npos || m.find(c.email) != std::string::npos) mailLines.push_back(m);
    EXPECT_EQ(CountHolding(logLines, c.caller), 0);

    switch (c.kind) {
      case Kind::kMessage: {
        ASSERT_EQ(rows.size(), 1u) << transcript;
        const std::string head = c.caller + "|" + c.number + "|" + c.contact + "|Anrufbeantworter|";
        ASSERT_EQ(rows[0].rfind(head, 0), 0u) << rows[0];
        const std::string name = rows[0].substr(head.size());
        ASSERT_NE(name.find("_" + c.number + "_"), std::string::npos) << rows[0];
        EXPECT_EQ(files, (Lines{name + ".mp3", name + ".pcm", name + ".wav"}));
        ASSERT_EQ(mailLines.size(), 1u);
        EXPECT_NE(mailLines[0].find("|" + c.email + "|"), std::string::npos) << mailLines[0];
        EXPECT_NE(mailLines[0].find(name + ".mp3"), std::string::npos) << mailLines[0];
        break;
      }
      case Kind::kLogin:
        ASSERT_EQ(rows.size(), 1u) << transcript;
        EXPECT_EQ(rows[0], c.caller + "|" + c.number + "||AB-Abfrage|") << rows[0];
        EXPECT_NE(transcript.find("waiting_" + c.number + ".pcm"), std::string::npos) << transcript;
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(mailLines.empty());
        break;
      case Kind::kFax: {
        ASSERT_EQ(rows.size(), 1u) << transcript;
        const std::string stem = "fax_20260302_140540_(" + c.caller + ")";
        EXPECT_EQ(rows[0], c.caller + "|" + c.number + "|" + c.contact + "|Faxempfang (1 Seite)|" + stem);
        ASSERT_EQ(mailLines.size(), 1u);
        EXPECT_NE(mailLines[0].find("|" + c.email + "|"), std::string::npos) << mailLines[0];
        break;
      }
    }
  }
}

}  // namespace
