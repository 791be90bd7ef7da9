// The database busy (another connection holds its write lock) or not there
// at all: dialogs end cleanly and keep what they made; the queue worker of
// `kvhost serve` takes its jobs up again once the database is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <fstream>
#include <thread>

#include "faults_fixture.h"
#include "faxqueue.h"
#include "host_db.h"
#include "host_dialog.h"
#include "host_fax.h"
#include "host_requests.h"
#include "host_scenario.h"
#include "host_setup.h"
#include "host_testkit.h"
#include "log.h"
#include "profile.h"

namespace {

using faults::Has;
using faults::Lines;
namespace fs = std::filesystem;

// A connection of its own to the database file that takes the write lock
// (BEGIN IMMEDIATE) and gives it back on Release or when it goes.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) == SQLITE_OK)
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  bool held() const { return held_; }
  // Runs a statement inside the held transaction.
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  void Release() {
    if (held_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// The embedded database's connection string with a busy time-out of
// timeoutMs instead of the host's ten seconds.
std::string ConnectionWithTimeout(const fs::path& file, int timeoutMs) {
  std::string connection = HostDbSqliteConnection(file.string());
  const std::string standard = "Timeout=10000";
  connection.replace(connection.find(standard), standard.size(), "Timeout=" + std::to_string(timeoutMs));
  return connection;
}

// A voice message left in the mailbox 200 (tests/e2e/answer/deposit.scn),
// run in this process on a database of the test's own.
class DatabaseFault : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(HostScenarioLoad((e2e::kScenarioRoot / "answer" / "deposit.scn").string(), KOVA_BIN_DIR,
                                 &scenario_, &error))
        << error;
    ASSERT_FALSE(HostSetupProductFolder().empty());
    char product[260];
    ASSERT_TRUE(CommonAppDataDir(product, sizeof product));
    product_ = product;
    // The record folder of the product folder: the host context of an earlier
    // test in this process may have named a folder of its own in the profile.
    ProfileSetString("tts", "pcm_record", (product_ / "record").string().append("/").c_str());
    for (const auto& v : scenario_.profile) ProfileSetString(v.section.c_str(), v.key.c_str(), v.value.c_str());
    ASSERT_TRUE(HostSetupFolders());
    plugin_ = HostPluginLoad(scenario_.plugin);
    ASSERT_NE(plugin_, nullptr);
  }
  void TearDown() override { HostPluginUnload(plugin_); }

  // Opens the database at file with a busy time-out and the scenario's rows.
  HostDb* OpenDatabase(const fs::path& file, int timeoutMs) {
    HostDb* db = HostDbOpen(ConnectionWithTimeout(file, timeoutMs));
    EXPECT_NE(db, nullptr);
    if (!db) return nullptr;
    EXPECT_TRUE(HostDbApplySchema(db));
    for (const std::string& sql : scenario_.sql) EXPECT_TRUE(HostDbExec(db, sql.c_str())) << sql;
    return db;
  }
  static Lines Rows(HostDb* db, const char* sql) {
    Lines rows;
    const int h = HostDbQuery(db, sql);
    while (h > 0 && HostDbFetch(h)) rows.push_back(HostDbGetColumn(h, 0) ? HostDbGetColumn(h, 0) : "NULL");
    if (h > 0) HostDbCloseHandle(h);
    return rows;
  }

  HostScenario scenario_;
  fs::path product_;
  HostPlugin* plugin_ = nullptr;
};

// The message is kept whether or not the call-log row can be written: the
// recording, its MP3 and WAV and the mail are there; a lock held past the
// busy time-out costs the row, with a log line that says so, and a short
// one costs nothing.
TEST_F(DatabaseFault, AMessageLeftWhileTheDatabaseIsBusyIsKeptAndMailed) {
  struct Case {
    const char* what;
    int timeoutMs;     // the host's busy time-out
    int releaseAfterMs;  // the other connection commits after this long; -1 after the call
    bool rowWritten;
  };
  const Case cases[] = {{"a lock held past the time-out", 100, -1, false},
                        {"a lock given back within the time-out", 10000, 800, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(product_ / "record");
    fs::remove_all(product_ / "mail.out");
    fs::create_directories(product_ / "record");
    const fs::path file = faults::Scratch("busy") / "kova.db";
    HostDb* db = OpenDatabase(file, c.timeoutMs);
    ASSERT_NE(db, nullptr);
    {
      WriteLock lock(file);
      ASSERT_TRUE(lock.held());
      std::thread release;
      if (c.releaseAfterMs >= 0)
        release = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
          lock.Release();
        });
      const HostCallReport report = HostOfferCall(plugin_, scenario_.setup, db);
      if (release.joinable()) release.join();
      const Lines& t = report.transcript;
      EXPECT_TRUE(report.failure.empty());
      EXPECT_TRUE(Has(t, "record end /record/")) << faults::Dump(t);
      EXPECT_TRUE(Has(t, "play text \"P p_thankyou\"")) << faults::Dump(t);
      EXPECT_TRUE(t.back().find(" end") != std::string::npos) << faults::Dump(t);
    }
    const Lines files = faults::FilesIn(product_ / "record");
    ASSERT_EQ(files.size(), 3u) << faults::Dump(files);
    const std::string name = files[0].substr(0, files[0].rfind('.'));
    EXPECT_EQ(files, (Lines{name + ".mp3", name + ".pcm", name + ".wav"}));
    EXPECT_EQ(e2e::Shell("soxi -e " + e2e::Quote((product_ / "record" / (name + ".wav")).string())), "A-law\n");
    const Lines mails = faults::FilesIn(product_ / "mail.out");
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(e2e::ReadText(product_ / "mail.out" / mails[0]).find(name + ".mp3"), std::string::npos);
    const Lines rows = Rows(db, "SELECT record FROM logfile");
    if (c.rowWritten) {
      EXPECT_EQ(rows, Lines{name});
    } else {
      EXPECT_TRUE(rows.empty()) << faults::Dump(rows);
      EXPECT_TRUE(faults::Logged("error: ODBC: statement failed: ")) ;
      EXPECT_TRUE(faults::Logged("database is locked"));
    }
    HostDbClose(db);
  }
}

