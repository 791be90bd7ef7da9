// txpage through the host on a real database: logins, the queue road (job
// information, cancels, runs that pagejobs submits, retries by class, a
// cancel during a try, jobs sent once only), fax-to-mail, and two serve
// workers on one database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "convert.h"
#include "host_db.h"
#include "host_fax.h"
#include "host_plugin.h"
#include "host_requests.h"
#include "host_testkit.h"
#include "../faxdoc/photo_docs.h"

namespace fs = std::filesystem;

namespace {

const fs::path kTif = fs::path(KOVA_SOURCE_DIR) / "tests/e2e/txpage/twopage.tif";

std::string Scratch(const std::string& name) {
  const char* tmp = getenv("KOVA_TEST_TMP");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getpid());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

// The product folder with a profile naming the spool folders; set before
// anything in the process reads the profile. Every test of the process gets
// it afresh, with its log folder: each log (the host's, each plug-in's) makes
// that folder once per process and then only opens its file there.
std::string ProductFolder(const std::string& root) {
  fs::remove_all(root);
  fs::create_directories(root + "/KOVATEL/fax.out");
  fs::create_directories(root + "/KOVATEL/log");
  std::ofstream(root + "/KOVATEL/kova.kvp") << "[spool]\nfax.out=" << root << "/KOVATEL/fax.out/\nmail.out="
                                            << root << "/KOVATEL/mail.out/\n";
  setenv("KOVA_COMMON_APPDATA", root.c_str(), 1);
  return root + "/KOVATEL";
}

template <size_t N>
void Set(char (&field)[N], const std::string& value) {
  snprintf(field, N, "%s", value.c_str());
}

class TxpageTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    txpage_ = HostPluginLoad(KOVA_BIN_DIR "/txpage.kvd");
    pagejobs_ = HostPluginLoad(KOVA_BIN_DIR "/pagejobs.kvd");
    ASSERT_NE(txpage_, nullptr);
    ASSERT_NE(pagejobs_, nullptr);
    HostRequestsRegister(txpage_, "txpage.kvd");
    for (const char* sql : {
             "INSERT INTO account VALUES ('u100','Meier, Anna','ameier','Geheim','yes','yes','no','no')",
             "INSERT INTO account VALUES ('u200','Other, Otto','other','pw','yes','yes','no','no')",
             "INSERT INTO account VALUES ('u300','Nopass','nopass','','yes','yes','no','no')",
             "INSERT INTO account VALUES ('u400','Nameless','','','yes','yes','no','no')",
             "INSERT INTO config VALUES ('','number_prefix','0')",
             "INSERT INTO config VALUES ('','number_cc_prefix','0')",
             "INSERT INTO directory VALUES ('S-1-5-21-7','sAMAccountName','ameier.ad')"})
      ASSERT_TRUE(host_.Exec(sql)) << sql;
    document_ = ReadFile(kTif);
    ASSERT_FALSE(document_.empty());
  }
  void TearDown() override {
    HostFaxSetSendHook(nullptr);
    HostFaxSetOutcomes({});
    HostRequestsWait();
    HostRequestsUnregisterAll();
    HostPluginUnload(txpage_);
    HostPluginUnload(pagejobs_);
  }
  // A client's packet of user ameier, version 32.
  RequestPacket Packet(const std::string& guid = "", uint32_t options = 0, bool content = true) {
    RequestPacket p{};
    p.Version = 32;
    p.AuthType = 1;
    Set(p.User, "ameier");
    Set(p.Password, "Geheim");
    Set(p.TargetId, "0301234567");
    Set(p.SourceName, "Anna Meier");
    Set(p.Tsid, "+49 30 7654321");
    Set(p.Guid, guid);
    p.Options = options;
    p.RepeatMax = 3;
    p.RepeatAfter = 10;
    if (content) {
      p.ContentData = document_.data();
      p.ContentSize = uint32_t(document_.size());
    }
    return p;
  }
  HostCallSetup At(int64_t seconds) {
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.dialogName = "txpage";
    setup.startMs += seconds * 1000;
    return setup;
  }
  // A network client's request at the given second of the test day.
  HostRequestReport Client(const RequestPacket& p, int64_t at = 0) {
    IpAddress client{};
    HostParseClientAddress("192.168.0.7", &client);
    return HostRunClientRequest(txpage_, p, client, At(at), host_.db());
  }
  // A run of the job as the host submits it (0x100 set), on a dialog of its own.
  int32_t HostRun(const std::string& guid, int64_t at = 0) { return HostRunEnd(guid, at).Status; }
  // The same run with the packet's options and mail address; the packet the
  // host holds at the end (the request may have moved into a new one), its
  // document pointer as Start left it.
  RequestPacket HostRunEnd(const std::string& guid, int64_t at = 0, uint32_t options = 0x120,
                           const std::string& email = "") {
    RequestPacket p{};
    p.Version = 32;
    p.AuthType = 1;
    Set(p.User, "u100");
    Set(p.Guid, guid);
    Set(p.Email, email);
    p.Options = options;
    p.RepeatMax = 3;
    p.RepeatAfter = 10;
    RequestPacket end{};
    const HostCallSetup setup = At(at);
    std::thread([&] {
      HostDialog* d = HostDialogCreate(setup, host_.db());
      HostDialogBind(d);
      HostDialogHandOver(d, &p);
      txpage_->Start(HostDialogContext(d));
      end = *HostDialogContext(d)->Request;
      HostDialogBind(nullptr);
      HostDialogDestroy(d);
    }).join();
    return end;
  }
  // One pass of pagejobs at the given second; the requests it submitted.
  std::vector<HostRequestReport> Pass(int64_t at) {
    HostCallSetup setup = At(at);
    setup.dialogName = "pagejobs";
    HostRunDialog(pagejobs_, setup, host_.db());
    return HostRequestsWait();
  }
  std::string Row(const std::string& guid) {
    auto rows = host_.Rows("SELECT status, repeat_count, nexttry FROM pagejobs WHERE guid='" + guid + "'");
    return rows.empty() ? "" : rows[0];
  }
  size_t OutboxFiles() {
    const fs::path outbox = product_ + "/outbox";
    if (!fs::exists(outbox)) return 0;
    return size_t(std::distance(fs::directory_iterator(outbox), fs::directory_iterator()));
  }
  size_t FaxOutFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(product_ + "/fax.out")) n += e.is_regular_file();
    return n;
  }
  std::string Column(const std::string& guid, const std::string& column) {
    auto rows = host_.Rows("SELECT " + column + " FROM pagejobs WHERE guid='" + guid + "'");
    return rows.empty() ? "" : rows[0];
  }
  void EnableFaxToMail(const std::string& userid) {
    for (const char* setting : {"'f2mEnabled','yes'", "'f2mDomain','fax.example.com'", "'f2mFrom','fax@example.com'"}) {
      const std::string sql = "INSERT INTO config_local VALUES ('" + userid + "','*'," + setting + ")";
      ASSERT_TRUE(host_.Exec(sql)) << sql;
    }
  }
  // The host's log once it holds text: every plug-in's lines reach it
  // through that plug-in's own log writer, which runs at idle priority and
  // may lag behind the test (bounded wait).
  std::string LogWith(const std::string& text) {
    std::string log;
    for (int i = 0; i < 200; ++i) {
      log = ReadFile(product_ + "/log/test_host.log");
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }
  std::vector<fs::path> Mails() {
    std::vector<fs::path> found;
    if (fs::exists(product_ + "/mail.out"))
      for (const auto& e : fs::directory_iterator(product_ + "/mail.out")) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string product_ = ProductFolder(Scratch("txpage"));
  HostTestContext host_{HostTestContext::DefaultSetup(), product_};
  HostPlugin* txpage_ = nullptr;
  HostPlugin* pagejobs_ = nullptr;
  std::string document_;
};

}  // namespace

