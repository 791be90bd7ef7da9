// The host's requests and the fax queue end to end: pagejobs over the host's
// real database submits due rows to a stand-in txpage that records them.
#include "host_requests.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_db.h"
#include "host_jobholds.h"
#include "host_plugin.h"
#include "host_testkit.h"
#include "run_command.h"

namespace {

constexpr uint32_t kFirstRun = 0x20000000;

std::string Scratch(const std::string& name) {
  const char* tmp = getenv("KOVA_TEST_TMP");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

std::string Row(const std::string& guid, int status, uint32_t repeatCount, const std::string& nexttry,
                int auth, const std::string& userid, const std::string& account,
                const std::string& clientip, const std::string& target = "0049301",
                uint32_t options = 0xA0) {
  auto q = [](const std::string& v) { return v == "NULL" ? v : "'" + v + "'"; };
  return "INSERT INTO pagejobs ([guid],[status],[options],[filename],[source],[target],[auth_type],"
         "[userid],[account],[clientip],[repeat_count],[repeat_max],[repeat_timeout],[nexttry]) "
         "VALUES ('" + guid + "'," + std::to_string(status) + "," + std::to_string(options) +
         ",'F-" + guid + "','0301'," + q(target) + ",'" + std::to_string(auth) + "'," + q(userid) +
         "," + q(account) + "," + q(clientip) + "," + std::to_string(repeatCount) + ",3,10," +
         q(nexttry) + ")";
}

// Loads a plug-in once per process and keeps it: it is never unloaded (a
// plug-in's own log may run a writer thread in its code), and its record
// stays reachable, so the leak checker does not count it.
HostPlugin* KeptPlugin(const std::string& path) {
  static auto* kept = new std::map<std::string, HostPlugin*>;  // never destroyed
  HostPlugin*& plugin = (*kept)[path];
  if (!plugin) plugin = HostPluginLoad(path);
  return plugin;
}

// A product folder of its own with a profile that names the "/fax.out/"
// folder; set up before anything in the process reads the profile.
std::string ProductFolderWithProfile(const std::string& root) {
  EXPECT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "/KOVATEL'").c_str()), 0);
  std::ofstream(root + "/KOVATEL/kova.kvp") << "[spool]\nfax.out=" << root << "/fax.out/\n";
  setenv("KOVA_COMMON_APPDATA", root.c_str(), 1);
  return root;
}

class QueueTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    log_ = Scratch("txpage-standin-" + std::to_string(getpid()) + ".log");
    std::remove(log_.c_str());
    setenv("KOVA_TXPAGE_STANDIN_LOG", log_.c_str(), 1);
    pagejobs_ = KeptPlugin(KOVA_BIN_DIR "/pagejobs.kvd");
    txpage_ = KeptPlugin(KOVA_BIN_DIR "/txpage_standin.kvd");
    ASSERT_NE(pagejobs_, nullptr);
    ASSERT_NE(txpage_, nullptr);
    HostRequestsRegister(txpage_, "txpage.kvd");
  }
  void TearDown() override {
    HostRequestsWait();
    HostRequestsUnregisterAll();
  }
  // One pass of pagejobs at 2026-01-05 12:00 UTC (and seconds later); the
  // reports of what it submitted.
  std::vector<HostRequestReport> Pass(uint32_t hostFlags, int64_t seconds = 0,
                                      HostCallSetup setup = HostTestContext::DefaultSetup()) {
    setup.dialogName = "pagejobs";
    setup.hostFlags = hostFlags;
    setup.startMs += seconds * 1000;
    HostRunDialog(pagejobs_, setup, host_.db());
    return HostRequestsWait();
  }
  std::map<std::string, HostRequestReport> ByGuid(const std::vector<HostRequestReport>& reports) {
    std::map<std::string, HostRequestReport> m;
    for (const auto& r : reports) m[r.packet.Guid] = r;
    EXPECT_EQ(m.size(), reports.size()) << "a row was submitted twice";
    return m;
  }
  std::vector<std::string> StandinLines() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string Status(const std::string& guid) {
    auto rows = host_.Rows("SELECT status FROM pagejobs WHERE guid='" + guid + "'");
    return rows.empty() ? "" : rows[0];
  }

  std::string root_ = ProductFolderWithProfile(Scratch("queue-" + std::to_string(getpid())));
  HostTestContext host_;
  HostPlugin* pagejobs_ = nullptr;
  HostPlugin* txpage_ = nullptr;
  std::string log_;
};

}  // namespace

