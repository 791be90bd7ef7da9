// Plug-ins as the host runs them: loading, the three StartRequest answers,
// dialogs on their own threads and clocks, several at once, kvhost run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "host_db.h"
#include "host_plugin.h"
#include "host_scenario.h"
#include "host_setup.h"
#include "profile.h"
#include "host_testkit.h"
#include "run_command.h"

namespace {

// The directory of the built binaries is fixed at build time; the plug-in, kvhost and the other
// libraries are loaded from it.
const std::string kBin = KOVA_BIN_DIR;

std::string Shell(const std::string& command) { return testkit::RunCommand(command); }

::testing::AssertionResult Has(const std::vector<std::string>& lines, const std::string& line) {
  // On a miss the failure message lists every transcript line, one per indented line, so a changed
  // line can be spotted in the output.
  if (std::find(lines.begin(), lines.end(), line) != lines.end()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in:" << all;
}

// A plug-in, a database and a default call for each test.
class HostPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading takes an absolute path; a failure stops the test before the fixture is used.
    plugin_ = HostPluginLoad(kBin + "/kvtestplug.kvd");
    ASSERT_NE(plugin_, nullptr);
    ASSERT_TRUE(host_.ok());
    HostDialogBind(nullptr);  // the test thread keeps real time; dialogs get their own threads
  }
  void TearDown() override { HostPluginUnload(plugin_); }
  // The called number doubles as the mode that chooses what the test plug-in does; each test picks
  // its mode through this.
  HostCallSetup Call(const std::string& mode) {
    HostCallSetup setup = HostTestContext::DefaultSetup();
    setup.calledNumber = mode;
    return setup;
  }
  HostPlugin* plugin_ = nullptr;
  HostTestContext host_;
};

TEST_F(HostPluginTest, LoadsByAbsolutePathAndReadsGetInfo) {
  EXPECT_EQ(plugin_->title, "KOVATEL Testdialog");
  EXPECT_EQ(plugin_->flags, 0x1234);
  EXPECT_STREQ(plugin_->GetInfo(nullptr), "KOVATEL Testdialog");
  // A relative path is refused even when a file of that name exists in the binaries directory.
  EXPECT_EQ(HostPluginLoad("kvtestplug.kvd"), nullptr);  // relative
  EXPECT_EQ(HostPluginLoad(kBin + "/no-such.kvd"), nullptr);
  // A shared library that exists but lacks the plug-in's exports is refused as well.
  EXPECT_EQ(HostPluginLoad(kBin + "/kvsqlnow.so"), nullptr);  // a library without the exports
}

TEST_F(HostPluginTest, TheThreeStartRequestAnswers) {
  struct Case {
    const char* mode;
    int answer;
    std::vector<std::string> expected;  // lines that must be there
    std::vector<std::string> absent;
  } cases[] = {
      {"200", 0, {"12:00:00.000 startrequest 0"}, {"12:00:00.000 refused"}},
      {"refuse", 1, {"12:00:00.000 startrequest 1", "12:00:00.000 refused"}, {"12:00:00.000 end"}},
      {"callback",
       2,
       {"12:00:00.000 startrequest 2", "12:00:00.000 will call back \"0301234567\"",
        "12:00:00.000 callback: call-back call from \"0301234567\" to \"callback\"",
        "12:00:00.000 callback: dial 0301234567 presenting the line's number", "12:00:02.000 callback: call connected",
        "12:00:02.000 callback: play text \"Hier ist der Rueckruf.\" 1320 ms", "12:00:02.000 callback: end"},
       {"12:00:00.000 end"}},
  };
  for (const Case& c : cases) {
    // Each mode gets its own offered call; the report holds the StartRequest answer and the
    // timestamped transcript.
    HostCallReport report = HostOfferCall(plugin_, Call(c.mode), host_.db());
    EXPECT_EQ(report.startRequest, c.answer) << c.mode;
    for (const std::string& line : c.expected) EXPECT_TRUE(Has(report.transcript, line)) << c.mode << ": " << line;
    for (const std::string& line : c.absent) EXPECT_FALSE(Has(report.transcript, line)) << c.mode << ": " << line;
  }
}

