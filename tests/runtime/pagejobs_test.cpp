// The fax-queue worker plug-in, loaded as the host loads it, over a scripted
// database. This process exports no row-count table, so the plug-in runs as
// under a host that cannot count rows: its claim trusts ODBCExec. (The claim
// against the host's real database, lost races included, is tested in
// tests/host.)
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "fake_db.h"
#include "request_packet.h"
#include "scratch_dir.h"

namespace {

// The statements carry times in seconds since the epoch (now, the end of a
// new lease, the time a renewal is due, the end of a lease that the clock
// tolerance still covers), the local text of the time before which a row of
// an earlier version was last changed for it to be taken up, and the
// worker (this process); they are recorded with NOW, NOW+LEASE,
// NOW+LEASE-RENEW, NOW-TOLERANCE, LOCAL and ME in their place. The lease is
// the default: 120 seconds, renewed every 30, with a clock tolerance of 60.
const std::string kRenew =
    "UPDATE pagejobs SET [lease_until]=NOW+LEASE WHERE [worker]='ME' AND ([status]>=100 AND [status]<=199) AND "
    "[lease_until]<=NOW+LEASE-RENEW";
const std::string kLapsed =
    "(([lease_until] IS NULL AND ([changed] IS NULL OR [changed]<'LOCAL')) OR [lease_until]<NOW-TOLERANCE)";
// A row this worker may take: due, held by nobody whose lease is over. A
// worker in its first lease (every test's: each loads the plug-in afresh)
// takes no other worker's hold.
const std::string kDueRow =
    "[repeat_count]<268435456 AND (([nexttry_at] IS NULL AND ([nexttry] IS NULL OR [nexttry]<NOW())) OR "
    "[nexttry_at]<=NOW) AND ([status]<100 OR [status]>199 OR (" + kLapsed + " AND ([worker] IS NULL)))";
const std::string kDue = "SELECT * FROM pagejobs WHERE " + kDueRow;
const std::string kReset =
    "UPDATE pagejobs SET [status]=0, [lease_until]=NULL, [worker]=NULL WHERE ([status]>=100 AND [status]<=199) AND " +
    kLapsed + " AND ([worker] IS NULL)";
// Every pass first writes its row in the table config.
const std::string kPass = "UPDATE config SET [value]='NOW ME' WHERE [label]='queueLastPass'";
// After the due rows: the rows without a status or a try count.
const std::string kStateless =
    "SELECT [guid] FROM pagejobs WHERE ([status] IS NULL OR [repeat_count] IS NULL) AND "
    "([repeat_count] IS NULL OR [repeat_count]<268435456)";
std::string Claim(const std::string& guid) {
  return "UPDATE pagejobs SET [status]=106, [changed]=NOW(), [lease_until]=NOW+LEASE, [worker]='ME' WHERE "
         "[guid]='" + guid + "' AND " + kDueRow;
}
// The row given back: due, held by no worker.
std::string Unclaim(const std::string& status, const std::string& guid) {
  return "UPDATE pagejobs SET [status]=" + status + ", [lease_until]=NULL, [worker]=NULL WHERE [guid]='" + guid +
         "' AND [status]=106 AND [worker]='ME'";
}

// The worker of this process as the plug-in names it: host, process, start.
std::string WorkerId() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: the start time
  return std::string(host) + ":" + std::to_string(getpid()) + ":" + field;
}

// The epoch times and the worker of a statement, checked and named.
std::string LeaseAsText(const std::string& sql) {
  static const std::regex time("\\b(\\d{10})\\b");
  std::string out;
  auto from = sql.cbegin();
  const int64_t now = ClockNowSeconds();
  for (std::sregex_iterator it(sql.begin(), sql.end(), time), end; it != end; ++it) {
    out.append(from, (*it)[0].first);
    const int64_t t = std::stoll((*it)[1]);
    const char* name = t - now >= -5 && t - now <= 5           ? "NOW"
                       : t - now >= 115 && t - now <= 125      ? "NOW+LEASE"
                       : t - now >= 85 && t - now <= 95        ? "NOW+LEASE-RENEW"
                       : t - now >= -65 && t - now <= -55      ? "NOW-TOLERANCE"
                                                               : nullptr;
    out += name ? name : (*it)[1].str();
    from = (*it)[0].second;
  }
  out.append(from, sql.cend());
  // The local text of a time: only the one of now less the tolerance and
  // the lease is written.
  static const std::regex local("'\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}'");
  out = std::regex_replace(out, local, "'LOCAL'");
  static const std::string me = WorkerId();
  for (size_t at; (at = out.find(me)) != std::string::npos;) out.replace(at, me.size(), "ME");
  return out;
}
struct Submitted {
  std::string origin, plugin;
  RequestPacket packet;
  size_t afterStatements;  // statements run before the submit
};