TEST_F(QueueTest, DueRowsAreSubmittedOnceWithTheirFields) {
  struct Case {
    const char* guid;
    int status;
    uint32_t repeatCount;
    const char* nexttry;
    const char* lease;  // the end of a working row's lease, seconds from the pass; "NULL"
    bool due;
  } cases[] = {
      {"new", 0, 0, "NULL", "NULL", true},
      {"queued", 210, 0, "NULL", "NULL", true},
      {"retry-past", 603, 1, "05.01.2026 11:59:00", "NULL", true},
      {"retry-future", 603, 1, "05.01.2026 12:01:00", "NULL", false},
      {"retry-2030", 603, 1, "01.02.2030 08:00:00", "NULL", false},   // later year, smaller day text
      {"retry-2025", 603, 1, "31.12.2025 23:00:00", "NULL", true},    // earlier year, larger day text
      {"finished", 200, 0x10000000 | 2, "NULL", "NULL", false},
      {"working-105", 105, 0, "NULL", "0", false},  // ends this very second
      {"working-103", 103, 0, "NULL", "119", false},
      {"preparing", 106, 0, "NULL", "60", false},
      {"ok-199", 199, 0, "NULL", "60", false},
      {"ended-200", 200, 1, "NULL", "60", true},  // not working: the lease holds nothing
      // A worker that died, or a status that could not be written: the
      // lease has run out, or the row was never claimed.
      // Its lease has been over for longer than the clock tolerance (a
      // minute); within the tolerance it still holds.
      {"lapsed-105", 105, 0, "NULL", "-61", true},
      {"lapsed-103", 103, 1, "NULL", "-86400", true},
      {"tolerated-105", 105, 0, "NULL", "-59", false},
      {"unclaimed-106", 106, 0, "NULL", "NULL", true},
  };
  // A worker that has passed for a lease: one that has just started takes
  // no other worker's hold (it cannot tell a dead worker from one that
  // could not write).
  EXPECT_TRUE(Pass(0, -130).empty());
  const int64_t t0 = HostTestContext::DefaultSetup().startMs / 1000;
  for (const Case& c : cases) {
    ASSERT_TRUE(host_.Exec(Row(c.guid, c.status, c.repeatCount, c.nexttry, 1, "u1", "acc", "10.1.2.3")));
    const std::string lease = std::string(c.lease) == "NULL" ? "NULL" : std::to_string(t0 + std::stoll(c.lease));
    ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET worker='elsewhere:1:1', lease_until=" + lease + " WHERE guid='" +
                           c.guid + "'"));
  }
  auto got = ByGuid(Pass(0));
  for (const Case& c : cases) EXPECT_EQ(got.count(c.guid) == 1, c.due) << c.guid;

  const HostRequestReport& r = got.at("new");
  EXPECT_TRUE(r.submitted);
  EXPECT_EQ(r.plugin, "txpage.kvd");
  EXPECT_EQ(r.origin, "10.1.2.3");
  EXPECT_EQ(r.packet.Version, 32u);
  EXPECT_EQ(r.packet.Options, 0x120u);  // the row's 0xA0 without 0x80, plus the host's 0x100
  EXPECT_EQ(r.packet.AuthType, 1);
  EXPECT_STREQ(r.packet.User, "u1");
  EXPECT_STREQ(r.packet.TargetId, "0049301");
  EXPECT_EQ(r.packet.RepeatMax, 3u);
  EXPECT_EQ(r.packet.RepeatAfter, 10u);
  EXPECT_EQ(r.packet.Status, 200);
  EXPECT_EQ(StandinLines().size(), got.size());
  EXPECT_EQ(Status("new"), "200");
  EXPECT_EQ(Status("retry-future"), "603");

  // The finished rows are not due again.
  EXPECT_TRUE(Pass(0).empty());
}

