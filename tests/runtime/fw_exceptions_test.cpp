// Firewall port exceptions against the registry stand-in (this test
// process's own store), and against a backend that fails on purpose.
#include "fw_exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "registry_store.h"

namespace {

constexpr const char* kProfileKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile";
const std::string kPorts = std::string(kProfileKey) + "\\GloballyOpenPorts\\List";
const std::string kApps = std::string(kProfileKey) + "\\AuthorizedApplications\\List";

// The text of a value of the stand-in; "-" when there is none.
std::string Stored(const std::string& key, const std::string& name) {
  char buf[600] = "";
  uint32_t type = 0, size = sizeof buf - 1;
  if (RegStoreQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), &type, buf, &size) != 0)
    return "-";
  return std::string(buf);
}

void Store(const std::string& key, const std::string& name, const std::string& text) {
  ASSERT_EQ(RegStoreCreateKey(HKEY_LOCAL_MACHINE, key.c_str(), nullptr), 0u);
  ASSERT_EQ(RegStoreSetValue(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), REG_SZ, text.c_str(),
                             uint32_t(text.size() + 1)),
            0u);
}

void SetFirewallOn(bool on) {
  uint32_t value = on ? 1 : 0;
  ASSERT_EQ(RegStoreCreateKey(HKEY_LOCAL_MACHINE, kProfileKey, nullptr), 0u);
  ASSERT_EQ(RegStoreSetValue(HKEY_LOCAL_MACHINE, kProfileKey, "EnableFirewall", REG_DWORD, &value,
                             sizeof value),
            0u);
}

const std::string kOnlyRecorded =
    "firewall exceptions are only recorded: the firewall of this machine is not changed";

// The size of this process's log file now; 0 when there is none yet.
std::streamoff LogSize() {
  LogFlush();
  char path[260];
  if (!LogGetFilePath(path, sizeof path, nullptr)) return 0;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? std::streamoff(in.tellg()) : 0;
}

// The messages of the log lines written since `from`, without their time
// stamps.
std::vector<std::string> LogMessagesSince(std::streamoff from) {
  LogFlush();
  char path[260];
  if (!LogGetFilePath(path, sizeof path, nullptr)) return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l.size() > 22 ? l.substr(22) : l);
  }
  return out;
}

// Every firewall test starts from an empty policy in the registry stand-in
// and reads only the log lines it caused itself, so the tests of this file
// pass in any order and any number in one process.
class FirewallState : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& list : {kPorts, kApps}) {
      std::string name;
      while (RegStoreEnumValue(HKEY_LOCAL_MACHINE, list.c_str(), 0, &name, nullptr) == 0)
        ASSERT_EQ(RegStoreDeleteValue(HKEY_LOCAL_MACHINE, list.c_str(), name.c_str()), 0u);
    }
    RegStoreDeleteValue(HKEY_LOCAL_MACHINE, kProfileKey, "EnableFirewall");
    logStart_ = LogSize();
  }
  // The lines of this test, without the note that the process gives once
  // (TemporaryExceptionAndItsLogLines checks it).
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> lines = LogMessagesSince(logStart_);
    std::erase(lines, kOnlyRecorded);
    return lines;
  }

 private:
  std::streamoff logStart_ = 0;
};

class Firewall : public FirewallState {};

// A firewall whose steps fail as the test says.
struct Faults {
  HRESULT enabled = S_OK, add = S_OK, remove = S_OK;
  bool portListed = false;
};
Faults g_faults;

class FailingFirewall : public FwBackend {
 public:
  HRESULT GetEnabled(bool* on) override {
    *on = true;
    return g_faults.enabled;
  }
  HRESULT GetPort(uint16_t port, int32_t protocol, FwPortEntry* e) override {
    if (!g_faults.portListed) return E_FAIL;
    e->port = port;
    e->protocol = protocol;
    e->enabled = true;
    return S_OK;
  }
  HRESULT AddPort(const FwPortEntry&) override { return g_faults.add; }
  HRESULT RemovePort(uint16_t, int32_t) override { return g_faults.remove; }
  HRESULT GetApplication(const std::u16string&, FwApplicationEntry*) override { return E_FAIL; }
  HRESULT AddApplication(const FwApplicationEntry&) override { return g_faults.add; }
};

FwBackend* OpenFailing(HRESULT* status) {
  *status = S_OK;
  return new FailingFirewall;
}