TEST_F(TxpageTest, Logins) {
  // After a login the request asks for a job that does not exist and has
  // no document: 400. A version 31 request goes out at once without pages: 600.
  struct Case {
    const char* what;
    uint32_t version;
    int32_t auth;
    const char* user;
    const char* password;
    uint32_t options;
    const char* sid;
    bool useAD;
    int32_t status;
  } cases[] = {
      {"user name and password", 32, 1, "ameier", "Geheim", 0x20, "", false, 400},
      {"password without regard to case", 32, 1, "ameier", "GEHEIM", 0x20, "", false, 400},
      {"wrong password", 32, 1, "ameier", "geheim!", 0x20, "", false, 401},
      {"unknown user", 32, 1, "nobody", "x", 0x20, "", false, 401},
      {"empty user name", 32, 1, "", "", 0x20, "", false, 401},
      {"empty stored password", 32, 1, "nopass", "", 0x20, "", false, 401},
      {"a client's 0x100 is no user id login", 32, 1, "u100", "", 0x120, "", false, 401},
      {"version 31 with directory login logs in by name", 31, 2, "ameier", "Geheim", 0, "", false, 600},
      {"directory login without AD", 32, 2, "", "", 0x20, "S-1-5-21-7", false, 403},
      {"directory login without a SID", 32, 2, "", "", 0x20, "", true, 401},
      {"directory login of an unknown SID", 32, 2, "", "", 0x20, "S-1-5-21-9", true, 403},
      {"directory login", 32, 2, "", "", 0x20, "S-1-5-21-7", true, 400},
      {"authentication type 3", 32, 3, "ameier", "Geheim", 0x20, "", false, 403},
  };
  for (const Case& c : cases) {
    host_.Exec(std::string("DELETE FROM config WHERE label='boolUseAD'"));
    if (c.useAD) host_.Exec("INSERT INTO config VALUES ('','boolUseAD','yes')");
    RequestPacket p = Packet("{LOGIN}", c.options, false);
    p.Version = c.version;
    p.AuthType = c.auth;
    Set(p.User, c.user);
    Set(p.Password, c.password);
    Set(p.IwaSid, c.sid);
    EXPECT_EQ(Client(p).packet.Status, c.status) << c.what;
  }
  // No password ever reaches the log, not even in the packet dump.
  RequestPacket dump = Packet("", 0, false);
  Set(dump.TargetId, "Info");
  EXPECT_EQ(Client(dump).packet.Status, 200);
  const std::string log = ReadFile(product_ + "/log/test_host.log");
  EXPECT_EQ(log.find("Geheim"), std::string::npos);
  EXPECT_EQ(log.find("GEHEIM"), std::string::npos);
}

TEST_F(TxpageTest, JobInformationCancelAndOwnership) {
  RequestPacket queue = Packet("{J1}", 0x20);
  HostRequestReport r = Client(queue);
  ASSERT_EQ(r.packet.Status, 210);
  EXPECT_EQ(Row("{J1}"), "0|0|NULL");  // status 0 whatever the client had, due at once
  EXPECT_EQ(host_.Rows("SELECT numpages, userid, account, clientip FROM pagejobs"),
            std::vector<std::string>{"2|u100|Meier, Anna|192.168.0.7"});

  // The job information, byte for byte; a row at status 0 reports 210.
  r = Client(Packet("{J1}", 0x20, false), 60);
  EXPECT_EQ(r.packet.Status, 211);
  EXPECT_EQ(r.response, "{\"RepeatCount\": 0, \"RepeatMax\": 3, \"DateChanged\": 1767614400, \"Status\": 210}");
  EXPECT_EQ(r.responseType, "application/json");

  // Another user neither sees nor cancels the job.
  RequestPacket other = Packet("{J1}", 0x220, false);
  Set(other.User, "other");
  Set(other.Password, "pw");
  r = Client(other, 120);
  EXPECT_EQ(r.packet.Status, 403);
  EXPECT_TRUE(r.response.empty());
  EXPECT_EQ(Row("{J1}"), "0|0|NULL");

  // The owner cancels it and gets its state in the same request.
  r = Client(Packet("{J1}", 0x220, false), 180);
  EXPECT_EQ(r.packet.Status, 211);
  EXPECT_EQ(r.response, "{\"RepeatCount\": 268435456, \"RepeatMax\": 3, \"DateChanged\": 1767614580, \"Status\": 201}");
  EXPECT_EQ(host_.Rows("SELECT status, record <> '' FROM txpage"), std::vector<std::string>{"201|1"});
  // Cancelling a finished job changes nothing: no second archive row, same state.
  r = Client(Packet("{J1}", 0x220, false), 240);
  EXPECT_EQ(r.response, "{\"RepeatCount\": 268435456, \"RepeatMax\": 3, \"DateChanged\": 1767614580, \"Status\": 201}");
  EXPECT_EQ(host_.Rows("SELECT COUNT(*) FROM txpage"), std::vector<std::string>{"1"});
  // A run of the cancelled job sends nothing.
  EXPECT_EQ(HostRun("{J1}", 300), 304);
  EXPECT_EQ(OutboxFiles(), 0u);
  // An empty GUID and a job without a document are refused.
  EXPECT_EQ(Client(Packet("", 0x20)).packet.Status, 400);
  RequestPacket notarget = Packet("{J2}", 0x20);
  Set(notarget.TargetId, "");
  EXPECT_EQ(Client(notarget).packet.Status, 604);
  RequestPacket junk = Packet("{J3}", 0x20);
  junk.ContentData = const_cast<char*>("not a fax document");
  junk.ContentSize = 18;
  EXPECT_EQ(Client(junk).packet.Status, 400);
  EXPECT_EQ(host_.Rows("SELECT COUNT(*) FROM pagejobs"), std::vector<std::string>{"1"});
}

