// Two queue workers on one database: two `kvhost serve` processes with the
// queue worker and the fax-send plug-in, started together on a queue of
// many fax jobs. Each job must go down the line exactly once, be archived
// once, and none may stay claimed ("Preparing") or in a try.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host_db.h"
#include "host_setup.h"
#include "load_util.h"
#include "profile.h"

extern char** environ;

namespace {

using namespace load;

// Every try converts the job's page into a few page bitmaps of a whole
// sheet; the sanitizer build, many times slower at that, runs the same
// paths on fewer jobs.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kJobs = 20;
#else
constexpr int kJobs = 200;
#endif
constexpr int kTargets = 8;  // jobs share numbers: the outbox names meet

std::string JobGuid(int i) {
  char text[64];
  std::snprintf(text, sizeof text, "{0E5C1B2A-6F31-4C1E-9A55-2D4B7E9F%04d}", i);
  return text;
}

std::string JobTarget(int i) { return "03012345" + std::to_string(10 + i % kTargets); }

// Starts kvhost with args; its standard output and error go to out.
pid_t StartKvhost(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = std::string(KOVA_BIN_DIR) + "/kvhost";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(QueueLoad, TwoWorkersSendEveryQueuedFaxExactlyOnce) {
  const std::string productText = HostSetupProductFolder();
  ASSERT_FALSE(productText.empty());
  const fs::path product = productText;
  const fs::path outgoing = product / "fax.out";
  fs::create_directories(outgoing);
  // The spool folders, in the profile that the workers read as well.
  ProfileSetString("spool", "fax.out", (outgoing.string() + "/").c_str());
  ProfileSetString("spool", "mail.out", ((product / "mail.out").string() + "/").c_str());
  ASSERT_EQ(HostSetupFolders(), 1);
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  std::vector<std::string> sql = {
      "INSERT INTO account SELECT 'u100', 'Meier, Anna', 'ameier', 'Geheim', 'yes', 'yes', 'no', 'no'",
      "INSERT OR REPLACE INTO config VALUES ('', 'number_prefix', '0')",
      "INSERT OR REPLACE INTO config VALUES ('', 'number_cc_prefix', '0')"};
  for (const std::string& s : sql) ASSERT_EQ(HostDbExec(db, s.c_str()), 1) << s;

  // Queued jobs as txpage leaves them: due now, the document in fax.out.
  // Failure mails on every try, none on success. The document is one short
  // page (Ghostscript), so that the many tries stay quick.
  const fs::path page = product / "page.tif";
  ASSERT_EQ(WriteShortPage(page, "Queued fax"), 1);
  std::string jobs =
      "INSERT INTO pagejobs ([guid],[status],[options],[size],[numpages],[filename],[source],[clip],"
      "[sourcename],[target],[targetname],[auth_type],[userid],[account],[email],[clientip],[clientid],"
      "[useragent],[tsid],[created],[repeat_count],[repeat_max],[repeat_timeout]) VALUES";
  for (int i = 0; i < kJobs; ++i) {
    const std::string file = "job" + std::to_string(1000 + i);
    fs::copy_file(page, outgoing / (file + ".tif"));
    jobs += std::string(i ? "," : "") + "('" + JobGuid(i) + "',0,36,1000,1,'" + file + "','','','Anna Meier','" +
            JobTarget(i) +
            "','','1','u100','Meier, Anna','anna.meier@example.com','192.168.0.7','','','+49 30 7654321',"
            "NOW(),0,3,0)";
  }

  // The first worker starts alone: its first pass resets jobs left in a try.
  // Once that pass is over, the jobs arrive all at once and the second
  // worker joins (without a reset, which would take back the jobs the first
  // one is sending). Every fax goes out at its first try.
  const std::string bin = KOVA_BIN_DIR;
  const fs::path outA = product / "worker_a.txt", outB = product / "worker_b.txt";
  const pid_t a = StartKvhost({"serve", "--passes", "4", bin + "/pagejobs.kvd", bin + "/txpage.kvd"}, outA);
  ASSERT_GT(a, 0);
  for (int waited = 0; ReadText(outA).find("\npass 1 ") == std::string::npos; waited += 20) {
    if (waited > 120000) kill(a, SIGKILL);
    ASSERT_LE(waited, 120000) << "the first worker made no pass:\n" << ReadText(outA);
    usleep(20000);
  }
  ASSERT_EQ(HostDbExec(db, jobs.c_str()), 1);
  HostDbClose(db);
  const pid_t b =
      StartKvhost({"serve", "--passes", "2", "--no-reset", bin + "/pagejobs.kvd", bin + "/txpage.kvd"}, outB);
  ASSERT_GT(b, 0);
  EXPECT_EQ(WaitExit(a), 0);
  EXPECT_EQ(WaitExit(b), 0);
  const Lines output[2] = {SplitLines(ReadText(outA)), SplitLines(ReadText(outB))};
  const std::string dump = "worker a:\n" + ReadText(outA) + "\nworker b:\n" + ReadText(outB);

  // Each job: submitted once by one of the workers, sent once.
  std::map<std::string, int> submits;
  int sends[2] = {0, 0};
  for (int w = 0; w < 2; ++w)
    for (const std::string& line : output[w]) {
      const size_t guid = line.find("guid \"{");
      if (line.find(" submit txpage.kvd from ") != std::string::npos && guid != std::string::npos)
        ++submits[line.substr(guid + 6, 38)];
      if (line.find(" fax sent to ") != std::string::npos && line.find(": 1 page as outbox ") != std::string::npos)
        ++sends[w];
    }
  RecordProperty("sent_by_first_worker", sends[0]);
  RecordProperty("sent_by_second_worker", sends[1]);
  std::printf("faxes sent by the first worker: %d, by the second: %d\n", sends[0], sends[1]);
  EXPECT_EQ(sends[0] + sends[1], kJobs) << dump;
  EXPECT_EQ(int(submits.size()), kJobs) << dump;
  for (const auto& [guid, n] : submits) EXPECT_EQ(n, 1) << guid;

  // Every job done after one try (the finished bit and one try); none
  // claimed ("Preparing") or in a try.
  EXPECT_EQ(Rows(product, "SELECT status, repeat_count, nexttry, count(*) FROM pagejobs GROUP BY 1, 2, 3"),
            Lines{"200|268435457||" + std::to_string(kJobs)})
      << dump;
  EXPECT_EQ(Rows(product, "SELECT count(*) FROM pagejobs WHERE status BETWEEN 100 AND 199"), Lines{"0"});
  // One archive row of a sent fax per job, under the job's file name.
  EXPECT_EQ(Rows(product, "SELECT count(*), count(DISTINCT t.record) FROM txpage t JOIN pagejobs p ON "
                         "t.record = p.filename AND t.phone_remote = p.target WHERE t.status = 0"),
            Lines{std::to_string(kJobs) + "|" + std::to_string(kJobs)});
  // The pages that went down the line: one outbox file each, none written over.
  const auto sent = Files(product / "outbox", ".sff");
  ASSERT_EQ(int(sent.size()), kJobs);
  const fs::path back = product / "sent.tif";
  Shell("sfftobmp -q -t " + Quote(sent.back().string()) + " -o " + Quote(back.string()) + " 2>&1");
  EXPECT_EQ(Shell("tiffinfo " + Quote(back.string()) + " 2>/dev/null | grep -c 'TIFF Directory'"), "1\n");
  // No failure, so no failure mail.
  EXPECT_TRUE(Files(product / "mail.out", ".eml").empty());
}

}  // namespace