// A pass over more due jobs than the host has lines takes only as many as
// its lines and their waiting room (the rest stay due, held by no worker,
// for the next passes and the other workers) and runs them a line's worth
// at a time; every job still gets its one try.
TEST_F(QueueTest, DueJobsBeyondTheHostsLinesWaitForALine) {
  const int room = kHostRequestLines + kHostRequestWaiting;
  const int jobs = 2 * room + 8;
  for (int i = 0; i < jobs; ++i)
    ASSERT_TRUE(host_.Exec(
        Row("H" + std::to_string(100 + i), 0, 0, "", 0, "", "", "", "hold" + std::to_string(kHostRequestLines))));
  std::vector<size_t> taken;
  for (size_t all = 0; all < size_t(jobs) && taken.size() < 5; all += taken.back()) {
    taken.push_back(ByGuid(Pass(0, int64_t(taken.size()))).size());
    if (taken.size() == 1) {
      EXPECT_EQ(host_.Rows("SELECT count(*) FROM pagejobs WHERE status=0 AND worker IS NULL"),
                std::vector<std::string>{std::to_string(jobs - room)});
    }
  }
  EXPECT_EQ(taken, (std::vector<size_t>{size_t(room), size_t(room), 8}));
  int most = 0;
  for (const std::string& line : StandinLines()) {
    const size_t at = line.find(" at_once=");
    ASSERT_NE(at, std::string::npos) << line;
    most = std::max(most, std::stoi(line.substr(at + 9)));
  }
  EXPECT_EQ(StandinLines().size(), size_t(jobs));
  EXPECT_EQ(most, kHostRequestLines);  // all lines in use, and never more
  for (int i = 0; i < jobs; ++i) EXPECT_EQ(Status("H" + std::to_string(100 + i)), "200");
}

TEST_F(QueueTest, DirectoryLoginAndOrigin) {
  ASSERT_TRUE(host_.Exec(Row("iwa", 0, 0, "NULL", 2, "S-1-5-21-7", "DOM/jdoe/x", "NULL")));
  auto got = ByGuid(Pass(0));
  ASSERT_EQ(got.count("iwa"), 1u);
  const RequestPacket& p = got.at("iwa").packet;
  EXPECT_EQ(got.at("iwa").origin, "pagejobs.kvd");
  EXPECT_STREQ(p.IwaSid, "S-1-5-21-7");
  EXPECT_STREQ(p.IwaDomain, "DOM");
  EXPECT_STREQ(p.IwaName, "jdoe/x");
  EXPECT_STREQ(p.User, "");
  const auto lines = StandinLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("guid=iwa version=32 options=0x120 user= iwa_sid=S-1-5-21-7"),
            std::string::npos)
      << lines[0];
}

// A run that ends without taking its claim or letting go of it (the
// stand-in leaves a "slow" row as it is) leaves a hold that no live run
// owns: the next pass lets go of it, and the job is due again. Held by a
// worker that is gone, a row waits for the rest of its lease and the clock
// tolerance (two and one minutes by default), for a worker that starts as
// for one that runs, and then comes back.
TEST_F(QueueTest, AHoldWithoutALiveRunIsLetGoAndADeadWorkersRowComesBackAfterItsLease) {
  ASSERT_TRUE(host_.Exec(Row("slow", 0, 0, "NULL", 1, "u1", "acc", "NULL", "slow-0301")));
  EXPECT_EQ(Pass(0).size(), 1u);
  EXPECT_EQ(Status("slow"), "106");  // claimed: "Preparing", its run gone
  EXPECT_EQ(Pass(0, 1).size(), 1u);  // let go and claimed again
  const int64_t t0 = HostTestContext::DefaultSetup().startMs / 1000;
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET worker='elsewhere:1:1', lease_until=" + std::to_string(t0 + 120)));
  EXPECT_TRUE(Pass(kFirstRun, 60).empty());
  EXPECT_TRUE(Pass(0, 179).empty());
  EXPECT_EQ(Pass(kFirstRun, 181).size(), 1u);
  EXPECT_EQ(StandinLines().size(), 3u);
}