TEST_F(TxpageTest, RetriesByClass) {
  ASSERT_EQ(Client(Packet("{R1}", 0x20)).packet.Status, 210);
  // No free line: the try does not count and the job is due again at once.
  HostFaxSetOutcomes({{false, 0x34A2, 1000, false}, {false, 0x3491, 1000, false}, {false, 0x3481, 1000, false}});
  auto reports = Pass(60);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 601);
  EXPECT_EQ(Row("{R1}"), "601|0|2026-01-05 12:01:01");
  // Busy: counted, the next try ten minutes later.
  reports = Pass(120);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 602);
  EXPECT_EQ(Row("{R1}"), "602|1|2026-01-05 12:12:01");
  EXPECT_TRUE(Pass(180).empty());  // not due yet
  // An unallocated number is not retried: the job ends with it and is archived.
  reports = Pass(800);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 604);
  EXPECT_EQ(Row("{R1}"), "604|268435458|NULL");
  EXPECT_EQ(host_.Rows("SELECT status FROM txpage"), std::vector<std::string>{"604"});
  EXPECT_TRUE(Pass(2000).empty());
  EXPECT_EQ(OutboxFiles(), 0u);
}

// A run that the host submitted for a due time of the job that has passed
// (a run that waited while another one tried the job) tries nothing before
// the job's next try: the wait between the tries holds, and the row stays
// as it is. At its time a run tries it.
TEST_F(TxpageTest, ARunBeforeTheNextTryIsDueTriesNothing) {
  ASSERT_EQ(Client(Packet("{N1}", 0x20)).packet.Status, 210);
  HostFaxSetOutcomes({{false, 0x3491, 1000, false}});
  const auto reports = Pass(60);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 602);
  EXPECT_EQ(Row("{N1}"), "602|1|2026-01-05 12:11:01");
  for (int64_t at : {61, 300, 660}) {
    EXPECT_EQ(HostRun("{N1}", at), 304) << at;
    EXPECT_EQ(Row("{N1}"), "602|1|2026-01-05 12:11:01") << at;
  }
  EXPECT_EQ(OutboxFiles(), 0u);
  EXPECT_EQ(HostRun("{N1}", 662), 200);
  EXPECT_EQ(Row("{N1}"), "200|268435458|NULL");
  EXPECT_EQ(OutboxFiles(), 1u);
}

TEST_F(TxpageTest, AJobIsSentOnceWhateverPassesAndRunsComeMeanwhile) {
  ASSERT_EQ(Client(Packet("{S1}", 0x20)).packet.Status, 210);
  int32_t duplicate = 0;
  size_t passed = 99;
  HostFaxSetSendHook([&](DialogContext*) {
    HostFaxSetSendHook(nullptr);
    // While the fax is on the line: pagejobs passes twice and another run
    // of the same job comes in.
    HostCallSetup setup = At(70);
    setup.dialogName = "pagejobs";
    HostRunDialog(pagejobs_, setup, host_.db());
    HostRunDialog(pagejobs_, setup, host_.db());
    passed = HostRequestsTakeFinished().size();
    duplicate = HostRun("{S1}", 75);
  });
  auto reports = Pass(60);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(passed, 0u);
  EXPECT_EQ(duplicate, 304);
  EXPECT_EQ(Row("{S1}"), "200|268435457|NULL");
  // Later passes and runs find the job finished.
  EXPECT_TRUE(Pass(120).empty());
  EXPECT_EQ(HostRun("{S1}", 180), 304);
  EXPECT_EQ(OutboxFiles(), 1u);
  EXPECT_EQ(host_.Rows("SELECT COUNT(*) FROM txpage"), std::vector<std::string>{"1"});
}

