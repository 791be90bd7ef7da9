// Process control: programs are started from this test program itself, run
// as a child action that reports its arguments, folder and descriptors.
#include "proccontrol.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"
#include "lasterror.h"
#include "latebound.h"
#include "log.h"
#include "process.h"
#include "systhread.h"
#include "logged.h"

namespace fs = std::filesystem;

namespace {

std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : "";
}

// The started copy: writes "arg:" lines for its arguments (after the
// program), "cwd:" and "fd:<target>" for each descriptor beyond 2, into the
// file KOVA_PROC_OUT names, else into its first argument; atomically, so that
// a reader sees all or nothing.
ChildAction report("proc-report", [] {
  std::vector<std::string> argv;
  {
    std::ifstream cmd("/proc/self/cmdline", std::ios::binary);
    std::string a;
    while (std::getline(cmd, a, '\0')) argv.push_back(a);
  }
  const char* env = getenv("KOVA_PROC_OUT");
  std::string out = env && *env ? env : argv.size() > 1 ? argv[1] : "";
  if (out.empty()) return 3;
  std::string text;
  for (size_t i = 1; i < argv.size(); i++) text += "arg:" + argv[i] + "\n";
  char cwd[PATH_MAX];
  text += std::string("cwd:") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 4;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == dirfd(dir)) continue;
    char target[PATH_MAX] = "";
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) target[n] = 0;
    text += std::string("fd:") + target + "\n";
  }
  closedir(dir);
  std::string tmp = out + ".part";
  std::ofstream(tmp, std::ios::binary) << text;
  return rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 5;
});

// Runs the copy's child action in every program of this test program that
// the code under test starts, for the life of the object.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::string& out) {
    setenv("GTEST_FILTER", "ChildProcess.Run", 1);
    setenv("KOVA_TEST_CHILD", "proc-report", 1);
    if (!out.empty()) setenv("KOVA_PROC_OUT", out.c_str(), 1);
  }
  ~ChildEnvironment() {
    unsetenv("GTEST_FILTER");
    unsetenv("KOVA_TEST_CHILD");
    unsetenv("KOVA_PROC_OUT");
  }
};

class ProcessControl : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    EnterFolder(dir_);
    // This program once more, in a folder whose name needs quoting.
    fs::create_directories(dir_ + "/bin dir");
    fs::create_symlink(SelfPath(), dir_ + "/bin dir/test_base");
  }
  // The report of a started copy, waiting up to 20 s for it to appear.
  std::vector<std::string> Report(const std::string& path) {
    for (int i = 0; i < 2000 && !Exists(path); i++) ClockRealSleep(10);
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The messages of the log lines, without their time stamps.
  std::vector<std::string> LogMessages() {
    LogFlush();
    std::vector<std::string> out;
    for (const std::string& l : Lines(ReadText(LogPath())))
      out.push_back(l.size() > 22 ? l.substr(22) : l);
    return out;
  }
};

}  // namespace

TEST(CommandLine, SplitLikeAWindowsProgram) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" \"a b\" c", {"C:\\Program Files\\x.exe", "a b", "c"}},
      {"pro\"g ram\" x", {"prog ram", "x"}},
      {"p \"a\\\"b\"", {"p", "a\"b"}},                   // \" is a quote
      {"p a\\\\\\\\\"b c\" d", {"p", "a\\\\b c", "d"}},  // 4 backslashes + quote: 2, quote groups
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},                 // 3 backslashes + quote: 1, a quote
      {"p a\\b\\\\c", {"p", "a\\b\\\\c"}},               // without a quote they stay
      {"p \"\" x", {"p", "", "x"}},
      {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},  // "" inside quotes is a quote
      {"  p\t x  ", {"p", "x"}},
      {"p \"open ended", {"p", "open ended"}},
      {"", {}},
      {" \t ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlatformSplitCommandLine(c.line), c.args) << c.line;
}