class FailingBackend : public FirewallState {
 protected:
  void SetUp() override {
    FirewallState::SetUp();
    g_faults = Faults{};
    FwSetBackend(OpenFailing);
  }
  void TearDown() override { FwSetBackend(nullptr); }
};

}  // namespace

TEST_F(Firewall, PortsOpenAndCloseInTheStandIn) {
  int open = -1;
  EXPECT_EQ(FwIsPortOpen(6, 8080, &open), 1);
  EXPECT_EQ(open, 0);
  ASSERT_EQ(FwOpenPort(6, 8080, "Web"), 1);
  EXPECT_EQ(Stored(kPorts, "8080:TCP"), "8080:TCP:*:Enabled:Web");
  EXPECT_EQ(FwIsPortOpen(6, 8080, &open), 1);
  EXPECT_EQ(open, 1);

  // Open already and enabled: nothing is added or renamed.
  EXPECT_EQ(FwOpenPort(6, 8080, "Other"), 1);
  EXPECT_EQ(Stored(kPorts, "8080:TCP"), "8080:TCP:*:Enabled:Web");
  // The same port for UDP is another entry.
  EXPECT_EQ(FwIsPortOpen(17, 8080, &open), 1);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(FwOpenPort(17, 8080, "Media"), 1);
  EXPECT_EQ(Stored(kPorts, "8080:UDP"), "8080:UDP:*:Enabled:Media");

  EXPECT_EQ(FwClosePort(6, 8080), 1);
  EXPECT_EQ(Stored(kPorts, "8080:TCP"), "-");
  EXPECT_EQ(Stored(kPorts, "8080:UDP"), "8080:UDP:*:Enabled:Media");
  EXPECT_EQ(FwClosePort(6, 8080), 1);  // nothing to do
}

TEST_F(Firewall, RefusedPortsAndNames) {
  struct Case {
    int32_t protocol;
    uint16_t port;
    const char* name;
  } cases[] = {
      {6, 8081, ""}, {6, 8081, nullptr}, {1, 8081, "icmp"}, {6, 0, "zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(FwOpenPort(c.protocol, c.port, c.name), 0) << c.port;
  EXPECT_EQ(Stored(kPorts, "8081:TCP"), "-");
  // A long name keeps 127 characters; ISO-8859-1 stays as it is.
  std::string name = "Fax\xe4" + std::string(200, 'n');
  ASSERT_EQ(FwOpenPort(6, 65535, name.c_str()), 1);
  EXPECT_EQ(Stored(kPorts, "65535:TCP"), "65535:TCP:*:Enabled:" + name.substr(0, 127));
}

TEST_F(Firewall, ADisabledEntryCountsAsAbsent) {
  Store(kPorts, "8082:TCP", "8082:TCP:*:Disabled:Old");
  int open = -1;
  EXPECT_EQ(FwIsPortOpen(6, 8082, &open), 1);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(FwClosePort(6, 8082), 1);  // not open: left as it is
  EXPECT_EQ(Stored(kPorts, "8082:TCP"), "8082:TCP:*:Disabled:Old");
  EXPECT_EQ(FwOpenPort(6, 8082, "New"), 1);
  EXPECT_EQ(Stored(kPorts, "8082:TCP"), "8082:TCP:*:Enabled:New");

  Store(kApps, "/usr/bin/old", "/usr/bin/old:*:Disabled:Old");
  EXPECT_EQ(FwIsApplicationAuthorized("/usr/bin/old"), 0);
  EXPECT_EQ(FwAuthorizeApplication("/usr/bin/old", "Again"), 1);
  EXPECT_EQ(Stored(kApps, "/usr/bin/old"), "/usr/bin/old:*:Enabled:Again");
}

TEST_F(Firewall, FirewallOffChangesNothing) {
  SetFirewallOn(false);
  Store(kPorts, "21:TCP", "21:TCP:*:Enabled:ftp");
  EXPECT_EQ(FwOpenPort(6, 8083, "Web"), 1);
  EXPECT_EQ(FwClosePort(6, 21), 1);
  EXPECT_EQ(FwAuthorizeApplication("/usr/bin/kvhost", "Host"), 1);
  EXPECT_EQ(Stored(kPorts, "8083:TCP"), "-");
  EXPECT_EQ(Stored(kPorts, "21:TCP"), "21:TCP:*:Enabled:ftp");
  EXPECT_EQ(Stored(kApps, "/usr/bin/kvhost"), "-");
  // The answer on ports does not depend on the state; on programs it does.
  int open = -1;
  EXPECT_EQ(FwIsPortOpen(6, 8083, &open), 1);
  EXPECT_EQ(open, 0);
  EXPECT_EQ(FwIsPortOpen(6, 21, &open), 1);
  EXPECT_EQ(open, 1);
  EXPECT_EQ(FwIsApplicationAuthorized("/usr/bin/kvhost"), 1);
  // Off: the temporary exception "succeeds" and logs, though nothing is added.
  EXPECT_EQ(FwOpenTemporaryPort(8084, 1), 1);
  EXPECT_EQ(Stored(kPorts, "8084:TCP"), "-");
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"created temporary firewall exception for port 8084"});
}