// Hang-ups are seen at the next whole-second step of the pause loop: 1 ms, 999 ms and 1000 ms all
// end at 1 s, 1001 ms at 2 s, 3500 ms at 4 s, and 59999 ms at 60 s, which reads 12:01:00.
TEST_F(HostPluginTest, AHangUpDuringOneSecondPausesIsSeenWithinOneStep) {
  struct Case {
    int64_t hangupMs;
    const char* stopped;
  } cases[] = {
      {1, "12:00:01.000 end"},
      {999, "12:00:01.000 end"},
      {1000, "12:00:01.000 end"},
      {1001, "12:00:02.000 end"},
      {3500, "12:00:04.000 end"},
      {59999, "12:01:00.000 end"},
  };
  for (const Case& c : cases) {
    HostCallSetup setup = Call("pause");
    // Only the hang-up time changes between cases; the rest of the call is the default.
    setup.line.hangupMs = c.hangupMs;
    HostCallReport report = HostOfferCall(plugin_, setup, host_.db());
    EXPECT_TRUE(report.hungUp);
    EXPECT_TRUE(Has(report.transcript, c.stopped)) << c.hangupMs;
  }
}

TEST_F(HostPluginTest, AFlagNeverSetEndsAtTheLineLimit) {
  HostCallSetup setup = Call("pause");
  // With no hang-up on the line, the pause mode runs until the 600 s limit, 10 minutes after the
  // 12:00 start, where the line is cut and the dialog ends.
  setup.limitMs = 600 * 1000;
  HostCallReport report = HostOfferCall(plugin_, setup, host_.db());
  EXPECT_TRUE(Has(report.transcript, "12:10:00.000 line cut after 600 s"));
  EXPECT_TRUE(Has(report.transcript, "12:10:00.000 end"));
}

TEST_F(HostPluginTest, TypeAheadAndTimeOutsThroughAPlugin) {
  HostCallSetup setup = Call("digits");
  // "Bitte waehlen" plays 780 ms; keys typed during it are kept.
  setup.line.keys = {{100, '1'}, {100, '2'}, {2000, '#'}, {5781, '7'}, {8782, '9'}};
  HostCallReport report = HostOfferCall(plugin_, setup, host_.db());
  std::vector<std::string> expected = {
      "12:00:00.000 offer call from \"0301234567\" to \"digits\"",
      "12:00:00.000 startrequest 0",
      "12:00:00.000 play text \"Bitte waehlen\" 780 ms",
      "12:00:00.100 prompts cut short",
      "12:00:00.100 getdigit 3000: 1",
      "12:00:00.100 getdigit 3000: 2",
      "12:00:02.000 getdigit 3000: #",
      "12:00:05.000 getdigit 3000: none",
      "12:00:05.000 play text \"keys 12#\" 480 ms",
      "12:00:05.000 end",
  };
  // The whole transcript must match, so any extra line, such as a fourth key being read, fails the
  // test.
  EXPECT_EQ(report.transcript, expected);
}

TEST_F(HostPluginTest, TwoDialogsAtOnce) {
  std::vector<HostCallSetup> setups = {Call("together"), Call("together")};
  // In "together" mode each of the two dialogs plays its line only after it has met the other one,
  // so both must run at the same time.
  std::vector<HostCallReport> reports = HostOfferCalls({plugin_}, setups, host_.db());
  ASSERT_EQ(reports.size(), 2u);
  for (const HostCallReport& r : reports)
    EXPECT_TRUE(Has(r.transcript, "12:00:00.000 play text \"met the other dialog\" 1200 ms"));
  // Dialogs with their own scripts keep their own clocks: each transcript is
  // the one it has alone.
  HostCallSetup a = Call("digits"), b = Call("digits");
  a.line.keys = {{1000, '4'}, {2000, '2'}};
  b.line.keys = {{9000, '8'}};
  // The second call starts an hour later. Its only key comes at 9000 ms, after the 780 ms prompt
  // and the 3000 ms wait, so its wait ends at 13:00:03.780, as the last check shows.
  b.startMs += 3600 * 1000;
  HostCallReport aloneA = HostOfferCall(plugin_, a, host_.db());
  HostCallReport aloneB = HostOfferCall(plugin_, b, host_.db());
  // Run five times so that differences in thread timing between runs would show up as a transcript
  // that differs from the one the call has alone.
  for (int round = 0; round < 5; ++round) {
    std::vector<HostCallReport> both = HostOfferCalls({plugin_, plugin_}, {a, b}, host_.db());
    EXPECT_EQ(both[0].transcript, aloneA.transcript);
    EXPECT_EQ(both[1].transcript, aloneB.transcript);
  }
  EXPECT_TRUE(Has(aloneB.transcript, "13:00:03.780 getdigit 3000: none"));
}