// The hour that repeats when summer time ends (Europe/Berlin, 25.10.2026,
// the second 02:05): a worker there holds its claims as at any other hour,
// and takes no row that another worker holds, whose [changed] it reads as
// written an hour later than it was.
TEST_F(QueueTest, AWorkerInTheHourThatRepeatsTakesNoLiveRow) {
  HostCallSetup berlin = HostTestContext::DefaultSetup();
  berlin.timeZone = "Europe/Berlin";
  berlin.startMs = int64_t(1792890300) * 1000;  // 2026-10-25 01:05:00 UTC, 02:05 CET
  const std::string soon = std::to_string(1792890300 + 60);
  ASSERT_TRUE(host_.Exec(Row("mine", 0, 0, "NULL", 1, "u1", "acc", "NULL", "slow-0301")));
  ASSERT_TRUE(host_.Exec(Row("theirs", 103, 1, "NULL", 1, "u1", "acc", "NULL")));
  // Another worker's try, written a minute ago: 02:04 CET, but 02:04 CEST to
  // a reader of the local time an hour ago.
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET changed='2026-10-25 02:04:00', worker='elsewhere:1:1', "
                         "lease_until=" + soon + " WHERE guid='theirs'"));
  auto got = ByGuid(Pass(kFirstRun, 0, berlin));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("mine"), 1u);
  // The claim stays with this process while a run of it holds the job (as
  // the host holds a request waiting for a line).
  HostJobHoldsTake("mine");
  for (int at : {1, 2, 30, 59, 61, 119}) EXPECT_TRUE(Pass(0, at, berlin).empty()) << at;
  EXPECT_EQ(Status("theirs"), "103");
  // Their lease has been over for the clock tolerance (a minute): the row
  // comes back; the claim stays.
  got = ByGuid(Pass(0, 121, berlin));
  HostJobHoldsDrop("mine");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("theirs"), 1u);
  EXPECT_EQ(Status("mine"), "106");
}

TEST_F(QueueTest, FirstRunMakesARowLeftAt105DueInTheSamePass) {
  ASSERT_TRUE(host_.Exec(Row("left", 105, 1, "NULL", 1, "u1", "acc", "NULL")));
  ASSERT_TRUE(host_.Exec(Row("done", 200, 0x10000000 | 1, "NULL", 1, "u1", "acc", "NULL")));
  auto got = ByGuid(Pass(kFirstRun));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("left"), 1u);
  EXPECT_EQ(Status("done"), "200");  // 200 and above are left alone
}

TEST_F(QueueTest, SubmitRequestRefusesAnUnknownPluginAndTheRowGoesBack) {
  ASSERT_TRUE(host_.Exec(Row("x", 0, 0, "NULL", 1, "u1", "acc", "NULL")));
  ASSERT_TRUE(host_.Exec(Row("y", 603, 1, "NULL", 1, "u1", "acc", "NULL")));
  HostRequestsUnregisterAll();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Pass(0).empty());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SubmitRequest for unknown plug-in txpage.kvd"), std::string::npos) << log;
  EXPECT_NE(log.find("pagejobs: error: the host refused the job x"), std::string::npos) << log;
  // Not left at "Preparing" until a restart: due again at the next pass.
  EXPECT_EQ(Status("x"), "0");
  EXPECT_EQ(Status("y"), "603");
  HostRequestsRegister(txpage_, "txpage.kvd");
  auto got = ByGuid(Pass(0));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(Status("x"), "200");
}

// Between the pass's due query and its claim of a row, the row changes: a
// client cancels it, another worker claims it, a try finishes it or puts it
// off. A trigger on the claim of the first row makes those changes at that
// very moment; the claim of each changed row must then find it no longer due.
TEST_F(QueueTest, AClaimTakesNoRowThatChangedSinceTheDueQuery) {
  for (const char* guid : {"a", "cancelled", "claimed", "finished", "putoff", "z"})
    ASSERT_TRUE(host_.Exec(Row(guid, 210, 0, "NULL", 1, "u1", "acc", "NULL")));
  ASSERT_TRUE(host_.Exec(
      "CREATE TRIGGER race AFTER UPDATE OF status ON pagejobs WHEN NEW.guid='a' AND NEW.status=106 "
      "BEGIN "
      "UPDATE pagejobs SET status=201, repeat_count=repeat_count|268435456 WHERE guid='cancelled'; "
      "UPDATE pagejobs SET status=106, lease_until=4102444800, worker='elsewhere:1:1' WHERE guid='claimed'; "
      "UPDATE pagejobs SET status=200, repeat_count=(repeat_count+1)|268435456 WHERE guid='finished'; "
      "UPDATE pagejobs SET status=603, nexttry='2099-01-01 00:00:00' WHERE guid='putoff'; "
      "END"));
  // The claim of "a" comes first, so every other row changes after the due
  // query read it.
  auto order = host_.Rows(
      "SELECT guid FROM pagejobs WHERE [repeat_count]<268435456 AND ([nexttry] IS NULL OR "
      "[nexttry]<NOW()) AND ([status]<100 OR [status]>=200)");
  ASSERT_FALSE(order.empty());
  ASSERT_EQ(order[0], "a");

  auto got = ByGuid(Pass(0));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("a"), 1u);
  EXPECT_EQ(got.count("z"), 1u);
  EXPECT_EQ(StandinLines().size(), 2u);
  // The other rows keep what was written into them.
  EXPECT_EQ(host_.Rows("SELECT guid, status, repeat_count FROM pagejobs ORDER BY guid"),
            (std::vector<std::string>{"a|200|268435457", "cancelled|201|268435456", "claimed|106|0",
                                      "finished|200|268435457", "putoff|603|0", "z|200|268435457"}));
}