TEST_F(Firewall, ProgramsAreAuthorisedByTheirPath) {
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/kova/bin/kvhost"), 0);
  ASSERT_EQ(FwAuthorizeApplication("/opt/kova/bin/kvhost", "KOVA Host"), 1);
  EXPECT_EQ(Stored(kApps, "/opt/kova/bin/kvhost"), "/opt/kova/bin/kvhost:*:Enabled:KOVA Host");
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/kova/bin/kvhost"), 1);
  EXPECT_EQ(FwAuthorizeApplication("/opt/kova/bin/kvhost", "Renamed"), 1);  // there already
  EXPECT_EQ(Stored(kApps, "/opt/kova/bin/kvhost"), "/opt/kova/bin/kvhost:*:Enabled:KOVA Host");
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/kova/bin/other"), 0);
  // A path with colons of its own reads back.
  ASSERT_EQ(FwAuthorizeApplication("/srv/a:b/tool", "Tool"), 1);
  EXPECT_EQ(FwIsApplicationAuthorized("/srv/a:b/tool"), 1);
  // Refused: an empty name, no path, a path that would have to be cut.
  EXPECT_EQ(FwAuthorizeApplication("/usr/bin/x", ""), 0);
  EXPECT_EQ(FwAuthorizeApplication(nullptr, "x"), 0);
  std::string longPath = "/" + std::string(259, 'p');
  EXPECT_EQ(FwAuthorizeApplication(longPath.c_str(), "x"), 0);
  EXPECT_EQ(FwIsApplicationAuthorized(longPath.c_str()), 0);
  EXPECT_EQ(Stored(kApps, "/usr/bin/x"), "-");
}

// Paths differ by case: each of two programs whose paths differ only by
// case keeps its own authorisation.
TEST_F(Firewall, ProgramPathsCompareWithCase) {
  ASSERT_EQ(FwAuthorizeApplication("/opt/app", "small"), 1);
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/App"), 0);
  ASSERT_EQ(FwAuthorizeApplication("/opt/App", "capital"), 1);
  ASSERT_EQ(FwAuthorizeApplication("/opt/^app", "caret"), 1);
  for (const char* path : {"/opt/app", "/opt/App", "/opt/^app"})
    EXPECT_EQ(FwIsApplicationAuthorized(path), 1) << path;
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/APP"), 0);
  EXPECT_EQ(FwIsApplicationAuthorized("/opt/^App"), 0);
  FwProfile* profile = nullptr;
  ASSERT_EQ(FwGetProfile(&profile), S_OK);
  FwApplicationEntry small, capital;
  ASSERT_EQ(profile->backend->GetApplication(u"/opt/app", &small), S_OK);
  ASSERT_EQ(profile->backend->GetApplication(u"/opt/App", &capital), S_OK);
  FwRelease(profile);
  EXPECT_EQ(small.name, u"small");
  EXPECT_EQ(capital.name, u"capital");
  EXPECT_EQ(Stored(kApps, "/opt/^app"), "/opt/App:*:Enabled:capital");
}