// No database at all (the host lost it): every statement fails; the call
// is still answered and ends on its own.
TEST_F(DatabaseFault, ACallWithoutADatabaseEndsCleanly) {
  const HostCallReport report = HostOfferCall(plugin_, scenario_.setup, nullptr);
  const Lines& t = report.transcript;
  EXPECT_TRUE(report.failure.empty());
  EXPECT_TRUE(Has(t, "play ")) << faults::Dump(t);
  EXPECT_TRUE(Has(t, "hangup") || Has(t, "caller hangs up")) << faults::Dump(t);
  EXPECT_TRUE(t.back().find(" end") != std::string::npos) << faults::Dump(t);
  EXPECT_TRUE(faults::Logged("error: kvhost: no database for the dialog \"KOVATEL Voicemail\" from \"0301234567\""));
}

// A folder for kvhost serve with pagejobs and txpage's stand-in (which goes
// by txpage's file name, as pagejobs submits to it), a profile with the
// extra lines, and a database with one due job.
struct ServeFolder {
  fs::path root, product, plugins, file;
  explicit ServeFolder(const std::string& name, const std::string& profile = "") {
    root = faults::Scratch(name);
    product = root / "KOVATEL";
    plugins = root / "plug";
    file = product / "kova.db";
    fs::create_directories(product);
    fs::create_directories(plugins);
    fs::copy_file(fs::path(KOVA_BIN_DIR) / "pagejobs.kvd", plugins / "pagejobs.kvd");
    fs::copy_file(fs::path(KOVA_BIN_DIR) / "txpage_standin.kvd", plugins / "txpage.kvd");
    std::ofstream(product / "kova.kvp") << profile << "[spool]\nfax.out=" << (root / "fax.out").string() << "/\n"
                                        << "[kvhost]\nodbc=" << ConnectionWithTimeout(file, 100) << "\n";
    HostDb* db = HostDbOpen(ConnectionWithTimeout(file, 100));
    EXPECT_NE(db, nullptr);
    if (!db) return;
    EXPECT_TRUE(HostDbApplySchema(db));
    EXPECT_TRUE(HostDbExec(db, "INSERT INTO pagejobs ([guid],[status],[options],[filename],[source],[target],"
                               "[auth_type],[userid],[repeat_count],[repeat_max],[repeat_timeout]) VALUES "
                               "('job-1',0,160,'F-job-1','0301','0049301','1','u1',0,3,10)"));
    HostDbClose(db);
  }
  // Starts kvhost serve on the folder, its output into out; its process.
  pid_t Start(const fs::path& out, const fs::path& standin) const {
    const pid_t host = fork();
    if (host == 0) {
      setenv("KOVA_COMMON_APPDATA", root.c_str(), 1);
      setenv("KOVA_TXPAGE_STANDIN_LOG", standin.c_str(), 1);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(KOVA_BIN_DIR "/kvhost", "kvhost", "serve", (plugins / "pagejobs.kvd").c_str(),
            (plugins / "txpage.kvd").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return host;
  }
};

// kvhost serve with pagejobs: while another connection holds the write
// lock, each pass fails to claim the due job (logged) and the host goes on;
// once the lock is given back, the job is submitted, once.
TEST(DatabaseFaultServe, TheQueueWorkerTakesItsJobUpWhenTheDatabaseIsBack) {
  const ServeFolder serve("serve");
  const fs::path& root = serve.root;
  const fs::path file = serve.file;

  // The worker sees the due job but cannot claim it while the lock is held.
  const fs::path standin = root / "standin.log", out = root / "serve.out";
  WriteLock lock(file);
  ASSERT_TRUE(lock.held());
  const pid_t host = serve.Start(out, standin);
  ASSERT_GT(host, 0);
  auto waitFor = [&](const fs::path& path, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (e2e::ReadText(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Passes run and fail while the lock is held: the host lives on.
  const bool failed = waitFor(out, "ODBC error: UPDATE", 20) && waitFor(out, "pass 2 ", 20);
  lock.Release();
  const bool sent = failed && waitFor(standin, "guid=job-1 ", 20);
  // One more pass, so that a second submission would show.
  const bool more = sent && waitFor(out, "pass 4 ", 20);
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  const std::string output = e2e::ReadText(out);
  EXPECT_TRUE(failed) << output;
  EXPECT_NE(output.find("database is locked"), std::string::npos) << output;
  EXPECT_TRUE(sent) << output;
  EXPECT_TRUE(more) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_EQ(e2e::SplitLines(e2e::ReadText(standin)).size(), 1u) << e2e::ReadText(standin);

  HostDb* db = HostDbOpen(ConnectionWithTimeout(file, 1000));
  ASSERT_NE(db, nullptr);
  const int h = HostDbQuery(db, "SELECT status FROM pagejobs WHERE guid='job-1'");
  ASSERT_TRUE(HostDbFetch(h));
  EXPECT_STREQ(HostDbGetField(h, "status"), "200");
  HostDbCloseHandle(h);
  HostDbClose(db);
}

// kvhost serve runs for months: its log is rotated when it passes its size
// limit while the host runs, not only at the next start. Here the passes
// of a worker that cannot claim its job (the database stays write-locked)
// fill the log.
TEST(DatabaseFaultServe, ARunningHostRotatesItsLogPastItsLimit) {
  const ServeFolder serve("serve_rotate", "[main]\nmaxlogfilesize=2000\n");
  WriteLock lock(serve.file);
  ASSERT_TRUE(lock.held());
  const fs::path out = serve.root / "serve.out", logs = serve.product / "log";
  const pid_t host = serve.Start(out, serve.root / "standin.log");
  ASSERT_GT(host, 0);
  auto archives = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec))
      if (e.path().extension() == ".zip") found.push_back(e.path());
    return found;
  };
  std::vector<fs::path> made;
  for (int i = 0; i < 90 * 20 && made.empty(); ++i) {
    made = archives();
    if (made.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The host goes on into a new log.
  bool goesOn = false;
  for (int i = 0; i < 20 * 20 && !made.empty() && !goesOn; ++i) {
    goesOn = e2e::ReadText(logs / "kvhost.log").find("ODBC error") != std::string::npos;
    if (!goesOn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool running = kill(host, 0) == 0 && waitpid(host, nullptr, WNOHANG) == 0;
  kill(host, SIGTERM);
  int status = 0;
  waitpid(host, &status, 0);
  const std::string output = e2e::ReadText(out);
  ASSERT_FALSE(made.empty()) << output;
  EXPECT_TRUE(running);
  EXPECT_TRUE(goesOn);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Every line is kept whole across the archives (in the order of their
  // names, which is that of time) and the log the host went on into: each
  // archive holds the log alone and ends at a line's end, each line has its
  // stamp and no line end of another inside, and the stamps never go back.
  made = archives();
  std::sort(made.begin(), made.end());
  std::string all;
  for (const fs::path& archive : made) {
    SCOPED_TRACE(archive.filename().string());
    int listed = -1, unzipped = -1;
    EXPECT_EQ(e2e::Shell("unzip -Z1 " + e2e::Quote(archive.string()), &listed), "kvhost.log\n");
    EXPECT_EQ(listed, 0);
    const std::string archived = e2e::Shell("unzip -p " + e2e::Quote(archive.string()) + " kvhost.log", &unzipped);
    EXPECT_EQ(unzipped, 0);
    EXPECT_GT(archived.size(), 2000u);
    EXPECT_NE(archived.find("ODBC error: UPDATE"), std::string::npos) << archived;
    ASSERT_GE(archived.size(), 2u);
    EXPECT_EQ(archived.substr(archived.size() - 2), "\r\n");
    all += archived;
  }
  const std::string current = e2e::ReadText(logs / "kvhost.log");
  EXPECT_NE(current.find("ODBC error"), std::string::npos) << current;
  all += current;
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.substr(all.size() - 2), "\r\n");
  static const std::regex line("\\[(\\d\\d)\\.(\\d\\d)\\.(\\d{4}) (\\d\\d:\\d\\d:\\d\\d)\\] [^\\r\\n]*");
  std::string last;
  size_t lines = 0;
  for (size_t at = 0; at < all.size(); lines++) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) end = all.size();
    const std::string text = all.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << "line " << lines << " is not whole: " << text;
    const std::string stamp = m[3].str() + m[2].str() + m[1].str() + m[4].str();
    EXPECT_GE(stamp, last) << "line " << lines << " goes back in time: " << text;
    last = stamp;
    at = end + 2;
  }
}

// The fax queue on a database that cannot be written for a while: txpage
// and pagejobs in this process on a database whose busy time-out is short,
// another connection holding its write lock.
class QueueDatabaseFault : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string product = HostSetupProductFolder();
    ASSERT_FALSE(product.empty());
    product_ = product;
    fs::create_directories(product_ / "fax.out");
    ProfileSetString("spool", "fax.out", ((product_ / "fax.out").string() + "/").c_str());
    ProfileSetString("spool", "mail.out", ((product_ / "mail.out").string() + "/").c_str());
    ASSERT_TRUE(HostSetupFolders());
    file_ = product_ / "kova.db";
    db_ = HostDbOpen(ConnectionWithTimeout(file_, 100));
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(HostDbApplySchema(db_));
    // The product folder is the process's: a test that ran before in this
    // process leaves its rows and its outbox.
    for (const char* sql : {"DELETE FROM pagejobs", "DELETE FROM txpage", "DELETE FROM account",
                            "INSERT INTO account VALUES ('u100','Meier, Anna','ameier','Geheim','yes','yes','no','no')",
                            "INSERT OR REPLACE INTO config VALUES ('','number_prefix','0')",
                            "INSERT OR REPLACE INTO config VALUES ('','number_cc_prefix','0')"})
      ASSERT_TRUE(HostDbExec(db_, sql)) << sql;
    fs::remove_all(product_ / "outbox");
    fs::copy_file(e2e::kScenarioRoot / "txpage" / "twopage.tif", product_ / "fax.out" / "q1.tif",
                  fs::copy_options::overwrite_existing);
    txpage_ = faults::LoadPlugin("txpage.kvd");
    pagejobs_ = faults::LoadPlugin("pagejobs.kvd");
    ASSERT_NE(txpage_, nullptr);
    ASSERT_NE(pagejobs_, nullptr);
    HostRequestsRegister(txpage_, "txpage.kvd");
  }
  void TearDown() override {
    HostFaxSetSendHook(nullptr);
    HostRequestsWait();
    HostRequestsUnregisterAll();
    HostPluginUnload(txpage_);
    HostPluginUnload(pagejobs_);
    HostDbClose(db_);
  }
  // The queued job q1 with status, [changed] and [nexttry] as given.
  void Job(const std::string& status, const std::string& changed) {
    ASSERT_TRUE(HostDbExec(db_, ("INSERT INTO pagejobs ([guid],[status],[options],[filename],[target],[auth_type],"
                                 "[userid],[account],[repeat_count],[repeat_max],[repeat_timeout],[changed]) VALUES "
                                 "('{Q1}'," + status + ",32,'q1','0301234567','1','u100','Meier, Anna',0,3,10," +
                                 changed + ")").c_str()));
  }
  static HostCallSetup At(int64_t seconds, const char* name) {
    HostCallSetup setup = HostTestContext::DefaultSetup();  // 2026-01-05 12:00:00 UTC
    setup.dialogName = name;
    setup.startMs += seconds * 1000;
    return setup;
  }
  // One pass of pagejobs at the given second; the requests it submitted.
  std::vector<HostRequestReport> Pass(int64_t at) {
    HostRunDialog(pagejobs_, At(at, "pagejobs"), db_);
    return HostRequestsWait();
  }
  // The job's run as the host submits it, at the given second: its status
  // and transcript.
  std::pair<int32_t, Lines> Run(int64_t at) {
    RequestPacket p{};
    p.Version = 32;
    p.AuthType = 1;
    snprintf(p.User, sizeof p.User, "u100");
    snprintf(p.Guid, sizeof p.Guid, "{Q1}");
    p.Options = 0x120;
    p.RepeatMax = 3;
    Lines transcript;
    std::thread([&] {
      HostDialog* d = HostDialogCreate(At(at, "txpage"), db_);
      HostDialogBind(d);
      HostDialogHandOver(d, &p);
      txpage_->Start(HostDialogContext(d));
      transcript = HostDialogTranscript(d);
      HostDialogBind(nullptr);
      HostDialogDestroy(d);
    }).join();
    return {p.Status, transcript};
  }
  Lines Row() { return Rows("SELECT status || '|' || repeat_count || '|' || ifnull(nexttry, 'NULL') FROM pagejobs"); }
  Lines Rows(const char* sql) {
    Lines rows;
    const int h = HostDbQuery(db_, sql);
    while (h > 0 && HostDbFetch(h)) rows.push_back(HostDbGetColumn(h, 0) ? HostDbGetColumn(h, 0) : "NULL");
    if (h > 0) HostDbCloseHandle(h);
    return rows;
  }
  size_t Sent() { return faults::FilesIn(product_ / "outbox").size(); }

  fs::path product_, file_;
  HostDb* db_ = nullptr;
  HostPlugin* txpage_ = nullptr;
  HostPlugin* pagejobs_ = nullptr;
};

// A claimed job whose try cannot write its status (105) is not dialled. The
// run lets go of its claim once the database takes writes again: the job
// is due at once, held by no worker, and the next pass sends it, once.
TEST_F(QueueDatabaseFault, ATryWhoseStatusCannotBeWrittenIsNotDialledAndIsDueOnceLetGo) {
  Job("106", "'2026-01-05 12:00:30'");  // claimed by a pass of this process at 12:00:30
  const int64_t t0 = HostTestContext::DefaultSetup().startMs / 1000;
  ASSERT_TRUE(HostDbExec(db_, ("UPDATE pagejobs SET lease_until=" + std::to_string(t0 + 150) + ", worker='" +
                               FaxQueueWorkerId() + "'").c_str()));
  {
    WriteLock lock(file_);
    ASSERT_TRUE(lock.held());
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      lock.Release();
    });
    const auto [status, transcript] = Run(60);
    release.join();
    EXPECT_EQ(status, 500);
    EXPECT_FALSE(Has(transcript, "sendfax")) << faults::Dump(transcript);
  }
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(Row(), Lines{"0|0|NULL"});
  EXPECT_EQ(Rows("SELECT ifnull(worker, 'NULL') || '|' || ifnull(lease_until, 'NULL') FROM pagejobs"),
            Lines{"NULL|NULL"});
  const auto reports = Pass(70);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row(), Lines{"200|268435457|NULL"});
  EXPECT_EQ(Sent(), 1u);
  EXPECT_TRUE(Pass(400).empty());
}