TEST_F(ProcessControl, RunsAProgramWithArgumentsThatNeedQuotingAndNoInheritedDescriptors) {
  // A descriptor of this process that is not closed on exec must not leak.
  std::string secret = dir_ + "/secret.txt";
  int leak = open(secret.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 3);
  ChildEnvironment child(dir_ + "/report.txt");
  ASSERT_EQ(RunProgram("\"bin dir/test_base\" \"two words\" \"say \\\"hi\\\"\" back\\slash \"\" end",
                       1, 30),
            1);
  close(leak);
  EXPECT_EQ(Report(dir_ + "/report.txt"),
            (std::vector<std::string>{"arg:two words", "arg:say \"hi\"", "arg:back\\slash", "arg:",
                                      "arg:end", "cwd:" + dir_}));
}

TEST_F(ProcessControl, ProgramThatOutlivesItsTimeLimit) {
  uint32_t start = ClockRealTickCount();
  EXPECT_EQ(RunProgram("sleep 3", 1, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_WAIT_TIMEOUT);
  uint32_t took = ClockRealTickCount() - start;
  EXPECT_GE(took, 990u);
  EXPECT_LT(took, 4000u);
}

TEST_F(ProcessControl, ProgramNotWaitedForAndProgramMissing) {
  uint32_t start = ClockRealTickCount();
  EXPECT_EQ(RunProgram("sleep 3", 0, 0), 1);
  EXPECT_LT(ClockRealTickCount() - start, 4000u);
  EXPECT_EQ(RunProgram("/nonexistent/program x", 1, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RunProgram("", 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RunProgram(nullptr, 0, 0), 0);
}

TEST_F(ProcessControl, StartupBatch) {
  std::string batch = dir_ + "/startup.txt";
  std::string tooLong = "0 sleep " + std::string(520, '1') + " 0 /nonexistent/tail";
  WriteText(batch,
            "# comment\n"
            "; comment\n"
            "10\n"
            "\n"
            "0 \"bin dir/test_base\" first.txt \"a b\"\n"
            "20 \"bin dir/test_base\" second.txt\r\n" +
                tooLong +
                "\n"
                "0 sleep 3\n"
                "x sleep 0.1\n"
                "2 sleep 0.2\n"
                "1 sleep 3\n"
                "0 /nonexistent/prog x\n"
                "   3\tsleep 0.1");
  ChildEnvironment child("");
  ASSERT_EQ(RunStartupBatch(batch.c_str(), 1), 1);
  const auto end = std::filesystem::file_time_type::clock::now();
  // Waited for: second.txt is there at once. What follows it takes about
  // 1.3 s of waits ("2 sleep 0.2", "1 sleep 3" cut after 1 s, "3 sleep 0.1");
  // waiting for "0 sleep 3" would add 3 s. Measured from the second child's
  // end, so slow starts of the test program (a sanitizer build) do not count.
  ASSERT_TRUE(Exists(dir_ + "/second.txt"));
  const auto afterSecond = std::chrono::duration_cast<std::chrono::milliseconds>(
      end - std::filesystem::last_write_time(dir_ + "/second.txt"));
  EXPECT_LT(afterSecond.count(), 3800);
  EXPECT_FALSE(Exists(batch));
  EXPECT_EQ(Report(dir_ + "/first.txt"),
            (std::vector<std::string>{"arg:first.txt", "arg:a b", "cwd:" + dir_}));

  std::vector<std::string> expect = {
      "process startup batch <" + batch + ">",
      "process <\"bin dir/test_base\" first.txt \"a b\"> OK",
      "process <\"bin dir/test_base\" second.txt> OK",
      "process startup batch <" + batch + ">: line too long, skipped",
      "process <sleep 3> OK",
      "process <sleep 0.1> OK",
      "process <sleep 0.2> OK",
      "process <sleep 3> FAILED: 258",
      "process </nonexistent/prog x> FAILED: 2",
      "process <sleep 0.1> OK",
      "process startup batch <" + batch + "> deleted",
  };
  EXPECT_EQ(LogMessages(), testkit::AsLogged(expect));
}

TEST_F(ProcessControl, BatchThatCannotBeOpenedOrThatOthersMayChange) {
  EXPECT_EQ(RunStartupBatch((dir_ + "/missing.txt").c_str(), 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string batch = dir_ + "/open.txt";
  WriteText(batch, "0 /nonexistent/prog\n");
  // Writable by everybody, or by the members of its group (the product
  // folder's own file mode): refused.
  std::vector<std::string> expect;
  for (mode_t mode : {0666, 0662, 0664, 0620}) {
    ASSERT_EQ(chmod(batch.c_str(), mode), 0);
    EXPECT_EQ(RunStartupBatch(batch.c_str(), 1), 0) << std::oct << mode;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Exists(batch));
    expect.push_back("process startup batch <" + batch + "> refused: others may change it");
  }
  ASSERT_EQ(chmod(batch.c_str(), 0644), 0);
  EXPECT_EQ(RunStartupBatch(batch.c_str(), 0), 1);
  expect.push_back("process startup batch <" + batch + ">");
  expect.push_back("process </nonexistent/prog> FAILED: 2");
  EXPECT_EQ(LogMessages(), testkit::AsLogged(expect));
}

// A batch name that another member of the group planted (the product folder
// is theirs too) is not run: not a symlink to a batch that this process
// would trust, not a second name of it, and a FIFO neither blocks the start
// nor is read.
TEST_F(ProcessControl, APlantedBatchNameIsNotRun) {
  const std::string trusted = dir_ + "/trusted.txt";
  WriteText(trusted, "0 touch " + dir_ + "/ran.txt\n");
  ASSERT_EQ(chmod(trusted.c_str(), 0644), 0);
  const std::string batch = dir_ + "/startup.txt";
  struct Case {
    const char* what;
    int (*plant)(const std::string& target, const std::string& at);
  } cases[] = {
      {"symlink", [](const std::string& t, const std::string& at) { return symlink(t.c_str(), at.c_str()); }},
      {"hard link", [](const std::string& t, const std::string& at) { return link(t.c_str(), at.c_str()); }},
      {"FIFO", [](const std::string&, const std::string& at) { return mkfifo(at.c_str(), 0600); }},
  };
  std::vector<std::string> expect;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(trusted, batch), 0);
    std::atomic<bool> done{false};
    int result = -1;
    uint32_t code = 0;
    std::thread run([&] {
      result = RunStartupBatch(batch.c_str(), 1);
      code = GetLastError();
      done = true;
    });
    for (int i = 0; i < 500 && !done; i++) ClockRealSleep(10);
    EXPECT_TRUE(done.load()) << "the start-up waits on the batch";
    if (!done) close(open(batch.c_str(), O_WRONLY | O_NONBLOCK));  // lets a stuck open go
    run.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, uint32_t(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadText(trusted), "0 touch " + dir_ + "/ran.txt\n");
    ASSERT_EQ(unlink(batch.c_str()), 0);
    expect.push_back("process startup batch <" + batch + "> refused: not a plain file of its own");
  }
  EXPECT_FALSE(Exists(dir_ + "/ran.txt"));
  EXPECT_EQ(LogMessages(), testkit::AsLogged(expect));
}

// A file that the system cannot run as a program: Windows's "not a valid
// application" (193), not a code of its own.
TEST_F(ProcessControl, AFileThatIsNoProgram) {
  const std::string junk = dir_ + "/junk";
  WriteText(junk, std::string("\x01\x02 no program here\n"));
  ASSERT_EQ(chmod(junk.c_str(), 0755), 0);
  EXPECT_EQ(RunProgram(junk.c_str(), 1, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  char text[128] = "";
  EXPECT_STREQ(SystemErrorText(ERROR_BAD_EXE_FORMAT, text, sizeof text),
               "%1 is not a valid Win32 application.");
}

TEST_F(ProcessControl, RestartSelfPassesTheFlagAndTheProfile) {
  ChildEnvironment child(dir_ + "/restart.txt");
  ASSERT_NE(RestartSelf(1, "/srv/kova profile/kova.kvp"), 0);
  EXPECT_EQ(Report(dir_ + "/restart.txt"),
            (std::vector<std::string>{"arg:+r", "arg:/srv/kova profile/kova.kvp", "cwd:" + dir_}));
  EXPECT_EQ(LogMessages(),
            testkit::AsLogged(std::vector<std::string>{"==> restarting \"" + SelfPath() +
                                                       "\" +r \"/srv/kova profile/kova.kvp\""}));

  // A quote in a path, or a backslash at its end (which would make the
  // closing quote part of the argument), breaks the quoting: refused.
  for (const char* profile : {"/srv/a\"b", "/srv/kova\\", "/srv/kova profile\\"}) {
    EXPECT_EQ(RestartSelf(0, profile), 0) << profile;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << profile;
  }
  EXPECT_EQ(RestartSelf(0, ("/" + std::string(250, 'p')).c_str()), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(LogMessages().size(), 1u);
}

TEST_F(ProcessControl, RespawnStartsACopyInItsOwnFolder) {
  ChildEnvironment child(dir_ + "/respawn.txt");
  ASSERT_EQ(RespawnProcess("-x \"y z\""), 1);
  std::string folder = fs::path(SelfPath()).parent_path().string();
  EXPECT_EQ(Report(dir_ + "/respawn.txt"),
            (std::vector<std::string>{"arg:-x", "arg:y z", "cwd:" + folder}));
}

TEST_F(ProcessControl, RestartEndsThisProcessOnceTheCopyRuns) {
  ChildEnvironment child(dir_ + "/restart.txt");
  pid_t pid = ForkChild([] {
    RestartProcess("again");
    return 9;  // not reached when the copy was started
  });
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(Report(dir_ + "/restart.txt").front(), "arg:again");
}

TEST_F(ProcessControl, ElevatedRestartNeedsTheRightsAlready) {
  // A process without the administrator's rights cannot get them here.
  pid_t pid = ForkChild([] {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 7;
    if (IsProcessElevated() != 0) return 8;
    if (RestartProcessElevated("x") != 0) return 9;
    return GetLastError() == ERROR_NOT_SUPPORTED ? 0 : 10;
  });
  EXPECT_EQ(WaitChild(pid), 0);
}

TEST(LateBound, MissingFunctionsGiveTheirDefinedResults) {
  int window = 0;
  EXPECT_EQ(AllowWindowMessage(&window, 0x4A, 1), 0);
  EXPECT_EQ(AllowWindowMessage(nullptr, 0x4A, 1), 0);
  EXPECT_EQ(ShutdownBlockReason(&window, "Faxe werden gesendet"), 0);
  EXPECT_EQ(ShutdownBlockReason(&window, nullptr), 0);
  EXPECT_EQ(IsCompositionEnabled(), 0);
  EXPECT_EQ(SetWindowThemeLate(&window, u"Explorer", nullptr), E_ACCESSDENIED);
  EXPECT_EQ(SectionSize(&window), 0u);
  EXPECT_EQ(SectionSize(&window), 0u);
}

TEST(Desktop, NoConsoleOrClipboardHere) {
  EXPECT_EQ(ShowConsole(1), 0);
  EXPECT_EQ(ShowConsole(0), 1);
  EXPECT_EQ(CopyToClipboard(nullptr), 0);
  EXPECT_EQ(CopyToClipboard("text"), 0);
  EXPECT_EQ(IsProcessElevated(), geteuid() == 0 ? 1 : 0);
}