// A cancel while the fax is on the line never overwrites what the try
// writes: the reply shows the row as it is (on the line), a fax that goes
// out is sent and archived as sent, and a try that fails ends the job
// without another try, as cancelled in the row, the archive and the run's
// status alike. A cancel that cannot be written changes nothing, and its
// reply says that it did not take.
TEST_F(TxpageTest, ACancelDuringATryLeavesTheTryItsEnd) {
  struct Case {
    const char* guid;
    bool sent, cancelRefused;
    int32_t run;
    const char* row;
    std::vector<std::string> archive;
  };
  const Case cases[] = {
      {"{C1}", false, false, 201, "201|268435457|NULL", {"201"}},
      {"{C2}", true, false, 200, "200|268435457|NULL", {"0"}},
      {"{C3}", true, true, 200, "200|268435457|NULL", {"0"}},
      {"{C4}", false, true, 602, "602|1|2026-01-05 16:", {}},
  };
  int64_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    at += 3600;
    ASSERT_EQ(Client(Packet(c.guid, 0x20), at).packet.Status, 210);
    if (c.cancelRefused) {
      ASSERT_TRUE(host_.Exec("CREATE TRIGGER no_cancel BEFORE UPDATE OF cancelled ON pagejobs "
                             "BEGIN SELECT RAISE(ABORT, 'read-only'); END"));
    }
    HostFaxSetOutcomes({{c.sent, c.sent ? 0u : 0x3491u, 30000, false}});
    HostRequestReport cancel;
    HostFaxSetSendHook([&](DialogContext*) {
      HostFaxSetSendHook(nullptr);
      cancel = Client(Packet(c.guid, 0x220, false), at + 20);
    });
    auto reports = Pass(at);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].packet.Status, c.run);
    if (c.cancelRefused) {
      EXPECT_EQ(cancel.packet.Status, 500);
      EXPECT_EQ(cancel.response, "");
    } else {
      EXPECT_EQ(cancel.packet.Status, 211);
      EXPECT_NE(cancel.response.find("\"Status\": 103"), std::string::npos) << cancel.response;
    }
    EXPECT_EQ(Row(c.guid).substr(0, strlen(c.row)), c.row);
    EXPECT_EQ(host_.Rows("SELECT t.status FROM txpage t JOIN pagejobs p ON t.record = p.filename WHERE p.guid='" +
                         std::string(c.guid) + "'"),
              c.archive);
    if (c.cancelRefused) {
      ASSERT_TRUE(host_.Exec("DROP TRIGGER no_cancel"));
    }
  }
  // No pass sends a cancelled or sent job again.
  EXPECT_EQ(Pass(at + 3600).size(), 1u);  // the job whose cancel was refused
  EXPECT_EQ(OutboxFiles(), 3u);
}

// A cancel of a job in another worker's try before the line finishes it, so
// that try never dials; a job cancelled on the line whose worker died is
// finished as cancelled when it comes back, not sent again.
TEST_F(TxpageTest, ACancelFinishesEveryJobNotOnTheLine) {
  ASSERT_EQ(Client(Packet("{D1}", 0x20)).packet.Status, 210);
  ASSERT_EQ(Client(Packet("{D2}", 0x20)).packet.Status, 210);
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET status=105, repeat_count=1, worker='elsewhere:1:1', "
                         "lease_until=4102444800 WHERE guid='{D1}'"));
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET status=103, repeat_count=1, worker='elsewhere:1:1', "
                         "lease_until=0 WHERE guid='{D2}'"));
  std::string reply = Client(Packet("{D1}", 0x220, false), 10).response;
  EXPECT_NE(reply.find("\"Status\": 201"), std::string::npos) << reply;
  EXPECT_EQ(Row("{D1}"), "201|268435457|NULL");
  reply = Client(Packet("{D2}", 0x220, false), 10).response;
  EXPECT_NE(reply.find("\"Status\": 103"), std::string::npos) << reply;
  EXPECT_EQ(Column("{D2}", "cancelled"), "1");
  // The dead worker's row comes back, to a worker that has passed for a
  // lease (one that has just started cannot tell a dead worker from one
  // that could not write), and ends as cancelled.
  auto reports = Pass(60);
  if (reports.empty()) reports = Pass(200);  // this process's queue worker started at 60
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 201);
  EXPECT_EQ(Row("{D2}"), "201|268435457|NULL");
  EXPECT_TRUE(Pass(260).empty());
  EXPECT_EQ(OutboxFiles(), 0u);
  EXPECT_EQ(host_.Rows("SELECT status FROM txpage"), (std::vector<std::string>{"201", "201"}));
  // A job that does not exist is the client's mistake, not the server's.
  EXPECT_EQ(Client(Packet("{NONE}", 0x220, false), 10).packet.Status, 400);
}

// A job that an earlier version (without leases) left on the line may
// still be with a worker of that version: it is held for a lease and the
// clock tolerance from its last change, then taken up.
TEST_F(TxpageTest, ATryOfAnEarlierVersionIsHeldForALeaseFromItsLastChange) {
  ASSERT_EQ(Client(Packet("{U1}", 0x20)).packet.Status, 210);
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET status=103, repeat_count=1, changed=created, lease_until=NULL, "
                         "worker=NULL WHERE guid='{U1}'"));
  EXPECT_TRUE(Pass(5).empty());
  EXPECT_TRUE(Pass(170).empty());  // within the lease (120 s) and the tolerance (60 s)
  const auto reports = Pass(190);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(OutboxFiles(), 1u);
}

TEST_F(TxpageTest, FaxToMail) {
  for (const char* sql : {"INSERT INTO config_local VALUES ('u100','*','f2mEnabled','yes')",
                          "INSERT INTO config_local VALUES ('u100','*','f2mDomain','fax.example.com')",
                          "INSERT INTO config_local VALUES ('u100','*','f2mFrom','fax@example.com')",
                          "INSERT INTO config_local VALUES ('u200','*','f2mEnabled','yes')",
                          "INSERT INTO config_local VALUES ('u200','*','f2mFrom','fax@example.com')"})
    ASSERT_TRUE(host_.Exec(sql));
  const char* tmp = getenv("TMPDIR");
  ASSERT_NE(tmp, nullptr);
  auto tempFiles = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().rfind("fax", 0) == 0;
    return n;
  };
  HostRequestReport r = Client(Packet());
  EXPECT_EQ(r.packet.Status, 220);
  EXPECT_EQ(OutboxFiles(), 0u);  // nothing was dialled
  EXPECT_EQ(host_.Rows("SELECT phone_remote FROM txpage"), std::vector<std::string>{"0301234567"});
  // The mail to the gateway with the TIFF of two pages, headline stamped.
  std::vector<fs::path> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const fs::path tif = product_ + "/attached.tif";
  const std::string head = Shell(
      "python3 -c \"import email,email.policy,sys\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "print(m['from']+'|'+m['to']+'|'+m['subject'])\n"
      "for p in m.iter_attachments():\n"
      "  open(sys.argv[2],'wb').write(p.get_content()); print(p.get_content_type())\" '" +
      mails[0].string() + "' '" + tif.string() + "'");
  EXPECT_EQ(head, "fax@example.com|0301234567@fax.example.com|Internet-Fax Anna Meier +49 30 7654321\nimage/tiff\n");
  EXPECT_EQ(Shell("tiffinfo '" + tif.string() + "' 2>/dev/null | grep -c 'TIFF Directory'"), "2\n");
  EXPECT_EQ(tempFiles(), 0u);

  // No gateway domain: reported as failed, no mail, nothing left behind.
  RequestPacket p = Packet();
  Set(p.User, "other");
  Set(p.Password, "pw");
  EXPECT_EQ(Client(p).packet.Status, 609);
  // A number that is more than dial characters never becomes an address.
  p = Packet();
  Set(p.TargetId, "0301,x@evil.example");
  EXPECT_EQ(Client(p).packet.Status, 609);
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_EQ(tempFiles(), 0u);
}