struct Plugin {
  void* lib = nullptr;
  const char* (*getInfo)(int32_t*) = nullptr;
  int (*startRequest)(DialogContext*) = nullptr;
  int (*start)(DialogContext*) = nullptr;
  // Each test loads a copy of its own: the plug-in keeps process-wide state
  // (when the queue last failed a write), which must not reach the next test
  // of a shared process.
  Plugin() {
    const std::string copy = testkit::ScratchDir("pj") + "/pagejobs.kvd";
    {
      std::ifstream in(KOVA_BIN_DIR "/pagejobs.kvd", std::ios::binary);
      std::ofstream out(copy, std::ios::binary);
      out << in.rdbuf();
      if (!out) return;
    }
    lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    getInfo = reinterpret_cast<const char* (*)(int32_t*)>(dlsym(lib, "GetInfo"));
    startRequest = reinterpret_cast<int (*)(DialogContext*)>(dlsym(lib, "StartRequest"));
    start = reinterpret_cast<int (*)(DialogContext*)>(dlsym(lib, "Start"));
  }
  ~Plugin() {
    // Never closed: the plug-in's own log may run a writer thread in its code.
  }
};

// A database plus the host's memory and request functions.
struct Host : FakeDb {
  static std::vector<Submitted>& Log() {
    static std::vector<Submitted> log;
    return log;
  }
  static bool& AllocFails() {
    static bool fails;
    return fails;
  }
  static bool& SubmitRefused() {
    static bool refused;
    return refused;
  }
  static std::vector<int>& Declared() {
    static std::vector<int> d;
    return d;
  }
  std::vector<void*> blocks;
  std::unique_ptr<testkit::ScopedEnv> product;  // the product folder while the host lives
  Host() {
    Log().clear();
    Declared().clear();
    AllocFails() = false;
    SubmitRefused() = false;
    normalize = LeaseAsText;
    strcpy(ctx.DialogName, "pagejobs1");
    ctx.DeclareVersion = [](DialogContext*, int version, int size) {
      Declared() = {version, size};
      return 0;
    };
    ctx.HostAlloc = [](uint32_t size) -> void* {
      if (AllocFails()) return nullptr;
      void* p = malloc(size);
      memset(p, 0xAB, size);  // the plug-in must clear what it uses
      return p;
    };
    ctx.SubmitRequest = [](const char* origin, const char* plugin, RequestPacket* p) {
      // The packet is the host's whatever it answers.
      const bool refused = SubmitRefused();
      if (!refused) Log().push_back({origin, plugin, *p, Current()->statements.size()});
      free(p);
      return refused ? 0 : 1;
    };
    const char* tmp = getenv("KOVA_TEST_TMP");
    // A folder per process: ctest runs these tests side by side.
    const std::string root =
        std::string(tmp ? tmp : "/tmp") + "/pagejobs_fake." + std::to_string(getpid());
    product = std::make_unique<testkit::ScopedEnv>("KOVA_COMMON_APPDATA", root);
    mkdir(root.c_str(), 0775);
    mkdir((root + "/KOVATEL").c_str(), 0775);
    // The profile in the product folder, where the plug-in's own copy of the
    // profile finds it.
    std::ofstream(root + "/KOVATEL/kova.kvp") << "[spool]\nfax.out=" << root << "/fax.out/\n";
  }
};

FakeDb::Row JobRow(const std::string& guid) {
  return {{"guid", guid},         {"status", "0"},         {"options", "160"},
          {"filename", "F1"},     {"source", "0301"},      {"clip", "0302"},
          {"sourcename", "Me"},   {"target", "0049"},      {"targetname", "You"},
          {"auth_type", "1"},     {"userid", "u7"},        {"account", "acc"},
          {"email", "a@b"},       {"clientip", "10.0.0.9"}, {"clientid", "cid"},
          {"useragent", "agent"}, {"tsid", "TS"},          {"repeat_count", "2"},
          {"repeat_max", "5"},    {"repeat_timeout", "15"}, {"nexttry", std::nullopt}};
}

void Set(FakeDb::Row& row, const std::string& column, std::optional<std::string> value) {
  for (auto& [name, v] : row)
    if (name == column) v = value;
}

}  // namespace

TEST(Pagejobs, Exports) {
  Plugin plugin;
  ASSERT_NE(plugin.lib, nullptr) << dlerror();
  int32_t flags = 0;
  EXPECT_STREQ(plugin.getInfo(&flags), "KOVATEL Faxwarteschlange");
  EXPECT_EQ(flags, 0x2810);
  EXPECT_STREQ(plugin.getInfo(nullptr), "KOVATEL Faxwarteschlange");
  Host host;
  EXPECT_EQ(plugin.startRequest(&host.ctx), 0);
  EXPECT_TRUE(host.statements.empty());
}

