// Two queue workers on one database: two `kvhost serve` processes with the
// queue worker and the fax-send plug-in, started together on a queue of
// many fax jobs. Each job must go down the line exactly once, be archived
// once, and none may stay claimed ("Preparing") or in a try: also when a
// worker is killed, when the database cannot be written for a while, and
// when a worker is stopped with jobs still waiting for a line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_db.h"
#include "faxqueue.h"
#include "host_requests.h"
#include "host_setup.h"
#include "load_queue.h"
#include "load_util.h"
#include "profile.h"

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

TEST(QueueLoad, TwoWorkersSendEveryQueuedFaxExactlyOnce) {
  const std::string productText = HostSetupProductFolder();
  ASSERT_FALSE(productText.empty());
  const fs::path product = productText;
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(PrepareQueue(db, product), 1);
  // Queued jobs as txpage leaves them: due now, the document in fax.out.
  // Failure mails on every try, none on success. The document is one short
  // page (Ghostscript), so that the many tries stay quick.
  ASSERT_EQ(WriteShortPage(product / "page.tif", "Queued fax"), 1);

  // The first worker starts alone: its first pass resets jobs left in a try.
  // Once that pass is over, the jobs arrive all at once and the second
  // worker joins (without a reset, which would take back the jobs the first
  // one is sending). Every fax goes out at its first try; then both are
  // stopped.
  const std::string bin = KOVA_BIN_DIR;
  const fs::path outA = product / "worker_a.txt", outB = product / "worker_b.txt";
  const pid_t a = StartKvhost({"serve", bin + "/pagejobs.kvd", bin + "/txpage.kvd"}, outA);
  ASSERT_GT(a, 0);
  for (int waited = 0; ReadText(outA).find("\npass 1 ") == std::string::npos; waited += 20) {
    if (waited > 120000) kill(a, SIGKILL);
    ASSERT_LE(waited, 120000) << "the first worker made no pass:\n" << ReadText(outA);
    usleep(20000);
  }
  ASSERT_EQ(QueueJobs(db, product, 0, kJobs, "anna.meier@example.com"), 1);
  const pid_t b = StartKvhost({"serve", "--no-reset", bin + "/pagejobs.kvd", bin + "/txpage.kvd"}, outB);
  ASSERT_GT(b, 0);
  const std::string finished = "SELECT count(*) FROM pagejobs WHERE repeat_count>=268435456";
  for (int i = 0; i < 1200 && Rows(product, finished) != Lines{std::to_string(kJobs)}; ++i) usleep(250000);
  HostDbClose(db);
  kill(a, SIGTERM);
  kill(b, SIGTERM);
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

namespace {

using namespace load;

// Two workers on one database while faults strike: a worker killed with
// kill -9 (started again, or never back), the database read-only for a
// while, workers in different time zones. Jobs arrive in batches while both
// run.
class QueueFault : public ::testing::Test {
 protected:
  static constexpr int kBatches = 10;

  void SetUp() override {
    const std::string productText = HostSetupProductFolder();
    ASSERT_FALSE(productText.empty());
    product_ = productText;
    outgoing_ = product_ / "fax.out";
    ProfileSetString("pagejobs", "lease", "");  // the defaults, unless a test sets them
    ProfileSetString("pagejobs", "clock_tolerance", "");
    db_ = HostSetupDatabase();
    ASSERT_NE(db_, nullptr);
    ASSERT_EQ(PrepareQueue(db_, product_), 1);
    ASSERT_EQ(WriteShortPage(product_ / "page.tif", "Queued fax"), 1);
  }
  void TearDown() override {
    for (pid_t& pid : workers_)
      if (pid > 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    if (db_) HostDbClose(db_);
  }

  // Queues jobs first to last - 1, due at once.
  void Queue(int first, int last) { ASSERT_EQ(QueueJobs(db_, product_, first, last), 1); }
  // Queues every job in batches while the workers run.
  void QueueInBatches() {
    for (int b = 0; b < kBatches; ++b) {
      Queue(kJobs * b / kBatches, kJobs * (b + 1) / kBatches);
      usleep(150000);
    }
  }

  // The database file and its write-ahead log, for chattr; whether chattr
  // can make them immutable here (and writable again), which makes the
  // database refuse every write.
  std::string DatabaseFiles() const {
    return Quote((product_ / "kova.db").string()) + " " + Quote((product_ / "kova.db-wal").string());
  }
  static bool CanRefuseWrites(const std::string& files) {
    return Shell("chattr +i " + files + " 2>&1 && chattr -i " + files + " 2>&1 && echo ok") == "ok\n";
  }

  // The queue's lease and clock tolerance for the workers started from now
  // on.
  void SetLease(int seconds, int tolerance) {
    ProfileSetString("pagejobs", "lease", std::to_string(seconds).c_str());
    ProfileSetString("pagejobs", "clock_tolerance", std::to_string(tolerance).c_str());
    lease_ = seconds;
  }
  // Starts worker n (0 or 1) the way every worker starts: serve until a
  // signal; env: more of its environment ("TZ=..."); args: options of
  // serve; plugins: the plug-ins it loads (both, unless given).
  void StartWorker(int n, const std::vector<std::string>& env = {}, const std::vector<std::string>& args = {},
                   const std::vector<std::string>& plugins = {"pagejobs.kvd", "txpage.kvd"}) {
    const std::string bin = KOVA_BIN_DIR;
    const fs::path out = product_ / ("worker" + std::to_string(n) + "_" + std::to_string(++starts_) + ".txt");
    outputs_.push_back(out);
    std::vector<std::string> all{"serve"};
    all.insert(all.end(), args.begin(), args.end());
    for (const std::string& p : plugins) all.push_back(bin + "/" + p);
    workers_[n] = StartKvhost(all, out, env, wrapper_);
    ASSERT_GT(workers_[n], 0);
  }
  // serve's options for n faxes that each take seconds on the line.
  static std::vector<std::string> LongFaxes(int n, int seconds) {
    std::vector<std::string> args;
    for (int i = 0; i < n; ++i) args.insert(args.end(), {"--fax", "sent/" + std::to_string(seconds)});
    return args;
  }
  // Waits (bounded) until at least n jobs are on a line; true when they are.
  bool WaitOnTheLine(int n, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (Count("SELECT count(*) AS n FROM pagejobs WHERE status=103") >= n) return true;
      usleep(100000);
    }
    return false;
  }
  // Every output of the workers so far, for messages.
  std::string Dump() const {
    std::string all;
    for (const fs::path& out : outputs_) all += out.filename().string() + ":\n" + ReadText(out) + "\n";
    return all;
  }

  int Count(const std::string& sql) {
    const int h = HostDbQuery(db_, sql.c_str());
    int n = -1;
    if (h > 0 && HostDbFetch(h)) n = HostDbGetInt(h, "n");
    HostDbCloseHandle(h);
    return n;
  }
  std::vector<std::string> Guids(const std::string& sql) {
    std::vector<std::string> out;
    const int h = HostDbQuery(db_, sql.c_str());
    while (h > 0 && HostDbFetch(h)) out.push_back(HostDbGetField(h, "guid"));
    HostDbCloseHandle(h);
    return out;
  }
  // Waits (bounded) until every job is finished; true when they are.
  bool WaitAllFinished(int seconds) {
    for (int i = 0; i < seconds * 4; ++i) {
      if (Count("SELECT count(*) AS n FROM pagejobs WHERE repeat_count>=268435456") == jobs_) return true;
      usleep(250000);
    }
    return false;
  }
  // Stops the running workers with SIGTERM; each must end cleanly.
  void StopWorkers() {
    for (pid_t& pid : workers_)
      if (pid > 0) {
        kill(pid, SIGTERM);
        EXPECT_EQ(WaitExit(pid), 0) << Dump();
        pid = 0;
      }
  }

  // Every job done once: sent and archived once, none left in a working
  // status; a job in transmission when its worker died (in mayRepeat) may
  // have gone out twice, and it or one whose try the dead worker had ended
  // without writing its archive row yet (in mayLackArchive) may lack that
  // row (the end of a try is written before the archive).
  void ExpectEachJobSentOnce(const std::vector<std::string>& mayRepeat,
                             std::vector<std::string> mayLackArchive = {}) {
    mayLackArchive.insert(mayLackArchive.end(), mayRepeat.begin(), mayRepeat.end());
    EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status=200 AND repeat_count>=268435457 AND "
                    "nexttry IS NULL"),
              jobs_)
        << Dump();
    EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status BETWEEN 100 AND 199"), 0);
    const std::string archived =
        "SELECT p.guid AS guid FROM pagejobs p LEFT JOIN txpage t ON t.record = p.filename AND t.status = 0 "
        "GROUP BY p.guid HAVING count(t.record) ";
    for (const std::string& guid : Guids(archived + "= 0"))
      EXPECT_NE(std::find(mayLackArchive.begin(), mayLackArchive.end(), guid), mayLackArchive.end())
          << guid << " not archived, not in transmission at the kill";
    for (const std::string& guid : Guids(archived + "> 1"))
      EXPECT_NE(std::find(mayRepeat.begin(), mayRepeat.end(), guid), mayRepeat.end())
          << guid << " sent twice, not in transmission at the kill";
    const int sent = int(Files(product_ / "outbox", ".sff").size());
    EXPECT_GE(sent, jobs_);
    EXPECT_LE(sent, jobs_ + int(mayRepeat.size())) << Dump();
    printf("faxes sent: %d for %d jobs, %zu in transmission at the fault\n", sent, jobs_, mayRepeat.size());
  }

  // Two workers, jobs arriving; the second worker is killed with kill -9 in
  // the middle of its work, and started again the same way when restart.
  // Its claimed rows and tries come back when their lease ends (a short
  // one here, renewed by the live worker); the first worker's rows are
  // never taken from it.
  void KillTheSecondWorker(bool restart) {
    SetLease(15, 5);
    StartWorker(0);
    StartWorker(1);
    std::thread queue([this] { QueueInBatches(); });
    // Kill it once it has submitted jobs and faxes go out.
    const fs::path second = outputs_.back();
    bool submitted = false;
    for (int i = 0; i < 2400 && !submitted; ++i) {
      submitted = ReadText(second).find(" submit txpage.kvd ") != std::string::npos &&
                  Files(product_ / "outbox", ".sff").size() >= size_t(kJobs / 10);
      if (!submitted) usleep(50000);
    }
    const pid_t killed = workers_[1];
    kill(killed, SIGKILL);
    WaitExit(killed);
    workers_[1] = 0;
    const std::vector<std::string> inTransmission = Guids("SELECT guid FROM pagejobs WHERE status=103");
    // The jobs whose try the dead worker ended but whose archive row it had
    // not written yet: only those may lack it (nobody writes it after the
    // kill).
    const std::vector<std::string> endedByTheDead =
        Guids("SELECT p.guid AS guid FROM pagejobs p WHERE p.repeat_count>=268435456 AND p.worker LIKE '%:" +
              std::to_string(killed) + ":%' AND NOT EXISTS (SELECT 1 FROM txpage t WHERE t.record = p.filename)");
    queue.join();
    ASSERT_TRUE(submitted) << Dump();
    if (restart) StartWorker(1);
    EXPECT_TRUE(WaitAllFinished(120 + lease_)) << Dump();
    StopWorkers();
    ExpectEachJobSentOnce(inTransmission, endedByTheDead);
  }

  fs::path product_, outgoing_;
  int jobs_ = kJobs;  // the jobs a test queues
  HostDb* db_ = nullptr;
  pid_t workers_[3] = {0, 0, 0};
  int starts_ = 0;
  int lease_ = kFaxQueueLeaseDefault;
  std::vector<fs::path> outputs_;
  std::vector<std::string> wrapper_;  // what runs the workers started from now on (none: kvhost itself)
};