// A document whose second page cannot be read (its directory lies beyond
// the file) converts only in part: fax to mail refuses it, names the page
// and reports the job as failed, as the other send paths do; no mail goes.
TEST_F(TxpageTest, FaxToMailRefusesADocumentThatCannotBeReadWhole) {
  EnableFaxToMail("u100");
  // The link from the first directory to the second.
  std::string damaged = document_;
  auto get = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint32_t(uint8_t(damaged[at + size_t(i)])) << (8 * i);
    return v;
  };
  ASSERT_EQ(damaged.substr(0, 2), "II");
  const size_t first = get(4, 4), link = first + 2 + 12 * get(first, 2);
  ASSERT_NE(get(link, 4), 0u);
  for (int i = 0; i < 4; ++i) damaged[link + size_t(i)] = char(0x7F);
  RequestPacket p = Packet();
  p.ContentData = damaged.data();
  p.ContentSize = uint32_t(damaged.size());
  EXPECT_EQ(Client(p).packet.Status, 609);
  EXPECT_TRUE(Mails().empty());
  const std::string log = LogWith("no fax2mail is sent");
  EXPECT_NE(log.find("fax error: page 2 of the document can't be read; 1 page read, the rest is lost"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("error: the document can't be read whole (1 page read); no fax2mail is sent"), std::string::npos)
      << log;
}

// A scanner's one-strip JPEG TIFF whose stream has stray bytes before a
// marker (libjpeg warns; no data are lost) goes to the gateway as the same
// TIFF without them does (it was refused, 609): the attached pages alike
// as libtiff's tiffcmp reads them.
TEST_F(TxpageTest, FaxToMailSendsAJpegTiffWithAWarningAboutWholeData) {
  EnableFaxToMail("u100");
  const fs::path dir = product_ + "/scan";
  fs::create_directories(dir);
  ASSERT_EQ(Shell("/usr/bin/convert -size 1600x2200 gradient:navy-orange '" + (dir / "scan.ppm").string() +
                  "' 2>&1 && cjpeg -quality 85 -sample 2x2 -outfile '" + (dir / "scan.jpg").string() + "' '" +
                  (dir / "scan.ppm").string() + "' 2>&1"),
            "");
  const std::string jpegText = ReadFile(dir / "scan.jpg");
  const std::vector<uint8_t> jpeg(jpegText.begin(), jpegText.end());
  std::vector<fs::path> attached;
  for (photos::Quirk quirk : {photos::kNone, photos::kExtraneousBytes}) {
    SCOPED_TRACE(quirk);
    const fs::path tif = dir / ("in" + std::to_string(quirk) + ".tif");
    photos::WriteJpegStripTiff(tif.string(), photos::WithQuirk(jpeg, quirk), 1600, 2200);
    document_ = ReadFile(tif);
    EXPECT_EQ(Client(Packet()).packet.Status, 220);
    std::vector<fs::path> mails = Mails();
    ASSERT_EQ(mails.size(), attached.size() + 1);
    attached.push_back(dir / ("attached" + std::to_string(quirk) + ".tif"));
    EXPECT_EQ(Shell("python3 -c \"import email,email.policy,sys\n"
                    "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
                    "for p in m.iter_attachments(): open(sys.argv[2],'wb').write(p.get_content())\" '" +
                    mails.back().string() + "' '" + attached.back().string() + "'"),
              "");
  }
  EXPECT_EQ(Shell("tiffinfo '" + attached[1].string() + "' 2>/dev/null | grep -c 'TIFF Directory'"), "1\n");
  EXPECT_EQ(Shell("tiffcmp '" + attached[0].string() + "' '" + attached[1].string() + "' 2>&1; echo $?"), "0\n");
  const std::string kept = "no data are lost, the picture is kept: Corrupt JPEG data: 3 extraneous bytes before marker 0xdb";
  EXPECT_NE(LogWith(kept).find(kept), std::string::npos);
}

TEST_F(TxpageTest, TheHostKeepsItsOwnPacketWhenItMovesTheRequest) {
  // The host moves the request into a new packet during SendFax: txpage
  // goes on with its copy and hands the result to the host's new packet.
  HostFaxSetOutcomes({{true, 0x3314, 1000, true}});
  HostRequestReport r = Client(Packet());
  EXPECT_EQ(r.packet.Status, 200);
  bool moved = false;
  for (const auto& l : r.transcript) moved |= l.find("request packet moved") != std::string::npos;
  EXPECT_TRUE(moved);
  EXPECT_EQ(host_.Rows("SELECT COUNT(*) FROM txpage"), std::vector<std::string>{"1"});
}