TEST(HostRequests, ClientPacketsAreZeroedAndLoseRunNow) {
  HostTestContext host;
  ASSERT_TRUE(host.ok());
  HostPlugin* txpage = KeptPlugin(KOVA_BIN_DIR "/txpage_standin.kvd");
  ASSERT_NE(txpage, nullptr);
  struct Case {
    const char* address;
    uint32_t clientIp;
    int family;
  } cases[] = {{"192.168.0.7", 0x0700A8C0, 1}, {"[fe80::1%3]", 0, 2}};
  for (const Case& c : cases) {
    RequestPacket fields{};
    fields.Version = 32;
    fields.Options = 0x320;
    fields.ProgressCount = 77;
    fields.Status = 5;
    fields.ClientIp = 0x01010101;  // a client cannot choose its own address
    strcpy(fields.Guid, "g");
    strcpy(fields.TargetId, "slow-1");
    IpAddress client{};
    ASSERT_EQ(HostParseClientAddress(c.address, &client), 1);
    HostRequestReport r = HostRunClientRequest(txpage, fields, client, HostTestContext::DefaultSetup(), host.db());
    EXPECT_FALSE(r.submitted);
    EXPECT_EQ(r.packet.Options, 0x220u) << c.address;
    EXPECT_EQ(r.packet.ProgressCount, 1u);
    EXPECT_EQ(r.packet.Status, 200);
    EXPECT_EQ(r.packet.ClientIp, c.clientIp);
    EXPECT_EQ(r.packet.ClientAddress.Family, c.family);
    EXPECT_STREQ(r.packet.Guid, "g");
  }
  HostPluginUnload(txpage);
}

TEST(HostRequests, PacketFieldsByName) {
  const std::string longGuid(50, 'g');
  struct Case {
    const char* name;
    const char* value;
    int ok;
  } cases[] = {{"TargetId", "0301", 1}, {"Options", "0x120", 1}, {"Version", "32", 1},
               {"RepeatCount", "268435457", 1}, {"AuthType", "2", 1}, {"Options", "12x", 0},
               {"Options", "", 0}, {"Nope", "1", 0}, {"Guid", longGuid.c_str(), 1}};
  RequestPacket p{};
  for (const Case& c : cases) EXPECT_EQ(HostRequestSetField(&p, c.name, c.value), c.ok) << c.name;
  EXPECT_STREQ(p.TargetId, "0301");
  EXPECT_EQ(p.Options, 0x120u);
  EXPECT_EQ(p.Version, 32u);
  EXPECT_EQ(p.RepeatCount, 0x10000001u);
  EXPECT_EQ(p.AuthType, 2);
  EXPECT_EQ(std::string(p.Guid), std::string(39, 'g'));

  IpAddress a{};
  EXPECT_EQ(HostParseClientAddress("10.0.0.1", &a), 1);
  EXPECT_EQ(a.Family, 1);
  EXPECT_EQ(HostParseClientAddress("2001:db8::1", &a), 1);
  EXPECT_EQ(a.Family, 2);
  EXPECT_EQ(a.Address[15], 1);
  EXPECT_EQ(HostParseClientAddress("fe80::1%x", &a), 0);
  EXPECT_EQ(HostParseClientAddress("10.0.0", &a), 0);
}

