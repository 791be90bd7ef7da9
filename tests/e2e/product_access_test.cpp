// The product folder as the accounts of a shared Linux server see it: what
// kvhost makes under the usual umask (database, recordings, received faxes,
// mails, logs, lock and state files) belongs to the product's group alone,
// and locks that another process holds on the host's files cost bounded
// waits, never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "e2e_scenario.h"
#include "intruder.h"

namespace {

namespace fs = std::filesystem;
using e2e::Edit;
using e2e::ScenarioRun;

std::string Scenario(const std::string& area, const std::string& name, const std::vector<Edit>& edits = {}) {
  return e2e::EditScenario(e2e::ReadText(e2e::kScenarioRoot / area / (name + ".scn")), edits);
}

// A one-page fax document of its own for the received fax.
fs::path FaxDocument(const fs::path& folder) {
  const fs::path tif = folder / "letter.tif";
  e2e::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r204x196 -g1728x2292 -dLastPage=1 -sOutputFile=" +
             e2e::Quote(tif.string()) + " " + e2e::Quote((e2e::kScenarioRoot / "rxpage" / "letter.ps").string()) +
             " 2>&1");
  return tif;
}

std::string ModeText(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

}  // namespace

// A voice message and a received fax, with kvhost run under umask 022: every
// folder of the product is 2770 and every file 0660. A process of another
// user gets nothing of it (not even a look into a folder), while a process
// of the folder's group may read and write.
TEST(ProductAccess, AProductFolderMadeUnderTheUsualUmaskGivesOtherUsersNothing) {
  if (!testkit::CanActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  ScenarioRun run = e2e::NewRun("access");
  const mode_t before = umask(022);
  ASSERT_EQ(chmod(run.folder.c_str(), 0755), 0);  // the common folder: everyone may look in
  e2e::RunHost(run, "deposit", Scenario("answer", "deposit"));
  ASSERT_TRUE(run.InOrder({"record start /record/", "record end", "hangup"}));
  const fs::path tif = FaxDocument(run.folder);
  e2e::RunHost(run, "fax",
               Scenario("rxpage", "fax", {{"faxin",
                                    "document = " + tif.string() +
                                        "\nstation = +49 30 1234567\nrate = 14400\nresolution = fine\nresult = 0x3490",
                                    true}}));
  umask(before);
  fs::remove(tif);
  ASSERT_TRUE(run.InOrder({"received", "end"})) << run.Dump();

  const std::vector<std::string> entries = testkit::EntriesBelow(run.folder.string(), "KOVATEL");
  std::vector<std::string> seen, wrong;
  for (const std::string& entry : entries) {
    struct stat st {};
    ASSERT_EQ(lstat((run.folder / entry).c_str(), &st), 0) << entry;
    const unsigned mode = st.st_mode & 07777;
    const bool folder = S_ISDIR(st.st_mode);
    if (mode != (folder ? 02770u : 0660u)) wrong.push_back(entry + " " + ModeText(mode));
    const std::string name = fs::path(entry).filename().string();
    for (const char* kind : {"kova.db", "kova.kvp", "logfile.sortid", "kvhost.log", ".mp3", ".wav", ".pcm",
                             ".eml", ".pdf", ".tif", "record", "fax.in", "mail.out", "log"})
      if (name == kind || (kind[0] == '.' && fs::path(name).extension() == kind)) seen.push_back(kind);
  }
  EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 14u) << "what the runs made: " << testing::PrintToString(seen);

  // The try of another user reaches a file beside the product folder (so
  // the tries work) and nothing inside it.
  std::ofstream(run.folder / "beside.txt") << "for everyone";
  ASSERT_EQ(chmod((run.folder / "beside.txt").c_str(), 0644), 0);
  std::vector<std::string> tried = entries;
  tried.push_back("beside.txt");
  EXPECT_EQ(testkit::ReachedAsUser(testkit::kOutsiderUid, testkit::kOutsiderGid, run.folder.string(), tried),
            std::vector<std::string>{"read beside.txt"});

  struct stat product {};
  ASSERT_EQ(stat(run.product.c_str(), &product), 0);
  EXPECT_EQ(testkit::ReachedAsUser(testkit::kOutsiderUid, product.st_gid, run.folder.string(),
                                   {"KOVATEL/kova.db", "KOVATEL/record"}),
            (std::vector<std::string>{"read KOVATEL/kova.db", "write KOVATEL/kova.db", "read KOVATEL/record",
                                      "write KOVATEL/record"}));
}

// Another process holds the host's text log and the call-log sequence file
// locked for good: the call runs as always, one bounded wait of each lock
// later, and the log says why.
TEST(ProductAccess, KvhostGoesOnWhileItsLocksAreHeld) {
  const ScenarioRun free = e2e::RunScenario("answer", "deposit");
  ASSERT_TRUE(free.InOrder({"record end", "hangup"}));
  ScenarioRun run = e2e::NewRun("locked");
  const fs::path log = run.product / "log" / "kvhost.log";
  const fs::path sortid = run.product / "logfile.sortid";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "";
  std::ofstream(sortid) << "";

  testkit::LockHolder logLock(log.string(), 'X'), sortidLock(sortid.string(), 'X');
  ASSERT_TRUE(logLock.held());
  ASSERT_TRUE(sortidLock.held());
  const auto start = std::chrono::steady_clock::now();
  e2e::RunHost(run, "deposit", Scenario("answer", "deposit"), "timeout -s KILL 120");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 60);
  EXPECT_EQ(run.transcript.size(), free.transcript.size()) << run.Dump();
  EXPECT_TRUE(run.InOrder({"record start /record/", "record end", "hangup"}));
  EXPECT_TRUE(run.Logged("] warning: log: the log file stayed locked by another process for 10000 ms; "
                         "writing without its lock"))
      << run.hostOutput;
  EXPECT_TRUE(run.Logged("logfile.sortid stayed locked by another process for 2000 ms; numbering in this process"))
      << run.hostOutput;
  // The lines are in the log file too, not only on standard error.
  const std::string lines = e2e::ReadText(log);
  EXPECT_NE(lines.find("numbering in this process"), std::string::npos) << lines;
  EXPECT_EQ(run.Rows("SELECT count(*) FROM logfile"), free.Rows("SELECT count(*) FROM logfile"));
}