TEST(TxpageServe, TwoWorkersOnOneDatabaseSendEachFaxOnce) {
  const std::string product = ProductFolder(Scratch("txpage-serve"));
  const std::string root = fs::path(product).parent_path();
  std::vector<std::string> guids;
  {
    HostTestContext host(HostTestContext::DefaultSetup(), product);
    ASSERT_TRUE(host.ok());
    for (const char* sql : {"INSERT INTO account VALUES ('u100','Meier, Anna','ameier','Geheim','yes','yes','no','no')",
                            "INSERT INTO config VALUES ('','number_prefix','0')",
                            "INSERT INTO config VALUES ('','number_cc_prefix','0')"})
      ASSERT_TRUE(host.Exec(sql)) << sql;
    HostPlugin* txpage = HostPluginLoad(KOVA_BIN_DIR "/txpage.kvd");
    ASSERT_NE(txpage, nullptr);
    const std::string document = ReadFile(kTif);
    IpAddress client{};
    HostParseClientAddress("10.0.0.1", &client);
    for (int i = 0; i < 10; ++i) {
      RequestPacket p{};
      p.Version = 32;
      p.AuthType = 1;
      Set(p.User, "ameier");
      Set(p.Password, "Geheim");
      Set(p.TargetId, "030100" + std::to_string(i));
      Set(p.Guid, "{W" + std::to_string(i) + "}");
      p.Options = 0x20;
      p.RepeatMax = 3;
      p.ContentData = const_cast<char*>(document.data());
      p.ContentSize = uint32_t(document.size());
      ASSERT_EQ(HostRunClientRequest(txpage, p, client, HostTestContext::DefaultSetup(), host.db()).packet.Status,
                210);
      guids.push_back(p.Guid);
    }
    HostPluginUnload(txpage);
  }
  // Both start together on fresh rows, so neither resets the other's jobs.
  const std::string command = "KOVA_COMMON_APPDATA='" + root + "' " KOVA_BIN_DIR
                              "/kvhost serve --no-reset --passes 4 " KOVA_BIN_DIR
                              "/pagejobs.kvd " KOVA_BIN_DIR "/txpage.kvd 2>&1";
  std::string outA, outB;
  std::thread a([&] { outA = Shell(command); }), b([&] { outB = Shell(command); });
  a.join();
  b.join();
  HostDb* db = HostDbOpen(HostDbSqliteConnection(product + "/kova.db"));
  ASSERT_NE(db, nullptr);
  const int h = HostDbQuery(db, "SELECT status, repeat_count FROM pagejobs");
  int done = 0;
  while (HostDbFetch(h)) done += std::string(HostDbGetField(h, "status")) == "200" &&
                                 std::string(HostDbGetField(h, "repeat_count")) == "268435457";
  HostDbCloseHandle(h);
  HostDbClose(db);
  EXPECT_EQ(done, 10) << outA << outB;
  size_t sent = 0;
  for (const auto& e : fs::directory_iterator(product + "/outbox")) sent += e.path().extension() == ".sff";
  EXPECT_EQ(sent, 10u) << outA << outB;
}

TEST_F(TxpageTest, TargetPrefixes) {
  struct Case {
    const char* target;
    bool dump, simulated;
  } cases[] = {
      {"Info", true, false},       {"99999", true, false},  {"TEST0301", false, true},
      {"00000301", false, true},   {"x99999", false, false}, {"0300000", false, false},
  };
  for (const Case& c : cases) {
    RequestPacket p = Packet("", 0, false);
    Set(p.TargetId, c.target);
    if (c.dump) Set(p.Password, "wrong");  // a dump needs no login
    HostRequestReport r = Client(p);
    bool dialled = false;
    for (const auto& l : r.transcript) dialled |= l.find("sendfax") != std::string::npos;
    if (c.dump) {
      EXPECT_EQ(r.packet.Status, 200) << c.target;
      EXPECT_EQ(r.transcript.back().substr(0, 12), "12:00:01.000") << c.target;
    } else if (c.simulated) {
      // Busy one time in ten, else sent after 2 s and 10 to 19 steps (no
      // content: no second phase), without the line, archive or mail.
      EXPECT_TRUE(r.packet.Status == 200 || r.packet.Status == 602) << c.target << " " << r.packet.Status;
      if (r.packet.Status == 200) {
        const int seconds = std::stoi(r.transcript.back().substr(6, 2));
        EXPECT_GE(seconds, 13) << c.target;
        EXPECT_LE(seconds, 22) << c.target;
        EXPECT_EQ(r.packet.ProgressCount, uint32_t(seconds - 3)) << c.target;
      }
    } else {
      EXPECT_EQ(r.packet.Status, 600) << c.target;  // a real try, with no pages to send
    }
    EXPECT_EQ(dialled, !c.dump && !c.simulated) << c.target;
  }
  EXPECT_EQ(host_.Rows("SELECT COUNT(*) FROM txpage"), std::vector<std::string>{"0"});
}

TEST_F(TxpageTest, MailRulesOfFaxesSentAtOnce) {
  struct Case {
    uint32_t version, options;
    uint32_t reason;  // 0: sent; 0x3491 busy (tried again later); 0x3481 (the last try)
    bool mail;
  } cases[] = {
      {32, 0x4, 0x3491, true},   {32, 0x44, 0x3491, false}, {32, 0x44, 0x3481, true},
      {32, 0x40, 0x3491, false}, {32, 0x40, 0x3481, true},  {32, 0x2, 0x3491, false},
      {32, 0x0, 0x3491, true},   {17, 0x2, 0x3491, true},   {32, 0x2, 0, true},
      {32, 0x4, 0, false},       {32, 0x0, 0, true},        {17, 0x4, 0, true},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    HostFaxSetOutcomes({c.reason ? HostFaxOutcome{false, c.reason, 1000, false} : HostFaxOutcome{}});
    RequestPacket p = Packet("", c.options);
    p.Version = c.version;
    Set(p.Email, "anna.meier@example.com");
    const int32_t status = Client(p).packet.Status;
    EXPECT_EQ(status, c.reason == 0 ? 200 : c.reason == 0x3491 ? 602 : 604);
    const size_t now = Mails().size();
    EXPECT_EQ(now - before, c.mail ? 1u : 0u)
        << "version " << c.version << " options 0x" << std::hex << c.options << " reason 0x" << c.reason;
    before = now;
  }
  // The last try of a fax not sent is archived with its status; busy tries are not.
  EXPECT_EQ(host_.Rows("SELECT status, COUNT(*) FROM txpage GROUP BY status ORDER BY status"),
            (std::vector<std::string>{"0|4", "604|2"}));
}