TEST(HostRequests, ServeWorksTheQueueIntoRequestsOnceEach) {
  const std::string root = ProductFolderWithProfile(Scratch("serve-" + std::to_string(getpid())));
  const std::string plugins = root + "/plug";
  ASSERT_EQ(system(("mkdir -p '" + plugins + "'").c_str()), 0);
  // The stand-in goes by txpage's file name, as SubmitRequest names it.
  ASSERT_EQ(system(("cp " KOVA_BIN_DIR "/pagejobs.kvd '" + plugins + "/pagejobs.kvd' && cp " KOVA_BIN_DIR
                    "/txpage_standin.kvd '" + plugins + "/txpage.kvd'").c_str()), 0);
  HostDb* db = HostDbOpen(HostDbSqliteConnection(root + "/KOVATEL/kova.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(HostDbApplySchema(db));
  for (const std::string& sql :
       {Row("a", 0, 0, "NULL", 1, "u1", "acc", "10.0.0.1"),
        Row("b", 603, 1, "01.01.2020 00:00:00", 2, "S-1", "D/n", "NULL"),
        Row("c", 0, 0, "NULL", 1, "u1", "acc", "NULL", "slow-1"),   // its try never begins
        Row("d", 0, 0, "01.01.2099 00:00:00", 1, "u1", "acc", "NULL"),  // not due yet
        Row("e", 105, 0, "NULL", 1, "u1", "acc", "NULL")})  // left working: reset at start
    ASSERT_TRUE(HostDbExec(db, sql.c_str())) << sql;
  HostDbClose(db);

  const std::string log = root + "/standin.log";
  const std::string command = "KOVA_COMMON_APPDATA='" + root + "' KOVA_TXPAGE_STANDIN_LOG='" + log +
                              "' " KOVA_BIN_DIR "/kvhost serve --passes 3 '" + plugins +
                              "/pagejobs.kvd' '" + plugins + "/txpage.kvd' 2>/dev/null";
  int status = -1;
  const std::string text = testkit::RunCommand(command, &status);
  ASSERT_EQ(status, 0) << text;

  std::map<std::string, int> seen;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find("guid=");
    ASSERT_NE(eq, std::string::npos);
    seen[line.substr(eq + 5, line.find(' ') - eq - 5)]++;
    EXPECT_NE(line.find("options=0x120"), std::string::npos) << line;
  }
  // c's run leaves its claim as it is: each later pass lets go of it and
  // submits it again, and the worker lets go of it when it ends.
  EXPECT_GE(seen["c"], 2) << text;
  seen.erase("c");
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"e", 1}})) << text;
  EXPECT_NE(text.find("request end status 200"), std::string::npos) << text;

  db = HostDbOpen(HostDbSqliteConnection(root + "/KOVATEL/kova.db"));
  ASSERT_NE(db, nullptr);
  const int h = HostDbQuery(db, "SELECT guid, status FROM pagejobs ORDER BY guid");
  std::string states;
  while (HostDbFetch(h)) states += std::string(HostDbGetField(h, "guid")) + "=" + HostDbGetField(h, "status") + " ";
  HostDbCloseHandle(h);
  HostDbClose(db);
  EXPECT_EQ(states, "a=200 b=200 c=0 d=0 e=200 ");
}