TEST_F(QueueFault, AWorkerKilledMidPassAndStartedAgainLosesNoJob) { KillTheSecondWorker(true); }

TEST_F(QueueFault, AWorkerKilledMidPassAndNeverBackLosesNoJob) { KillTheSecondWorker(false); }

// The database refuses every write for 35 seconds (the file and its
// write-ahead log made immutable; root writes any file whatever its mode)
// while faxes are on the line. The ends of their tries are written once the
// database takes writes again, within the lease (the default): no fax goes
// out twice. A worker that starts meanwhile starts read-only (with a
// warning) instead of ending.
TEST_F(QueueFault, TheDatabaseRefusingWritesFor35SecondsSendsNoFaxTwice) {
  const std::string files = DatabaseFiles();
  Queue(0, kJobs);
  if (!CanRefuseWrites(files)) GTEST_SKIP() << "chattr cannot make the database files immutable here";
  StartWorker(0);
  // Faxes go out; the fault strikes while one is on the line.
  for (int i = 0; i < 1200 && (Files(product_ / "outbox", ".sff").empty() ||
                               Count("SELECT count(*) AS n FROM pagejobs WHERE status=103") < 1);
       ++i)
    usleep(50000);
  ASSERT_GE(Count("SELECT count(*) AS n FROM pagejobs WHERE status=103"), 1) << Dump();
  Shell("chattr +i " + files);
  // The fault is real: a write of this process fails too.
  EXPECT_EQ(HostDbExec(db_, "INSERT INTO config VALUES ('', 'probe', 'x')"), 0);
  StartWorker(1);
  const fs::path second = outputs_.back();
  for (int i = 0; i < 1200 && ReadText(second).find("\npass 2 ") == std::string::npos; ++i) usleep(50000);
  const std::string started = ReadText(second);
  sleep(35);
  Shell("chattr -i " + files);
  EXPECT_NE(started.find("\npass 2 "), std::string::npos) << Dump();
  EXPECT_EQ(started.find("cannot open the database"), std::string::npos) << Dump();
  EXPECT_NE(started.find("cannot be written; starting without"), std::string::npos) << started;
  EXPECT_TRUE(WaitAllFinished(200)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
  EXPECT_EQ(Dump().find("is lost"), std::string::npos);
}

// Two workers whose clocks read nine hours apart (their time zones) share
// the queue: the leases do not depend on the time zone, each fax goes out
// once.
TEST_F(QueueFault, TwoWorkersInDifferentTimeZonesSendEachFaxOnce) {
  StartWorker(0, {"TZ=Asia/Tokyo"});
  StartWorker(1, {"TZ=Europe/Berlin"});
  QueueInBatches();
  EXPECT_TRUE(WaitAllFinished(240)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
}

// With the default settings a dead worker's jobs are done within five
// minutes: a worker killed with kill -9 while its faxes are on the line
// (they would take ten minutes), another worker that passes all along.
class QueueLease : public QueueFault {};

TEST_F(QueueLease, TheDefaultLeaseLetsADeadWorkersJobsBeDoneWithinFiveMinutes) {
  jobs_ = 4;
  Queue(0, jobs_);
  StartWorker(0, {}, LongFaxes(jobs_, 600));
  ASSERT_TRUE(WaitOnTheLine(jobs_, 120)) << Dump();
  StartWorker(1);
  const auto killedAt = std::chrono::steady_clock::now();
  kill(workers_[0], SIGKILL);
  WaitExit(workers_[0]);
  workers_[0] = 0;
  const std::vector<std::string> onTheLine = Guids("SELECT guid FROM pagejobs WHERE status=103");
  EXPECT_TRUE(WaitAllFinished(300)) << Dump();
  EXPECT_LE(std::chrono::steady_clock::now() - killedAt, std::chrono::minutes(5));
  StopWorkers();
  ExpectEachJobSentOnce(onTheLine);
}

// kvhost serve stopped by SIGTERM with jobs claimed: those still waiting for
// a line go back to the queue at once, at the status they showed (a retry
// pending, 602), none stays claimed; those on its lines end their tries.
TEST_F(QueueFault, AStoppedWorkerGivesBackTheJobsItHasNotStartedAtTheirStatus) {
  jobs_ = kHostRequestLines + kHostRequestWaiting + 4;
  Queue(0, jobs_);
  ASSERT_EQ(HostDbExec(db_, "UPDATE pagejobs SET status=602, repeat_count=1"), 1);
  StartWorker(0, {}, LongFaxes(kHostRequestLines, 10));
  ASSERT_TRUE(WaitOnTheLine(kHostRequestLines, 120)) << Dump();
  kill(workers_[0], SIGTERM);
  EXPECT_EQ(WaitExit(workers_[0]), 0);
  workers_[0] = 0;
  const std::string output = ReadText(outputs_.back());
  EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status BETWEEN 100 AND 199"), 0) << output;
  const int sent = Count("SELECT count(*) AS n FROM pagejobs WHERE status=200");
  EXPECT_EQ(sent, kHostRequestLines) << output;
  EXPECT_EQ(CountHolding(SplitLines(output), " not started"), kHostRequestWaiting) << output;
  EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status=602 AND repeat_count=1 AND worker IS NULL AND "
                  "lease_until IS NULL"),
            jobs_ - sent)
      << output;
  EXPECT_EQ(int(Files(product_ / "outbox", ".sff").size()), sent);
}