TEST(Pagejobs, ARowBecomesAClaimedPacketForTxpage) {
  Plugin plugin;
  Host host;
  host.answers[kDue] = {JobRow("{G1}")};
  plugin.start(&host.ctx);
  EXPECT_EQ(Host::Declared(), (std::vector<int>{25, kDialogContextSize}));
  EXPECT_EQ(host.statements, (std::vector<std::string>{kPass, kRenew, kDue, Claim("{G1}"), kStateless}));
  ASSERT_EQ(Host::Log().size(), 1u);
  const Submitted& s = Host::Log()[0];
  EXPECT_EQ(s.afterStatements, 4u);  // claimed before it was submitted
  EXPECT_EQ(s.origin, "10.0.0.9");
  EXPECT_EQ(s.plugin, "txpage.kvd");
  const RequestPacket& p = s.packet;
  EXPECT_EQ(p.Version, 32u);
  EXPECT_EQ(p.Options, 0x20u);  // 0xA0 without 0x80
  EXPECT_STREQ(p.SourceId, "0301");
  EXPECT_STREQ(p.Clip, "0302");
  EXPECT_STREQ(p.TargetId, "0049");
  EXPECT_STREQ(p.Email, "a@b");
  EXPECT_STREQ(p.Client, "agent");
  EXPECT_STREQ(p.ClientId, "cid");
  EXPECT_STREQ(p.SourceName, "Me");
  EXPECT_STREQ(p.TargetName, "You");
  EXPECT_STREQ(p.Guid, "{G1}");
  EXPECT_STREQ(p.Tsid, "TS");
  EXPECT_EQ(p.RepeatAfter, 15u);
  EXPECT_EQ(p.RepeatMax, 5u);
  EXPECT_EQ(p.RepeatCount, 2u);
  EXPECT_EQ(p.AuthType, 1);
  EXPECT_STREQ(p.User, "u7");
  // Everything else stays zero: no content, no password, no address.
  EXPECT_EQ(p.ProgressCount, 0u);
  EXPECT_EQ(p.Status, 0);
  EXPECT_EQ(p.ContentData, nullptr);
  EXPECT_EQ(p.ContentSize, 0u);
  EXPECT_STREQ(p.ContentType, "");
  EXPECT_STREQ(p.Password, "");
  EXPECT_EQ(p.ClientIp, 0u);
  EXPECT_EQ(p.ClientAddress.Family, 0);
  EXPECT_STREQ(p.IwaSid, "");
  EXPECT_STREQ(p.IwaName, "");
  EXPECT_EQ(p.ResponseData, nullptr);
  for (uint8_t b : p.Unused1708) ASSERT_EQ(b, 0);
  EXPECT_EQ(host.open, 0);
}

TEST(Pagejobs, AuthenticationColumns) {
  struct Case {
    std::optional<std::string> authType, userid, account;
    const char *user, *sid, *domain, *name;
  } cases[] = {
      {"2", "S-1-5", "DOM/jdoe", "", "S-1-5", "DOM", "jdoe"},
      {"2", "S-1-5", "jdoe", "", "S-1-5", "", "jdoe"},
      {"2", "S-1-5", "DOM/j/x", "", "S-1-5", "DOM", "j/x"},  // a second slash stays in the name
      {"2", "S-1-5", "/jdoe", "", "S-1-5", "", "jdoe"},
      {"2", std::nullopt, std::nullopt, "", "", "", ""},
      {"1", "u7", "DOM/jdoe", "u7", "", "", ""},
      {"3", "u7", "DOM/jdoe", "", "", "", ""},
      {std::nullopt, "u7", "DOM/jdoe", "", "", "", ""},
  };
  Plugin plugin;
  for (const Case& c : cases) {
    Host host;
    FakeDb::Row row = JobRow("{G}");
    Set(row, "auth_type", c.authType);
    Set(row, "userid", c.userid);
    Set(row, "account", c.account);
    host.answers[kDue] = {row};
    plugin.start(&host.ctx);
    ASSERT_EQ(Host::Log().size(), 1u);
    const RequestPacket& p = Host::Log()[0].packet;
    EXPECT_STREQ(p.User, c.user);
    EXPECT_STREQ(p.IwaSid, c.sid);
    EXPECT_STREQ(p.IwaDomain, c.domain);
    EXPECT_STREQ(p.IwaName, c.name);
  }
}