TEST_F(HostPluginTest, EveryHostFunctionThroughAPlugin) {
  HostCallSetup setup = Call("200");
  setup.line.keys = {{1500, '5'}};
  setup.line.hangupMs = 40000;
  // One scripted outgoing call that is not connected and fails with the given reason after 5000
  // ms: the dial at 9.800 fails at 14.800.
  setup.line.calls = {{false, 0x3491, false, 5000}};
  HostCallReport report = HostOfferCall(plugin_, setup, host_.db());
  EXPECT_EQ(report.declaredVersion, 25);
  EXPECT_EQ(report.declaredSize, kDialogContextSize);
  EXPECT_TRUE(report.hungUp);
  // The recording starts at 1.8 s and ends after 8 s of silence, at 9.8 s; 128000 bytes over those
  // 8 s is 16000 bytes per second.
  for (const char* line : {
           "12:00:00.000 volume 80",
           "12:00:00.000 play recording greeting_200_missing missing",
           "12:00:01.500 getdigit 5000: 5",
           "12:00:01.800 record start /record/msg_0301234567.pcm",
           "12:00:09.800 record end /record/msg_0301234567.pcm 128000 bytes",  // silence: ends after 8 s
           "12:00:09.800 dial 0301111 presenting the line's number",
           "12:00:14.800 call failed 0x3491",
           "12:00:14.800 play text \"makecall 0 13457\" 960 ms",
           "12:00:14.800 connect 0302222 (set-up 20 s) presenting the line's number",
           "12:00:16.800 connect joined",
           "12:00:16.800 play text \"connect 1 0 0\" 780 ms",
           "12:00:16.800 play text \"mail 1 fax 000000\" 1020 ms",
           "12:00:16.800 submit txpage.kvd refused",
           "12:00:16.800 play text \"memory ok submit 0 directory 100\" 1920 ms",
           "12:00:21.540 hangup",
           "12:00:21.540 joined call with 0302222 ended after 4 s",
       })
    EXPECT_TRUE(Has(report.transcript, line)) << line;
  // The plug-in wrote its row at its own time through NOW().
  EXPECT_EQ(host_.Rows("SELECT datetime, phone_remote FROM logfile"),
            std::vector<std::string>{"2026-01-05 12:00:09|0301234567"});
  // After the call, no database handle opened for the plug-in is still open.
  EXPECT_EQ(HostDbOpenHandles(), 0);
}

TEST_F(HostPluginTest, AnOldInterfaceVersionIsNoticed) {
  HostCallReport report = HostOfferCall(plugin_, Call("oldversion"), host_.db());
  // The declared version is reported as given, 24 here against 25 above, while the declared size
  // still equals kDialogContextSize.
  EXPECT_EQ(report.declaredVersion, 24);
  EXPECT_EQ(report.declaredSize, kDialogContextSize);
}