// A worker stopped with SIGTERM while its faxes, each longer than the
// lease, are on its lines: it lets them end and keeps their jobs held
// meanwhile, so the other worker, passing all along, sends none of them
// again.
TEST_F(QueueFault, AWorkerStoppedWhileLongFaxesAreOnItsLinesSendsEachOnce) {
  SetLease(10, 5);
  jobs_ = 4;
  Queue(0, jobs_);
  StartWorker(0, {}, LongFaxes(jobs_, 30));
  ASSERT_TRUE(WaitOnTheLine(jobs_, 60)) << Dump();
  kill(workers_[0], SIGTERM);
  StartWorker(1);
  EXPECT_EQ(WaitExit(workers_[0]), 0) << Dump();
  workers_[0] = 0;
  EXPECT_TRUE(WaitAllFinished(60)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
}

// The database refuses every write for several leases while faxes are on
// the line: the ends of the tries are written once it takes writes again,
// no job stays in a working status, and the worker whose leases ran out
// meanwhile keeps its jobs: the other one takes none of them as a dead
// worker's.
TEST_F(QueueFault, AWriteOutageOfSeveralLeasesSendsNoFaxTwiceAndLeavesNoJobStuck) {
  const std::string files = DatabaseFiles();
  SetLease(8, 4);
  jobs_ = 12;
  Queue(0, jobs_);
  if (!CanRefuseWrites(files)) GTEST_SKIP() << "chattr cannot make the database files immutable here";
  StartWorker(0, {}, LongFaxes(jobs_, 15));
  StartWorker(1, {}, LongFaxes(jobs_, 15));
  ASSERT_TRUE(WaitOnTheLine(2, 60)) << Dump();
  Shell("chattr +i " + files);
  EXPECT_EQ(HostDbExec(db_, "INSERT INTO config VALUES ('', 'probe', 'x')"), 0);  // the fault is real
  sleep(30);
  Shell("chattr -i " + files);
  EXPECT_TRUE(WaitAllFinished(120)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
}

// The database refuses every write for longer than the lease and the clock
// tolerance while a worker has faxes on its lines. Their leases run out
// meanwhile, and their worker renews them a moment after writes come back
// (here a few seconds late: it is stopped for the other workers' first
// passes). Neither a worker that starts as writes come back nor one that
// ran before but made no pass during the outage (stopped all through it)
// can know of the outage: neither sends any of those faxes again.
TEST_F(QueueFault, AWorkerStartedAsWritesComeBackSendsNoFaxOfALiveWorker) {
  const std::string files = DatabaseFiles();
  SetLease(10, 4);
  jobs_ = 4;
  Queue(0, jobs_);
  if (!CanRefuseWrites(files)) GTEST_SKIP() << "chattr cannot make the database files immutable here";
  StartWorker(0, {}, LongFaxes(jobs_, 45));
  ASSERT_TRUE(WaitOnTheLine(jobs_, 60)) << Dump();
  // The stalled worker: past its first lease (its start) before it stops.
  StartWorker(1);
  const fs::path stalled = outputs_.back();
  auto passes = [](const fs::path& out) {
    int n = 0;
    for (const std::string& line : SplitLines(ReadText(out)))
      n += line.rfind("pass ", 0) == 0 && line.find(" offer call ") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 600 && passes(stalled) < 13; ++i) usleep(50000);
  ASSERT_GE(passes(stalled), 13) << Dump();
  kill(workers_[1], SIGSTOP);
  Shell("chattr +i " + files);
  EXPECT_EQ(HostDbExec(db_, "INSERT INTO config VALUES ('', 'probe', 'x')"), 0);  // the fault is real
  sleep(20);
  // Every lease of the faxes on the line has been over for longer than the
  // tolerance.
  ASSERT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status=103 AND lease_until < "
                  "CAST(strftime('%s', 'now') AS INTEGER) - 4"),
            jobs_)
      << Dump();
  kill(workers_[0], SIGSTOP);
  Shell("chattr -i " + files);
  const int stalledBefore = passes(stalled);
  kill(workers_[1], SIGCONT);
  StartWorker(2);
  const fs::path started = outputs_.back();
  for (int i = 0; i < 600 && (passes(started) < 2 || passes(stalled) < stalledBefore + 2); ++i) usleep(50000);
  kill(workers_[0], SIGCONT);
  EXPECT_GE(passes(started), 2) << Dump();
  EXPECT_GE(passes(stalled), stalledBefore + 2) << Dump();
  EXPECT_TRUE(WaitAllFinished(120)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
  EXPECT_EQ(ReadText(started).find(" submit txpage.kvd "), std::string::npos) << Dump();
  EXPECT_EQ(ReadText(stalled).find(" submit txpage.kvd "), std::string::npos) << Dump();
}

// Jobs whose tries find no free line are due again at once (as jobs with no
// wait between their tries), while the worker's lines are full but one:
// their runs wait for that line, behind each other. Each due time of a job
// gives one claim and one try: a run that ends lets go of no claim that a
// later pass made meanwhile, so no second run of the same due time is
// submitted, and no run ends without its try.
TEST_F(QueueFault, AJobDueAgainAtOnceIsClaimedAndTriedOncePerDueTime) {
  const int lines = 16, waiting = 4, noLine = 8;  // kvhost's lines
  jobs_ = lines - 1 + waiting;
  Queue(0, lines - 1);
  std::vector<std::string> outcomes = LongFaxes(lines - 1, 25);
  for (int i = 0; i < noLine; ++i) outcomes.insert(outcomes.end(), {"--fax", "0x34A2"});
  StartWorker(0, {}, outcomes);
  ASSERT_TRUE(WaitOnTheLine(lines - 1, 60)) << Dump();
  Queue(lines - 1, jobs_);
  EXPECT_TRUE(WaitAllFinished(120)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
  // The tries without a line were not counted: one try each.
  EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE repeat_count=268435457"), jobs_);
  const Lines output = SplitLines(ReadText(outputs_.back()));
  int submits = 0;
  for (const std::string& line : output)
    for (int i = lines - 1; i < jobs_; ++i)
      submits += line.find(" submit txpage.kvd ") != std::string::npos && line.find(JobGuid(i)) != std::string::npos;
  EXPECT_EQ(submits, waiting + noLine) << Dump();
  EXPECT_EQ(CountHolding(output, "request end status 304"), 0) << Dump();
}

// A worker whose host refuses its submits (it runs without txpage) gives
// every job it claimed back due and held by no worker, also jobs a dead
// worker left on the line: the other worker sends them within a few leases.
TEST_F(QueueFault, AJobGivenBackAfterARefusedSubmitIsDoneByAnotherWorker) {
  SetLease(10, 5);
  jobs_ = 6;
  StartWorker(0, {}, {}, {"pagejobs.kvd"});
  const fs::path first = outputs_.back();
  auto passed = [&](int pass) {
    for (int i = 0; i < 600 && ReadText(first).find("\npass " + std::to_string(pass) + " ") == std::string::npos; ++i)
      usleep(50000);
    return ReadText(first).find("\npass " + std::to_string(pass) + " ") != std::string::npos;
  };
  // The jobs come after its first pass (which resets what a dead worker
  // left): left on the line by a worker that is gone. It takes them once it
  // has passed for a lease.
  ASSERT_TRUE(passed(2)) << Dump();
  Queue(0, jobs_);
  ASSERT_EQ(HostDbExec(db_, "UPDATE pagejobs SET status=103, worker='gone:1:1', lease_until=0"), 1);
  for (int i = 0; i < 1200 && ReadText(first).find("submit txpage.kvd refused") == std::string::npos; ++i)
    usleep(50000);
  ASSERT_NE(ReadText(first).find("submit txpage.kvd refused"), std::string::npos) << Dump();
  StartWorker(1);
  EXPECT_TRUE(WaitAllFinished(60)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
}

// A worker's own threads besides its requests' (main, pass, lease keeper,
// log writer and the like), with room to spare.
constexpr long kOwnThreads = 8;
// The most of a worker's threads while it works a burst: its own and one
// per request its lines and their waiting room hold.
constexpr long kWorkerThreads = kOwnThreads + kHostRequestLines + kHostRequestWaiting;
// The most resident memory of a worker (KiB): the page bitmaps of a try on
// each of its lines (a one-page fax's are under 40 MB), with room to spare.
constexpr long kWorkerPeakKiB = kHostRequestLines * 64 * 1024;

// A broadcast: thousands of jobs due at once over two workers. Each pass
// takes only what its worker's lines work soon, so both workers share the
// burst, each in bounded threads and memory, and every job goes out once.
TEST_F(QueueFault, ABurstOfThousandsOfJobsIsSharedByTwoWorkersInBoundedThreadsAndMemory) {
#if defined(__SANITIZE_ADDRESS__)
  jobs_ = 300;
#else
  jobs_ = 3000;
#endif
  Queue(0, jobs_);
  StartWorker(0);
  StartWorker(1);
  long threads[2] = {0, 0}, peakKiB[2] = {0, 0};
  bool done = false;
  for (int i = 0; i < 12000 && !done; ++i) {
    for (int w = 0; w < 2; ++w) {
      threads[w] = std::max(threads[w], ProcStatus(workers_[w], "Threads"));
      peakKiB[w] = std::max(peakKiB[w], ProcStatus(workers_[w], "VmHWM"));
    }
    if (i % 20 == 0) done = Count("SELECT count(*) AS n FROM pagejobs WHERE repeat_count>=268435456") == jobs_;
    if (!done) usleep(50000);
  }
  EXPECT_TRUE(done) << Dump();
  StopWorkers();
  int sends[2] = {0, 0};
  for (int w = 0; w < 2; ++w)
    for (const std::string& line : SplitLines(ReadText(outputs_[w])))
      if (line.find(" fax sent to ") != std::string::npos) ++sends[w];
  printf("each worker: %ld and %ld threads at most (bound %ld), %ld and %ld KiB resident at most (bound %ld), "
         "%d and %d faxes sent\n",
         threads[0], threads[1], kWorkerThreads, peakKiB[0], peakKiB[1], kWorkerPeakKiB, sends[0], sends[1]);
  for (int w = 0; w < 2; ++w) {
    EXPECT_LE(threads[w], kWorkerThreads) << "worker " << w;
    EXPECT_LE(peakKiB[w], kWorkerPeakKiB) << "worker " << w;
    EXPECT_GE(sends[w], jobs_ / 10) << "worker " << w << " had no share of the burst";
  }
  ExpectEachJobSentOnce({});
}

// The workers run as a user of their own whose process limit leaves room
// for only a few request threads (a service manager's task limit does the
// same): a request whose thread cannot be made goes back due, every job is
// still done once, and SIGTERM ends the worker.
TEST_F(QueueFault, UnderAProcessLimitThatRefusesThreadsEveryJobIsDoneOnceAndAStopEndsTheWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "running a worker as another user needs root";
  if (!fs::exists("/usr/bin/prlimit") || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "prlimit or setpriv (util-linux) is missing";
  // A user of this test alone: the limit counts every task of the user.
  const std::string uid = std::to_string(200000 + getpid() % 100000);
  const fs::path run = fs::path(getenv("KOVA_COMMON_APPDATA")).parent_path();
  std::string own = "chmod a+x " + Quote(run.string());
  for (const char* name : {"KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME"})
    own += " && chown -R " + uid + ":" + uid + " " + Quote(getenv(name));
  ASSERT_EQ(Shell(own + " && echo ok"), "ok\n");
  wrapper_ = {"/usr/bin/prlimit", "--nproc=12", "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
              "--clear-groups"};
  std::string probe;
  for (const std::string& w : wrapper_) probe += Quote(w) + " ";
  if (Shell(probe + "test -w " + Quote((product_ / "kova.db").string()) + " -a -x " +
            Quote(std::string(KOVA_BIN_DIR) + "/kvhost") + " && echo ok") != "ok\n")
    GTEST_SKIP() << "the checkout cannot be reached by another user";
  jobs_ = 40;
  Queue(0, jobs_);
  Shell("chown -R " + uid + ":" + uid + " " + Quote(product_.string()));
  StartWorker(0);
  EXPECT_TRUE(WaitAllFinished(300)) << Dump();
  kill(workers_[0], SIGTERM);
  const int exit = WaitExitWithin(workers_[0], 120);
  EXPECT_EQ(exit, 0) << "the worker did not end after SIGTERM\n" << Dump();
  if (exit < 0) kill(workers_[0], SIGKILL);
  WaitExit(workers_[0]);
  workers_[0] = 0;
  EXPECT_NE(Dump().find("submit txpage.kvd refused: no thread"), std::string::npos)
      << "the limit refused no thread\n" << Dump();
  ExpectEachJobSentOnce({});
}

// A worker started while another program holds a write transaction on the
// database for 30 s (longer than the busy time-out) waits for it and then
// does the queue; one stopped with SIGTERM during that wait ends cleanly.
TEST_F(QueueFault, AWorkerStartedWhileTheDatabaseIsLockedStartsWhenItIsReleased) {
  jobs_ = 8;
  Queue(0, jobs_);
  const fs::path locked = product_ / "locked";
  const std::string script =
      "import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('BEGIN IMMEDIATE')\n"
      "c.execute(\"INSERT OR REPLACE INTO config VALUES ('', 'lock_probe', 'x')\")\n"
      "open(sys.argv[2], 'w').close()\n"
      "time.sleep(30)\n"
      "c.execute('COMMIT')\n";
  std::thread lock([&] {
    Shell("python3 -c " + Quote(script) + " " + Quote((product_ / "kova.db").string()) + " " +
          Quote(locked.string()));
  });
  for (int i = 0; i < 300 && !fs::exists(locked); ++i) usleep(100000);
  ASSERT_TRUE(fs::exists(locked));
  const auto lockedAt = std::chrono::steady_clock::now();
  StartWorker(0);
  StartWorker(1);
  // Both wait past the busy time-out; the second is stopped meanwhile.
  const fs::path second = outputs_.back();
  for (int i = 0; i < 250 && ReadText(second).find("is busy") == std::string::npos; ++i) usleep(100000);
  EXPECT_NE(ReadText(second).find("is busy (written by another program)"), std::string::npos) << Dump();
  EXPECT_EQ(waitpid(workers_[0], nullptr, WNOHANG), 0) << Dump();
  EXPECT_EQ(waitpid(workers_[1], nullptr, WNOHANG), 0) << Dump();
  kill(workers_[1], SIGTERM);
  EXPECT_EQ(WaitExitWithin(workers_[1], 30), 0) << Dump();
  workers_[1] = 0;
  lock.join();
  EXPECT_GE(std::chrono::steady_clock::now() - lockedAt, std::chrono::seconds(29));
  EXPECT_TRUE(WaitAllFinished(120)) << Dump();
  StopWorkers();
  EXPECT_NE(ReadText(outputs_[0]).find("is busy (written by another program)"), std::string::npos) << Dump();
  EXPECT_EQ(Dump().find("cannot open the database"), std::string::npos) << Dump();
  ExpectEachJobSentOnce({});
}

// A database that is not busy but cannot take the schema (a row that the
// unique index of config refuses) ends the start at once, as one that
// cannot be opened does: the start waits only for a database another
// program holds.
TEST_F(QueueFault, AWorkerWhoseDatabaseCannotTakeItsSchemaEndsItsStart) {
  jobs_ = 1;
  Queue(0, jobs_);
  const std::string script =
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "c.execute('DROP INDEX config_label')\n"
      "c.execute(\"INSERT INTO config VALUES ('', 'twice', 'a')\")\n"
      "c.execute(\"INSERT INTO config VALUES ('', 'twice', 'b')\")\n";
  Shell("python3 -c " + Quote(script) + " " + Quote((product_ / "kova.db").string()));
  StartWorker(0);
  const int status = WaitExitWithin(workers_[0], 60);
  EXPECT_EQ(status, 1) << Dump();
  if (status >= 0) workers_[0] = 0;  // else the fixture stops it
  EXPECT_NE(Dump().find("cannot open the database"), std::string::npos) << Dump();
  EXPECT_EQ(Dump().find("is busy"), std::string::npos) << Dump();
}

// The library that sets a process's clock ahead (libfaketime), or "".
std::string FakeTimeLibrary() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/faketime"}) {
    const std::string lib = std::string(dir) + "/libfaketime.so.1";
    if (fs::exists(lib)) return lib;
  }
  return "";
}

// A worker whose clock is ahead of the other's by half the clock tolerance
// (and by more than the lease's renewal margin) takes none of the other's
// faxes on the line as a dead worker's.
TEST_F(QueueFault, AWorkerWhoseClockIsAheadWithinTheToleranceSendsNoFaxTwice) {
  const std::string faketime = FakeTimeLibrary();
  if (faketime.empty()) GTEST_SKIP() << "libfaketime is not installed";
  SetLease(10, 30);
  jobs_ = 4;
  Queue(0, jobs_);
  StartWorker(0, {}, LongFaxes(jobs_, 25));
  ASSERT_TRUE(WaitOnTheLine(jobs_, 60)) << Dump();
  StartWorker(1, {"LD_PRELOAD=" + faketime, "FAKETIME=+15s", "FAKETIME_NO_CACHE=1",
                  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  const fs::path ahead = outputs_.back();
  for (int i = 0; i < 600 && ReadText(ahead).find("\npass 2 ") == std::string::npos; ++i) usleep(50000);
  ASSERT_NE(ReadText(ahead).find("\npass 2 "), std::string::npos) << Dump();
  EXPECT_TRUE(WaitAllFinished(90)) << Dump();
  StopWorkers();
  ExpectEachJobSentOnce({});
}

// A clock tolerance that is no number of seconds in range keeps the default:
// a typo never turns the tolerance off.
TEST_F(QueueFault, AClockToleranceThatIsNoNumberKeepsTheDefault) {
  const struct {
    const char* text;
    int32_t seconds;
  } cases[] = {{"", kFaxQueueToleranceDefault},    {"abc", kFaxQueueToleranceDefault},
               {"-5", kFaxQueueToleranceDefault},  {"86401", kFaxQueueToleranceDefault},
               {"0", 0},                           {"30", 30}};
  for (const auto& c : cases) {
    ProfileSetString("pagejobs", "clock_tolerance", c.text);
    EXPECT_EQ(FaxQueueToleranceSeconds(), c.seconds) << "'" << c.text << "'";
  }
}

// A try that failed (busy) is due again a minute later, on the clock of the
// lease: a worker in another time zone takes it neither before its time nor
// hours late.
struct Zones {
  const char* writer;
  const char* reader;
};

void PrintTo(const Zones& z, std::ostream* os) { *os << z.writer << " to " << z.reader; }

class QueueRetry : public QueueFault, public ::testing::WithParamInterface<Zones> {};

TEST_P(QueueRetry, ARetryIsTakenAtItsTimeByAWorkerInAnotherTimeZone) {
  jobs_ = 1;
  Queue(0, jobs_);
  ASSERT_EQ(HostDbExec(db_, "UPDATE pagejobs SET repeat_timeout=1"), 1);
  StartWorker(0, {std::string("TZ=") + GetParam().writer}, {"--fax", "0x3491"});
  const std::string tried = "SELECT count(*) AS n FROM pagejobs WHERE status=602 AND repeat_count=1";
  for (int i = 0; i < 600 && Count(tried) != 1; ++i) usleep(100000);
  ASSERT_EQ(Count(tried), 1) << Dump();
  const auto failedAt = std::chrono::steady_clock::now();
  StopWorkers();
  StartWorker(1, {std::string("TZ=") + GetParam().reader});
  // Not before its time (a minute after the try, with a margin).
  while (std::chrono::steady_clock::now() - failedAt < std::chrono::seconds(50)) {
    ASSERT_EQ(Count(tried), 1) << "tried again early:\n" << Dump();
    usleep(250000);
  }
  // Nor late.
  EXPECT_TRUE(WaitAllFinished(40)) << Dump();
  StopWorkers();
  EXPECT_EQ(Count("SELECT count(*) AS n FROM pagejobs WHERE status=200 AND repeat_count=268435458"), 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Zones, QueueRetry,
                         ::testing::Values(Zones{"UTC", "Asia/Tokyo"}, Zones{"Asia/Tokyo", "UTC"}),
                         [](const ::testing::TestParamInfo<Zones>& info) {
                           return info.index == 0 ? std::string("WrittenInUtcReadInTokyo")
                                                  : std::string("WrittenInTokyoReadInUtc");
                         });

}  // namespace