TEST(Pagejobs, NullColumnsStayEmptyAndLongTextsAreCut) {
  Plugin plugin;
  Host host;
  FakeDb::Row row = JobRow("{" + std::string(60, 'g') + "}");
  for (const char* column : {"source", "clip", "email", "useragent", "clientid", "sourcename",
                             "targetname", "tsid", "clientip", "options", "repeat_count"})
    Set(row, column, std::nullopt);
  Set(row, "target", std::string(300, '5'));
  host.answers[kDue] = {row};
  plugin.start(&host.ctx);
  ASSERT_EQ(Host::Log().size(), 1u);
  const Submitted& s = Host::Log()[0];
  EXPECT_EQ(s.origin, "pagejobs.kvd");
  EXPECT_STREQ(s.packet.SourceId, "");
  EXPECT_STREQ(s.packet.Tsid, "");
  EXPECT_EQ(s.packet.Options, 0u);
  EXPECT_EQ(std::string(s.packet.TargetId), std::string(127, '5'));
  EXPECT_EQ(std::string(s.packet.Guid), "{" + std::string(38, 'g'));
  EXPECT_EQ(s.packet.Options, 0u);
}

TEST(Pagejobs, FirstRunResetsWorkingRowsBeforeTheQuery) {
  Plugin plugin;
  Host host;
  host.ctx.HostFlags = 0x20000000 | 0x4;
  plugin.start(&host.ctx);
  EXPECT_EQ(host.statements, (std::vector<std::string>{kPass, kReset, kRenew, kDue, kStateless}));
  Host again;
  again.ctx.HostFlags = 0x4;
  plugin.start(&again.ctx);
  EXPECT_EQ(again.statements, (std::vector<std::string>{kPass, kRenew, kDue, kStateless}));
  // A reset that fails is a queue write that failed: logged like the others.
  Host failing;
  failing.ctx.HostFlags = 0x20000000;
  failing.failing.insert(kReset);
  testing::internal::CaptureStderr();
  plugin.start(&failing.ctx);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("pagejobs1: ODBC error: UPDATE pagejobs SET [status]=0, [lease_until]=NULL"), std::string::npos)
      << log;
}

TEST(Pagejobs, RowsThatCannotBeClaimedOrResolvedAreNotSubmitted) {
  Plugin plugin;
  Host host;
  FakeDb::Row bad = JobRow("{B}");
  Set(bad, "filename", "../../etc/x");
  FakeDb::Row taken = JobRow("{T}");
  FakeDb::Row good = JobRow("{O'K}");
  FakeDb::Row later = JobRow("{L}");
  host.answers[kDue] = {bad, good, taken, later};
  host.failing.insert(Claim("{T}"));
  testing::internal::CaptureStderr();
  plugin.start(&host.ctx);
  const std::string log = testing::internal::GetCapturedStderr();
  // A claim that cannot be written ends the pass: the database cannot be
  // written now, and the later rows wait for the next pass.
  EXPECT_EQ(host.statements,
            (std::vector<std::string>{kPass, kRenew, kDue, Claim("{O''K}"), Claim("{T}"), kStateless}));
  ASSERT_EQ(Host::Log().size(), 1u);
  EXPECT_STREQ(Host::Log()[0].packet.Guid, "{O'K}");
  EXPECT_NE(log.find("pagejobs1: ODBC error: UPDATE pagejobs SET [status]=106, [changed]=NOW(), [lease_until]="),
            std::string::npos);
}

TEST(Pagejobs, NoHostMemoryGivesTheRowBack) {
  Plugin plugin;
  Host host;
  FakeDb::Row row = JobRow("{G}");
  Set(row, "status", "603");
  host.answers[kDue] = {row};
  Host::AllocFails() = true;
  testing::internal::CaptureStderr();
  plugin.start(&host.ctx);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Host::Log().empty());
  EXPECT_EQ(host.statements.end()[-2], Unclaim("603", "{G}"));
}

TEST(Pagejobs, ARefusedSubmitGivesTheRowBack) {
  Plugin plugin;
  Host host;
  FakeDb::Row row = JobRow("{R'1}");
  Set(row, "status", "210");
  host.answers[kDue] = {row};
  Host::SubmitRefused() = true;
  testing::internal::CaptureStderr();
  plugin.start(&host.ctx);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(host.statements,
            (std::vector<std::string>{kPass, kRenew, kDue, Claim("{R''1}"), Unclaim("210", "{R''1}"), kStateless}));
  EXPECT_NE(log.find("pagejobs1: error: the host refused the job {R'1}"), std::string::npos) << log;
}

TEST(Pagejobs, EveryPassPausesEvenWhenTheQueryFails) {
  Plugin plugin;
  for (bool fails : {false, true}) {
    Host host;
    if (fails) host.failing.insert(kDue);
    const int64_t t0 = ClockNowMs();
    plugin.start(&host.ctx);
    EXPECT_GE(ClockNowMs() - t0, 990) << fails;
    EXPECT_FALSE(host.closedInvalid);
    EXPECT_EQ(host.open, 0);
  }
}