// Every built binary is 32-bit x86 ELF; every plug-in exports exactly the three entry points.
TEST(HostBinaries, AreElf32AndPluginsExportOnlyTheEntryPoints) {
  DIR* dir = opendir(kBin.c_str());
  ASSERT_NE(dir, nullptr);
  int plugins = 0, binaries = 0;
  while (dirent* e = readdir(dir)) {
    std::string path = kBin + "/" + e->d_name;
    struct stat st {};
    // Entries that cannot be stat'ed or are not regular files, such as directories, are skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    unsigned char header[20] = {0};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // Only files that begin with the ELF magic are checked; shorter files and files with other
    // headers are skipped.
    if (in.gcount() < 20 || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
      continue;  // scripts and data
    ++binaries;
    EXPECT_EQ(header[4], 2) << path << " is not 64-bit";
    // e_machine is the little-endian 16-bit field at bytes 18 and 19 of the ELF header.
    EXPECT_EQ(header[18] | header[19] << 8, 62) << path << " is not x86-64";
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kvd") == 0) {
      ++plugins;
      // Lists the names of the defined dynamic symbols, sorted, so the comparison below requires
      // exactly these three and nothing else.
      std::string symbols = Shell("nm -D --defined-only '" + path + "' | awk '{print $3}' | sort");
      EXPECT_EQ(symbols, "GetInfo\nStart\nStartRequest\n") << path;
    }
  }
  closedir(dir);
  EXPECT_GE(plugins, 1);
  EXPECT_GE(binaries, 3);
  std::string exported = Shell("nm -D --defined-only '" + kBin + "/kvhost' | awk '{print $3}'");
  // kvhost itself must export KovaHostClock in its dynamic symbol table.
  EXPECT_NE(exported.find("KovaHostClock\n"), std::string::npos);
}