// The stand-in opens no port of the machine: the first exception of a
// process says so, once in the process, whichever test came first.
TEST_F(Firewall, TemporaryExceptionAndItsLogLines) {
  ASSERT_EQ(FwOpenTemporaryPort(8443, 1), 1);
  EXPECT_EQ(Stored(kPorts, "8443:TCP"), "8443:TCP:*:Enabled:KOVATEL Server");
  EXPECT_EQ(FwOpenTemporaryPort(8443, 1), 0);  // open already: no line
  ASSERT_EQ(FwCloseTemporaryPort(8443, 1), 1);
  EXPECT_EQ(Stored(kPorts, "8443:TCP"), "-");
  ASSERT_EQ(FwOpenTemporaryPort(8444, 1), 1);
  ASSERT_EQ(FwCloseTemporaryPort(8444, 1), 1);
  const std::vector<std::string> all = LogMessagesSince(0);
  EXPECT_EQ(std::count(all.begin(), all.end(), kOnlyRecorded), 1);
  EXPECT_EQ(LogMessages(),
            (std::vector<std::string>{
                "created temporary firewall exception for port 8443",
                "removed temporary firewall exception for port 8443",
                "created temporary firewall exception for port 8444",
                "removed temporary firewall exception for port 8444",
            }));
}

TEST_F(FailingBackend, FailuresAreLoggedOnlyWhenAsked) {
  g_faults.add = E_ACCESSDENIED;
  g_faults.remove = E_ACCESSDENIED;
  EXPECT_EQ(FwOpenTemporaryPort(9000, 0), 0);
  EXPECT_EQ(FwOpenTemporaryPort(9001, 1), 0);
  g_faults.portListed = true;
  EXPECT_EQ(FwCloseTemporaryPort(9002, 0), 0);
  EXPECT_EQ(FwCloseTemporaryPort(9003, 1), 0);
  // A query that fails gives 0 without a line, whatever logErrors says.
  g_faults.portListed = false;
  g_faults.enabled = E_FAIL;
  EXPECT_EQ(FwOpenTemporaryPort(9004, 1), 0);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{
                               "error creating temporary firewall exception for port 9001",
                               "error removing temporary firewall exception for port 9003",
                           }));
}

TEST_F(FailingBackend, ProfileLevelStatusCodesPassThrough) {
  FwProfile* profile = nullptr;
  ASSERT_EQ(FwGetProfile(&profile), S_OK);
  int found = -1;
  // A failed look-up is an absent port, not a failure.
  EXPECT_EQ(FwFindPort(profile, 80, 6, &found), S_OK);
  EXPECT_EQ(found, 0);
  g_faults.add = E_ACCESSDENIED;
  EXPECT_EQ(FwAddPort(profile, 80, 6, u"Web"), E_ACCESSDENIED);
  EXPECT_EQ(FwAddPort(profile, 80, 6, u""), E_OUTOFMEMORY);
  EXPECT_EQ(FwAddApplication(profile, u"/bin/x", u""), E_OUTOFMEMORY);
  EXPECT_EQ(FwAddApplication(profile, nullptr, u"x"), E_OUTOFMEMORY);
  EXPECT_EQ(FwRemovePort(profile, 80, 6), S_OK);  // not listed: nothing to do
  g_faults.enabled = E_FAIL;
  int enabled = -1;
  EXPECT_EQ(FwIsEnabled(profile, &enabled), E_FAIL);
  FwRelease(profile);
  FwRelease(nullptr);
}

TEST(FirewallCom, AThreadKeepsTheModelItHad) {
  std::thread([] {
    ASSERT_EQ(PlatformComInitialize(COINIT_MULTITHREADED), S_OK);
    int open = -1;
    EXPECT_EQ(FwIsPortOpen(6, 80, &open), 1);
    EXPECT_EQ(FwOpenPort(6, 8085, "Web"), 1);
    EXPECT_EQ(PlatformComInitCount(), 1);
    EXPECT_EQ(PlatformComModel(), COINIT_MULTITHREADED);
    FwProfile* p = FwGetCurrentProfile();
    ASSERT_NE(p, nullptr);
    FwReleaseProfile(p);
    EXPECT_EQ(PlatformComInitCount(), 1);
    PlatformComUninitialize();
  }).join();
  std::thread([] {
    EXPECT_EQ(FwClosePort(6, 8085), 1);
    EXPECT_EQ(PlatformComInitCount(), 0);
    FwProfile* p = FwGetCurrentProfile();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PlatformComInitCount(), 1);
    int found = -1;
    EXPECT_EQ(FwFindPort(p, 8085, 6, &found), S_OK);
    EXPECT_EQ(found, 0);
    FwReleaseProfile(p);
    EXPECT_EQ(PlatformComInitCount(), 0);
  }).join();
}