// Two hosts work one queue: every row is sent once. The rows come after both
// have made their first pass (whose reset of working rows assumes that no
// other worker is running), so that only the claims decide.
TEST(HostRequests, TwoServesOnOneDatabaseSubmitEachRowOnce) {
  const std::string root = ProductFolderWithProfile(Scratch("serve-two-" + std::to_string(getpid())));
  const std::string plugins = root + "/plug";
  ASSERT_EQ(system(("mkdir -p '" + plugins + "' && cp " KOVA_BIN_DIR "/pagejobs.kvd '" + plugins +
                    "/pagejobs.kvd' && cp " KOVA_BIN_DIR "/txpage_standin.kvd '" + plugins + "/txpage.kvd'")
                       .c_str()),
            0);
  HostDb* db = HostDbOpen(HostDbSqliteConnection(root + "/KOVATEL/kova.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(HostDbApplySchema(db));

  const std::string log = root + "/standin.log";
  const std::string command = "KOVA_COMMON_APPDATA='" + root + "' KOVA_TXPAGE_STANDIN_LOG='" + log +
                              "' " KOVA_BIN_DIR "/kvhost serve --passes 8 '" + plugins +
                              "/pagejobs.kvd' '" + plugins + "/txpage.kvd' 2>/dev/null";
  FILE* hosts[2] = {popen(command.c_str(), "r"), popen(command.c_str(), "r")};
  ASSERT_NE(hosts[0], nullptr);
  ASSERT_NE(hosts[1], nullptr);
  std::string text[2];
  char line[4096];
  for (int i = 0; i < 2; ++i) {
    while (fgets(line, sizeof line, hosts[i])) {
      text[i] += line;
      if (strncmp(line, "pass 1 ", 7) == 0 && strstr(line, " end")) break;
    }
  }
  constexpr int kRows = 200;
  for (int n = 0; n < kRows; ++n)
    ASSERT_TRUE(HostDbExec(db, Row("r" + std::to_string(n), 0, 0, "NULL", 1, "u1", "acc", "NULL").c_str()));
  for (int i = 0; i < 2; ++i) {
    for (size_t n; (n = fread(line, 1, sizeof line, hosts[i])) > 0;) text[i].append(line, n);
    EXPECT_EQ(pclose(hosts[i]), 0) << text[i];
  }

  std::map<std::string, int> seen;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) {
    const size_t eq = l.find("guid=");
    ASSERT_NE(eq, std::string::npos) << l;
    seen[l.substr(eq + 5, l.find(' ') - eq - 5)]++;
  }
  EXPECT_EQ(int(seen.size()), kRows);
  for (const auto& [guid, times] : seen) EXPECT_EQ(times, 1) << guid << " was sent " << times << " times";
  const int h = HostDbQuery(db, "SELECT count(*) AS n FROM pagejobs WHERE status=200");
  ASSERT_TRUE(HostDbFetch(h));
  EXPECT_EQ(HostDbGetInt(h, "n"), kRows);
  HostDbCloseHandle(h);
  HostDbClose(db);
}

TEST(HostRequests, ScenarioWithAClientRequest) {
  const std::string root = Scratch("scenario-request-" + std::to_string(getpid()));
  ASSERT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()), 0);
  {
    std::ofstream scn(root + "/request.scn");
    scn << "[call]\nplugin = " KOVA_BIN_DIR "/txpage_standin.kvd\nname = txpage1\n"
           "start = 2026-03-02 14:05:00\n"
           "[request]\nversion = 32\nTargetId = slow-0301\nGuid = {A}\nOptions = 0x1A0\n"
           "client = 192.168.0.7\n";
  }
  const std::string log = root + "/standin.log";
  const std::string command = "KOVA_COMMON_APPDATA='" + root + "' KOVA_TXPAGE_STANDIN_LOG='" + log +
                              "' " KOVA_BIN_DIR "/kvhost run '" + root + "/request.scn' 2>&1";
  int status = -1;
  const std::string text = testkit::RunCommand(command, &status);
  ASSERT_EQ(status, 0) << text;
  EXPECT_NE(text.find("14:05:00.000 request txpage_standin.kvd from \"192.168.0.7\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("request end status 200"), std::string::npos) << text;
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("guid={A} version=32 options=0xa0 "), std::string::npos) << line;  // 0x100 gone

  // A scenario naming a field that a packet does not have is refused.
  {
    std::ofstream scn(root + "/bad.scn");
    scn << "[call]\nplugin = " KOVA_BIN_DIR "/txpage_standin.kvd\n[request]\nNoSuchField = 1\n";
  }
  EXPECT_NE(system((KOVA_BIN_DIR "/kvhost run '" + root + "/bad.scn' 2>/dev/null >/dev/null").c_str()), 0);
}

TEST(HostRequests, ServeSkipsRowsWithoutAFaxFolderAndEndsCleanly) {
  // No spool.fax.out in the profile: pagejobs logs and skips the row. Its own
  // log keeps a writer thread in the plug-in's code, which must survive the
  // unload at the end of serve.
  const std::string root = Scratch("serve-nofolder-" + std::to_string(getpid()));
  ASSERT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "/KOVATEL'").c_str()), 0);
  std::ofstream(root + "/KOVATEL/kova.kvp") << "[spool]\nfax.out=\n";
  HostDb* db = HostDbOpen(HostDbSqliteConnection(root + "/KOVATEL/kova.db"));
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(HostDbApplySchema(db));
  ASSERT_TRUE(HostDbExec(db, Row("a", 0, 0, "NULL", 1, "u1", "acc", "NULL").c_str()));
  HostDbClose(db);
  const std::string command = "KOVA_COMMON_APPDATA='" + root + "' " KOVA_BIN_DIR
                              "/kvhost serve --passes 2 " KOVA_BIN_DIR "/pagejobs.kvd 2>&1";
  int status = -1;
  const std::string text = testkit::RunCommand(command, &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("error: spool/fax.out not specified"), std::string::npos) << text;
  EXPECT_EQ(text.find("submit"), std::string::npos) << text;
}