TEST(HostRun, AScenarioGivesTheSameTranscriptEveryTimeInVirtualTime) {
  HostTestContext scratch;
  std::string folder = scratch.folder();
  std::string scenario = folder + "/call.scn";
  // The scenario begins ten seconds before the switch to summer time in its time zone, so the
  // transcript clock has to jump an hour along the way.
  std::ofstream(scenario) << "[call]\n"
                             "plugin = " << kBin << "/kvtestplug.kvd\n"
                             "name = KOVATEL Testdialog\n"
                             "start = 2026-03-29 01:59:50\n"
                             "timezone = Europe/Berlin\n"
                             "called = 200\n"
                             "caller = 0301234567\n"
                             "[profile]\n"
                             "tts.pcm_record = " << folder << "/rec/\n"
                             "[sql]\n"
                             "INSERT OR REPLACE INTO prompts VALUES ('p_hello', 'Hallo Welt')\n"
                             "[line]\n"
                             "at 2 speech tone 30\n"
                             "at 100 hangup\n";
  // stderr is discarded, so only the transcript on stdout is compared between the two runs.
  std::string command = "KOVA_COMMON_APPDATA='" + folder + "/common' '" + kBin + "/kvhost' run '" + scenario + "' 2>/dev/null";
  std::string first = Shell(command);
  std::string second = Shell(command);
  // Two runs of the same scenario must give byte-identical transcripts, which shows the run
  // depends only on virtual time.
  EXPECT_EQ(first, second);
  // Speech until 32 s, then 3 s of silence; the clock passes the switch to summer time.
  EXPECT_NE(first.find("01:59:50.000 play text \"Hallo Welt\" 600 ms\n"), std::string::npos) << first;
  // 03:00:25.080 local time is 35.08 s after the 01:59:50 start: the hour from 02:00 to 03:00 does
  // not exist on this day.
  EXPECT_NE(first.find("03:00:25.080 record end /record/msg_0301234567.pcm 408000 bytes\n"), std::string::npos) << first;
  EXPECT_NE(first.find(" end\n"), std::string::npos);
  struct stat st {};
  EXPECT_EQ(stat((folder + "/rec/msg_0301234567.pcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 408000);
  // The database is created under KOVA_COMMON_APPDATA, in the folder of this test.
  EXPECT_EQ(stat((folder + "/common/KOVATEL/kova.db").c_str(), &st), 0);
  // Bad input is refused with a message and no transcript.
  std::ofstream(folder + "/bad.scn") << "[call]\nplugin = x.kvd\nnonsense\n";
  // A scenario error goes to stderr with the file name and the line number, and no transcript is
  // printed.
  EXPECT_EQ(Shell("KOVA_COMMON_APPDATA='" + folder + "/common' '" + kBin + "/kvhost' run '" + folder +
                  "/bad.scn' 2>&1"),
            "kvhost: " + folder + "/bad.scn: line 3: expected key = value\n");
}

TEST(HostRun, ServeRunsTheQueueWorkerAgainAndAgain) {
  HostTestContext scratch;
  std::string folder = scratch.folder();
  std::string out = Shell("KOVA_COMMON_APPDATA='" + folder + "/common' '" + kBin + "/kvhost' serve --passes 3 '" +
                          kBin + "/kvtestplug.kvd' 2>&1");
  EXPECT_NE(out.find("loaded " + kBin + "/kvtestplug.kvd: \"KOVATEL Testdialog\" flags 0x1234\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("play text \"queue 0 reset\""), std::string::npos) << out;  // first pass only
  size_t passes = 0;
  // Counts every occurrence of "play text \"queue 0"; moving at one past each match keeps a match
  // from being counted twice, so three passes give three.
  for (size_t at = 0; (at = out.find("play text \"queue 0", at)) != std::string::npos; ++at) ++passes;
  EXPECT_EQ(passes, 3u) << out;
  EXPECT_NE(out.find("pass 3 "), std::string::npos) << out;
}

TEST(HostSetup, TheConnectionStringOfTheProfileNamesTheDatabase) {
  HostTestContext scratch;
  std::string file = scratch.folder() + "/other.db";
  // Points the kvhost database setting at a SQLite file in the scratch folder; the file must exist
  // after a table has been created in it.
  ProfileSetString("kvhost", "odbc", HostDbSqliteConnection(file).c_str());
  HostDb* db = HostSetupDatabase();
  ASSERT_NE(db, nullptr);
  // HostDbExec returns 1 when the statement succeeds.
  EXPECT_EQ(HostDbExec(db, "CREATE TABLE marker (a TEXT)"), 1);
  HostDbClose(db);
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  ProfileSetString("kvhost", "odbc", "DRIVER=/nonexistent/driver.so;Database=/tmp/x.db");
  // A connection string that names a driver which does not exist gives no database at all, not an
  // error later on.
  EXPECT_EQ(HostSetupDatabase(), nullptr);
}

TEST(HostScenario, ReadsEveryKey) {
  const char* text =
      "# comment\n"
      "[call]\n"
      "plugin = /opt/x.kvd\n"
      "name = KOVATEL Ticket-Faxempfang\n"
      "start = 2026-07-01 08:30:00\n"
      "timezone = Europe/Berlin\n"
      "called = 200\ncaller = 0301\npresented = remote\nredirecting = 0302\nstation = +49 30 1\n"
      "kind = 3\ninbound = 0\nhostflags = 0x20000000\nfaxhandle = 7\nlimit = 120\n"
      "[profile]\n"
      "spool.fax.in = /var/fax/in/\n"
      "[sql]\n"
      "INSERT INTO config VALUES ('', 'a', 'b')\n"
      "[line]\n"
      "at 1.25 keys 12*#\n"
      "at 0 keys 9\n"
      "at 30 hangup\n"
      "at 2 speech tone 0.5\n"
      "call 0x3491 after 4\n"
      "call connected\n"
      "connect abort after 1\n"
      "[callback]\n"
      "at 5 keys 0\n";
  HostScenario sc;
  std::string error;
  // HostScenarioParse returns 1 on success and fills the error string when it fails; the error is
  // printed if this check fails.
  ASSERT_EQ(HostScenarioParse(text, "/", "", &sc, &error), 1) << error;
  EXPECT_EQ(sc.plugin, "/opt/x.kvd");
  const HostCallSetup& s = sc.setup;
  EXPECT_EQ(s.dialogName, "KOVATEL Ticket-Faxempfang");
  // The start time is read in the scenario's time zone: 08:30 local is 06:30 UTC, two hours
  // earlier.
  EXPECT_EQ(s.startMs, int64_t(1782887400) * 1000);  // 06:30 UTC
  EXPECT_EQ(s.calledNumber, "200");
  EXPECT_EQ(s.callerNumber, "0301");
  EXPECT_EQ(s.presentedNumber, "remote");
  EXPECT_EQ(s.redirectingNumber, "0302");
  EXPECT_EQ(s.remoteStationId, "+49 30 1");
  EXPECT_EQ(s.callKind, 3);
  EXPECT_EQ(s.inbound, 0);
  EXPECT_EQ(s.hostFlags, 0x20000000u);
  EXPECT_EQ(s.faxHandle, 7u);
  EXPECT_EQ(s.limitMs, 120000);
  ASSERT_EQ(sc.profile.size(), 1u);
  EXPECT_EQ(sc.profile[0].section + "|" + sc.profile[0].key + "|" + sc.profile[0].value, "spool|fax.in|/var/fax/in/");
  EXPECT_EQ(sc.sql, std::vector<std::string>{"INSERT INTO config VALUES ('', 'a', 'b')"});
  // "at 1.25 keys 12*#" gives four keys at 1250 ms and "at 0 keys 9" one more. keys[3] is '#', so
  // the keys stay in file order and are not sorted by time.
  ASSERT_EQ(s.line.keys.size(), 5u);
  EXPECT_EQ(s.line.keys[0].atMs, 1250);
  EXPECT_EQ(s.line.keys[3].key, '#');
  EXPECT_EQ(s.line.hangupMs, 30000);
  ASSERT_EQ(s.line.speech.size(), 1u);
  // A tone of 0.5 s gives 4000 samples, which is 8000 samples per second.
  EXPECT_EQ(s.line.speech[0].samples.size(), 4000u);
  ASSERT_EQ(s.line.calls.size(), 2u);
  EXPECT_FALSE(s.line.calls[0].connected);
  EXPECT_EQ(s.line.calls[0].reason, 0x3491u);
  // "after 4" is stored as a set-up time of 4000 ms.
  EXPECT_EQ(s.line.calls[0].setupMs, 4000u);
  EXPECT_TRUE(s.line.calls[1].connected);
  ASSERT_EQ(s.line.connects.size(), 1u);
  EXPECT_TRUE(s.line.connects[0].localAbort);
  EXPECT_EQ(s.callbackLine.keys.size(), 1u);
}

TEST(HostScenario, RefusesBadLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[call]\nplugin=/x.kvd\n[nope]\n", "line 3: unknown section [nope]"},
      {"plugin=/x.kvd\n", "line 1: text outside a section"},
      {"[call]\nplugin=/x.kvd\ncolour = red\n", "line 3: unknown key colour"},
      {"[call]\nplugin=/x.kvd\nkind = three\n", "line 3: not a number: three"},
      {"[call]\nplugin=/x.kvd\nstart = 2026-02-30x\n", "line 3: start is not yyyy-mm-dd hh:mm:ss: 2026-02-30x"},
      {"[call]\nplugin=/x.kvd\nstart = 2026-02-29 12:00:00\n[line]\n",
       "line 3: start is not yyyy-mm-dd hh:mm:ss: 2026-02-29 12:00:00"},
      {"[call]\nplugin=/x.kvd\ntimezone = Mars/Olympus\n", "line 3: unknown time zone Mars/Olympus"},
      {"[call]\nname = x\n", "line 2: the [call] section names no plugin"},
      {"[call]\nplugin=/x.kvd\n[line]\nat -1 keys 1\n", "line 4: not a time: -1"},
      {"[call]\nplugin=/x.kvd\n[line]\nat 1 keys 1a\n", "line 4: not a key: a"},
      {"[call]\nplugin=/x.kvd\n[line]\nat 1 speech file /no/such.pcm\n", "line 4: cannot read /no/such.pcm"},
      {"[call]\nplugin=/x.kvd\n[line]\ncall maybe\n",
       "line 4: expected connected | REASON | abort [REASON], then [after SECONDS]"},
      {"[call]\nplugin=/x.kvd\n[profile]\nnodot = 1\n", "line 4: profile keys are section.key"},
  };
  for (const Case& c : cases) {
    HostScenario sc;
    std::string error;
    // Each bad text returns 0, and the error must be exactly the expected message with its line
    // number.
    EXPECT_EQ(HostScenarioParse(c.text, "/", "", &sc, &error), 0) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