// The database busy while the fax is on the line, for longer than its busy
// time-out: the archive row and the end of the try wait for it and are
// written once it is free.
TEST_F(QueueDatabaseFault, TheEndOfATryAndItsArchiveRowWaitForABusyDatabase) {
  Job("0", "NULL");
  std::unique_ptr<WriteLock> lock;
  std::thread release;
  HostFaxSetSendHook([&](DialogContext*) {
    HostFaxSetSendHook(nullptr);
    lock = std::make_unique<WriteLock>(file_);
    release = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      lock->Release();
    });
  });
  const auto reports = Pass(60);
  release.join();
  ASSERT_TRUE(lock && lock->held() == false);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row(), Lines{"200|268435457|NULL"});
  EXPECT_EQ(Rows("SELECT record || '|' || status FROM txpage"), Lines{"q1|0"});
  EXPECT_EQ(Sent(), 1u);
}

// The embedded database's file replaced by another one while the host runs:
// the host notices (a log line) and its statements reach the new file.
TEST(HostDatabaseFile, AReplacedFileIsNoticedAndConnectedAnew) {
  const fs::path root = faults::Scratch("replaced");
  const fs::path file = root / "kova.db";
  HostDb* db = HostDbOpen(HostDbSqliteConnection(file.string()));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(HostDbApplySchema(db));
  HostDbWatchFile(db, file.string());
  ASSERT_TRUE(HostDbExec(db, "INSERT INTO config VALUES ('', 'old', 'in the first file')"));
  // The file goes, with its write-ahead log, and a new one is made there.
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(file.string() + end);
  sqlite3* next = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &next), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(next, "CREATE TABLE config ([desc] TEXT, label TEXT, value TEXT);"
                               "INSERT INTO config VALUES ('', 'new', 'in the second file')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(next);
  const int h = HostDbQuery(db, "SELECT group_concat(label) AS labels FROM config");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(HostDbFetch(h));
  EXPECT_STREQ(HostDbGetField(h, "labels"), "new");
  HostDbCloseHandle(h);
  EXPECT_TRUE(faults::Logged("was replaced; connecting anew"));
  // Writes go to the new file.
  EXPECT_TRUE(HostDbExec(db, "INSERT INTO config VALUES ('', 'newer', 'in the second file')"));
  HostDbClose(db);
  ASSERT_EQ(sqlite3_open(file.c_str(), &next), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(next, "SELECT count(*) FROM config", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(next);
}

// The embedded database cannot be written when the host starts: it starts
// read-only (with a warning) since the schema is there, reads work, writes
// fail; once the file can be written again, so can the host.
TEST(HostDatabaseFile, ADatabaseReadOnlyAtStartIsUsedWhenItHoldsTheSchema) {
  ASSERT_FALSE(HostSetupProductFolder().empty());
  char product[260];
  ASSERT_TRUE(CommonAppDataDir(product, sizeof product));
  const std::string file = std::string(product) + "kova.db";
  // A new database: an earlier test in this process may have made one there
  // (its labels are unique).
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(file + end);
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(HostDbExec(db, "INSERT OR REPLACE INTO config VALUES ('', 'before', 'x')"));
  HostDbClose(db);
  // Root writes any file whatever its mode: the file is made immutable.
  if (e2e::Shell("chattr +i " + e2e::Quote(file) + " 2>&1 && echo ok") != "ok\n")
    GTEST_SKIP() << "chattr cannot make the database file immutable here";
  struct Writable {
    std::string file;
    ~Writable() { e2e::Shell("chattr -i " + e2e::Quote(file)); }
  } writable{file};
  db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(faults::Logged("cannot be written; starting without its schema's seed rows"));
  const int h = HostDbQuery(db, "SELECT value FROM config WHERE label='before'");
  ASSERT_GT(h, 0);
  ASSERT_TRUE(HostDbFetch(h));
  EXPECT_STREQ(HostDbGetField(h, "value"), "x");
  HostDbCloseHandle(h);
  EXPECT_FALSE(HostDbExec(db, "INSERT INTO config VALUES ('', 'while', 'x')"));
  e2e::Shell("chattr -i " + e2e::Quote(file));
  EXPECT_TRUE(HostDbExec(db, "INSERT OR REPLACE INTO config VALUES ('', 'after', 'x')"));
  HostDbClose(db);
}

}  // namespace