TEST_F(TxpageTest, PdfDocumentsGoToTheMailServiceAndGetAReport) {
  // The host side of the test process converts PDFs as kvhost does; txpage
  // binds the converter in its own copy of the fax library.
  ASSERT_EQ(FaxBindPdfConverterAt(KOVA_BIN_DIR "/pdf2tiff.so"), 1);
  const std::string pdfPath = product_ + "/twopage.pdf";
  ASSERT_EQ(Shell("tiff2pdf -o '" + pdfPath + "' '" + kTif.string() + "' 2>&1"), "");
  std::string pdf = ReadFile(pdfPath);
  ASSERT_EQ(pdf.substr(0, 4), "%PDF");
  auto withPdf = [&](RequestPacket p) {
    p.ContentData = pdf.data();
    p.ContentSize = uint32_t(pdf.size());
    return p;
  };

  // Sent at once: the archive has the report, drawn on the pages sent.
  HostRequestReport r = Client(withPdf(Packet()));
  EXPECT_EQ(r.packet.Status, 200);
  std::vector<fs::path> reports;
  for (const auto& e : fs::directory_iterator(product_ + "/fax.out"))
    if (e.path().string().ends_with(".report.pdf")) reports.push_back(e.path());
  EXPECT_EQ(reports.size(), 1u);
  if (!reports.empty()) {
    EXPECT_EQ(Shell("pdfinfo '" + reports[0].string() + "' 2>&1 | grep '^Pages:' | tr -s ' '"), "Pages: 1\n");
  }
  EXPECT_EQ(ReadFile(product_ + "/log/test_host.log").find("can't parse data"), std::string::npos);

  // Fax-to-mail: the gateway gets the PDF's two pages as a TIFF.
  EnableFaxToMail("u100");
  r = Client(withPdf(Packet()));
  EXPECT_EQ(r.packet.Status, 220);
  std::vector<fs::path> mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  const fs::path tif = product_ + "/attached.tif";
  EXPECT_EQ(Shell("python3 -c \"import email,email.policy,sys\n"
                  "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
                  "print(m['to'])\n"
                  "for p in m.iter_attachments():\n"
                  "  open(sys.argv[2],'wb').write(p.get_content()); print(p.get_content_type())\" '" +
                  mails[0].string() + "' '" + tif.string() + "'"),
            "0301234567@fax.example.com\nimage/tiff\n");
  EXPECT_EQ(Shell("tiffinfo '" + tif.string() + "' 2>/dev/null | grep -c 'TIFF Directory'"), "2\n");
  FaxBindPdfConverterAt(nullptr);
}

TEST_F(TxpageTest, QueueRequestsOfAMailServiceUserStayOnTheQueueRoad) {
  // Jobs queued before the user's faxes went to the mail service.
  ASSERT_EQ(Client(Packet("{F1}", 0x20)).packet.Status, 210);
  ASSERT_EQ(Client(Packet("{F2}", 0x20)).packet.Status, 210);
  EnableFaxToMail("u100");
  // A question about a job, also one that carries a document, is answered.
  HostRequestReport r = Client(Packet("{F1}", 0x20, false), 10);
  EXPECT_EQ(r.packet.Status, 211);
  EXPECT_NE(r.response.find("\"Status\": 210"), std::string::npos) << r.response;
  EXPECT_EQ(Client(Packet("{F1}", 0x20), 15).packet.Status, 211);
  // A cancel cancels.
  r = Client(Packet("{F2}", 0x220, false), 20);
  EXPECT_EQ(r.packet.Status, 211);
  EXPECT_NE(r.response.find("\"Status\": 201"), std::string::npos) << r.response;
  // The worker's run sends the queued fax.
  auto reports = Pass(60);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row("{F1}"), "200|268435457|NULL");
  EXPECT_EQ(OutboxFiles(), 1u);
  // A new job with a document goes to the mail service.
  EXPECT_EQ(Client(Packet("{F3}", 0x20), 120).packet.Status, 220);
  EXPECT_EQ(Row("{F3}"), "");
  EXPECT_EQ(Mails().size(), 1u);
}

TEST_F(TxpageTest, RunsEndedForGoodAreReportedAsTheLastTry) {
  // Each job asks for a failure mail after its last try only (0x40); the
  // first one's row lost its queue option.
  struct Case {
    const char* what;
    const char* guid;
    std::string change;  // made to the queued row
    int32_t status;
    uint32_t count;      // tries counted
    bool byHost;         // run as the host submits it: the worker skips such a row
    const char* userid;  // of the archive row
  } cases[] = {
      {"unknown user, row without 0x20", "{E1}", "options=64, userid='u999'", 403, 0, false, "u999"},
      {"number not allowed", "{E2}", "target='0112'", 403, 0, false, "u100"},
      {"document path refused", "{E3}", "filename='../x'", 611, 0, true, "u100"},
      {"unreadable document", "{E4}", "", 500, 1, false, "u100"},
  };
  int64_t at = 0;
  size_t mails = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestPacket p = Packet(c.guid, 0x60);
    Set(p.Email, "anna.meier@example.com");
    ASSERT_EQ(Client(p, at).packet.Status, 210);
    if (!c.change.empty())
      ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET " + c.change + " WHERE guid='" + c.guid + "'"));
    else
      std::ofstream(product_ + "/fax.out/" + Column(c.guid, "filename") + ".tif") << "not a TIFF";
    at += 60;
    int32_t status = 0;
    if (c.byHost) {
      status = HostRunEnd(c.guid, at, 0x160, "anna.meier@example.com").Status;
    } else {
      auto reports = Pass(at);
      ASSERT_EQ(reports.size(), 1u);
      status = reports[0].packet.Status;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Row(c.guid), std::to_string(c.status) + "|" + std::to_string(0x10000000 + c.count) + "|NULL");
    // The archive row of the job's end, by the sender the row names.
    EXPECT_EQ(host_.Rows("SELECT status, userid FROM txpage ORDER BY rowid DESC LIMIT 1"),
              std::vector<std::string>{std::to_string(c.status) + "|" + c.userid});
    EXPECT_EQ(Mails().size(), ++mails);
  }
  EXPECT_TRUE(Pass(at + 3600).empty());
  EXPECT_EQ(OutboxFiles(), 0u);

  // A row without 0x20 whose login passes is sent like any queued job.
  ASSERT_EQ(Client(Packet("{E5}", 0x20), at).packet.Status, 210);
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET options=0 WHERE guid='{E5}'"));
  auto reports = Pass(at + 7200);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row("{E5}"), "200|268435457|NULL");
  EXPECT_EQ(OutboxFiles(), 1u);
}

TEST_F(TxpageTest, ALoginThatMayPassLaterPutsTheJobOff) {
  ASSERT_EQ(Client(Packet("{L1}", 0x20)).packet.Status, 210);
  // The account table cannot be read: no try, the job waits RepeatAfter
  // (10) minutes, nothing is archived.
  ASSERT_TRUE(host_.Exec("ALTER TABLE account RENAME TO account_away"));
  auto reports = Pass(60);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 500);
  EXPECT_EQ(Row("{L1}").substr(0, 22), "500|0|2026-01-05 12:11");
  EXPECT_TRUE(Pass(120).empty());
  ASSERT_TRUE(host_.Exec("ALTER TABLE account_away RENAME TO account"));
  reports = Pass(720);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row("{L1}"), "200|268435457|NULL");

  // A directory login whose directory cannot be reached.
  ASSERT_TRUE(host_.Exec("INSERT INTO config VALUES ('','boolUseAD','yes')"));
  RequestPacket p = Packet("{L2}", 0x20);
  p.AuthType = 2;
  Set(p.IwaSid, "S-1-5-21-7");
  ASSERT_EQ(Client(p, 800).packet.Status, 210);
  ASSERT_TRUE(host_.Exec("ALTER TABLE directory RENAME TO directory_away"));
  reports = Pass(900);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 403);
  EXPECT_EQ(Row("{L2}").substr(0, 22), "403|0|2026-01-05 12:25");
  ASSERT_TRUE(host_.Exec("ALTER TABLE directory_away RENAME TO directory"));
  reports = Pass(1600);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row("{L2}"), "200|268435457|NULL");

  // The directory opens, but its look-up of the SID fails: a view over the
  // directory whose account names cannot be read (an integer overflow).
  Set(p.Guid, "{L3}");
  ASSERT_EQ(Client(p, 1700).packet.Status, 210);
  ASSERT_TRUE(host_.Exec("ALTER TABLE directory RENAME TO directory_rows"));
  ASSERT_TRUE(host_.Exec("CREATE VIEW directory AS SELECT sid, attribute, CASE WHEN attribute='sAMAccountName' "
                         "THEN abs(-9223372036854775807 - 1) ELSE value END AS value FROM directory_rows"));
  reports = Pass(1800);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 403);
  EXPECT_EQ(Row("{L3}").substr(0, 22), "403|0|2026-01-05 12:40");
  ASSERT_TRUE(host_.Exec("DROP VIEW directory"));
  ASSERT_TRUE(host_.Exec("ALTER TABLE directory_rows RENAME TO directory"));
  reports = Pass(2500);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(Row("{L3}"), "200|268435457|NULL");
  // Only the three faxes sent are archived.
  EXPECT_EQ(host_.Rows("SELECT status FROM txpage"), (std::vector<std::string>{"0", "0", "0"}));
}

TEST_F(TxpageTest, RowsWithoutStatusOrTryCountAreTakenUp) {
  ASSERT_EQ(Client(Packet("{N1}", 0x20)).packet.Status, 210);
  ASSERT_EQ(Client(Packet("{N2}", 0x20)).packet.Status, 210);
  // Under another worker's lease, which no NULL status can show.
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET status=NULL, worker='elsewhere:1:1', lease_until=4102444800 "
                         "WHERE guid='{N1}'"));
  ASSERT_TRUE(host_.Exec("UPDATE pagejobs SET repeat_count=NULL WHERE guid='{N2}'"));
  // The first pass finds them, the next one sends them.
  EXPECT_TRUE(Pass(60).empty());
  auto reports = Pass(61);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].packet.Status, 200);
  EXPECT_EQ(reports[1].packet.Status, 200);
  EXPECT_EQ(Row("{N1}"), "200|268435457|NULL");
  EXPECT_EQ(Row("{N2}"), "200|268435457|NULL");
  EXPECT_NE(LogWith("job {N1} had no status").find("job {N1} had no status or try count: taken as queued"),
            std::string::npos);
  EXPECT_NE(LogWith("job {N2} had no status").find("job {N2} had no status or try count: taken as queued"),
            std::string::npos);
}

TEST_F(TxpageTest, TheLastTryIsReportedWhenTheHostMovesTheRequest) {
  RequestPacket p = Packet("{M1}", 0x60);
  Set(p.Email, "anna.meier@example.com");
  ASSERT_EQ(Client(p).packet.Status, 210);
  // An unallocated number ends the job at its first try; the host moves the
  // request into a new packet while the fax is on the line.
  HostFaxSetOutcomes({{false, 0x3481, 1000, true}});
  const RequestPacket end = HostRunEnd("{M1}", 60, 0x160, "anna.meier@example.com");
  EXPECT_EQ(end.Status, 604);
  EXPECT_EQ(end.ContentData, nullptr);  // never the try's pages, which are gone
  EXPECT_EQ(end.RepeatCount, 0x10000001u);
  EXPECT_EQ(Row("{M1}"), "604|268435457|NULL");
  EXPECT_EQ(host_.Rows("SELECT status FROM txpage"), std::vector<std::string>{"604"});
  EXPECT_EQ(Mails().size(), 1u);
  EXPECT_NE(LogWith("jobwire data pointer changed").find("jobwire data pointer changed"), std::string::npos);
}

TEST_F(TxpageTest, AJobNotQueuedLeavesNoDocuments) {
  ASSERT_TRUE(host_.Exec("CREATE TRIGGER queue_full BEFORE INSERT ON pagejobs "
                         "BEGIN SELECT RAISE(ABORT, 'queue full'); END"));
  EXPECT_EQ(Client(Packet("{Q1}", 0x20)).packet.Status, 500);
  EXPECT_EQ(FaxOutFiles(), 0u);
  ASSERT_TRUE(host_.Exec("DROP TRIGGER queue_full"));
  EXPECT_EQ(Client(Packet("{Q1}", 0x20)).packet.Status, 210);
  EXPECT_EQ(FaxOutFiles(), 3u);  // its PDF, TIFF and PNG
}
