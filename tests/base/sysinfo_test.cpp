// System and process helpers.
#include "sysinfo.h"

#include "clock.h"
#include "lasterror.h"
#include "log.h"

#include <gtest/gtest.h>

#include "base_fixture.h"

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Needs a process of its own per test (as CTest runs them): the log and the
// profile these helpers write through are set up once per process.
class SysInfo : public ::testing::Test {
 protected:
  // Points both data-folder variables into a fresh folder for this test before any helper is
  // called.
  void SetUp() override {
    dir_ = FreshTestFolder("sysinfo");
    setenv("KOVA_COMMON_APPDATA", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "user").c_str(), 1);
  }

  // A file that cannot be opened reads as an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Returns empty when the log has no path yet; the path must fit in 512 bytes.
  static std::string LogText() {
    char path[512];
    if (!LogGetFilePath(path, sizeof path, nullptr)) return "";
    return ReadFile(path);
  }
  // Gets the effective user's account name, or empty when the password database has no entry for
  // it.
  static std::string UserName() {
    struct passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
  }

  fs::path dir_;
};

// Each call writes one line after the prefix's closing bracket, ending in \r\n. Code 2 prints in
// decimal with its text, 0x80070005 prints as hex with its text, 0x80000000 prints as 2147483648,
// and 0x1234567 has no text and prints as 19088743.
TEST_F(SysInfo, SystemErrorLines) {
  LogSystemError("open:", 2);
  LogSystemError("RestartProcess", 0x80070005);
  LogSystemError("odd", 0x80000000);
  LogSystemError("unknown", 0x1234567);
  std::string log = LogText();
  EXPECT_NE(log.find("] open: 2 The system cannot find the file specified.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] RestartProcess 80070005 Access is denied.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] odd 2147483648"), std::string::npos) << log;
  EXPECT_NE(log.find("] unknown 19088743\r\n"), std::string::npos) << log;
}

// Each helper fills the caller's buffer with its line and also writes that line to the given file.
// The user line goes into the file without its 6-character "User: " prefix, while the buffer keeps
// the prefix.
TEST_F(SysInfo, DescriptionLinesGoToTheFileOrTheLogAndTheBuffer) {
  std::string out = (dir_ / "desc.txt").string();
  FILE* f = fopen(out.c_str(), "w");
  ASSERT_NE(f, nullptr);
  char cpu[128], os[256], user[256];
  LogCpuDescription(f, cpu, sizeof cpu);
  LogWindowsDescription(f, os, sizeof os);
  LogUserDescription(f, user, sizeof user);
  fclose(f);

  EXPECT_EQ(std::string(cpu).rfind("CPU: ", 0), 0u) << cpu;
  EXPECT_GT(strlen(os), 0u);
  std::string me = "\\" + UserName();
  std::string u = user;
  EXPECT_EQ(u.rfind("User: ", 0), 0u) << u;
  EXPECT_EQ(u.substr(u.size() - me.size()), me) << u;
  EXPECT_EQ(ReadFile(out), std::string(cpu) + "\n" + os + "\n" + u.substr(6) + "\n");

  // Without a file the lines go to the log; a short buffer is cut.
  char small[8];
  // With an 8-byte buffer only 7 characters fit: "User: " plus the first character of the name.
  LogUserDescription(nullptr, small, sizeof small);
  EXPECT_EQ(std::string(small), u.substr(0, 7));
  // A null buffer with size 0 is accepted, and the line still goes to the log.
  LogWindowsDescription(nullptr, nullptr, 0);
  LogCpuDescription(nullptr, nullptr, 0);
  std::string log = LogText();
  // In the log each line has its own wording ("logged in as", "running on", the CPU line as it is)
  // and ends in \r\n.
  EXPECT_NE(log.find("] logged in as " + u.substr(6) + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("] running on ") + os + "\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("] ") + cpu + "\r\n"), std::string::npos) << log;
}

TEST_F(SysInfo, FileVersionsComeFromTheVersionNote) {
  // The library built next to the tests carries a version note, and FileVersionFull fills all four
  // outputs from it.
  std::string notecat = KOVA_BIN_DIR "/libnotecat.so";
  uint32_t fh = 1, fl = 2, ph = 3, pl = 4;
  ASSERT_EQ(FileVersionFull(notecat.c_str(), &fh, &fl, &ph, &pl), 1);
  EXPECT_EQ(fh, 0x30000u);  // the project version 3.0.0
  EXPECT_EQ(fl, 0u);
  EXPECT_EQ(ph, 0x30000u);
  EXPECT_EQ(pl, 0u);
  fh = ph = 0;
  // Either output of FileVersion may be null; the other one is still filled.
  EXPECT_EQ(FileVersion(notecat.c_str(), &fh, nullptr), 1);
  EXPECT_EQ(fh, 0x30000u);
  EXPECT_EQ(FileVersion(notecat.c_str(), nullptr, &ph), 1);
  EXPECT_EQ(ph, 0x30000u);

  // Files without a note: the outputs stay as they were.
  std::string text = (dir_ / "plain.txt").string(), cut = (dir_ / "cut.so").string();
  // A text file, the library's first 64 bytes, a missing path and the test program itself all lack
  // a version note.
  std::ofstream(text) << "no version here";
  std::string lib = ReadFile(notecat);
  std::ofstream(cut, std::ios::binary) << lib.substr(0, 64);
  for (const std::string& path : {text, cut, (dir_ / "missing").string(),
                                  std::string("/proc/self/exe")}) {
    // The outputs are preset to values the call would never produce, so any write on failure shows
    // up.
    fh = 11, ph = 12, fl = 13, pl = 14;
    EXPECT_EQ(FileVersion(path.c_str(), &fh, &ph), 0) << path;
    EXPECT_EQ(FileVersionFull(path.c_str(), &fh, &fl, &ph, &pl), 0) << path;
    EXPECT_EQ(fh, 11u);
    EXPECT_EQ(ph, 12u);
    EXPECT_EQ(fl, 13u);
    EXPECT_EQ(pl, 14u);
  }
  EXPECT_EQ(FileVersion(nullptr, &fh, &ph), 0);
}

TEST_F(SysInfo, ProcessFigures) {
  // The first call has no earlier sample to compare with, so it gives 0.
  EXPECT_EQ(ProcessCpuPercent(), 0u);  // the first call
  EXPECT_GT(ProcessWorkingSet(), 0u);
  // Spend 200 ms of processor time, however long that takes on a busy machine.
  uint32_t t0 = ClockTickCount();
  clock_t c0 = clock();
  // volatile keeps the counting loop from being optimized away.
  volatile uint64_t x = 0;
  while (clock() - c0 < CLOCKS_PER_SEC / 5) x = x + 1;
  uint32_t elapsed = ClockTickCount() - t0;
  uint32_t busy = ProcessCpuPercent();
  // 200 ms of processor time within less than 2000 ms of wall time is over 10%, so 9 leaves room
  // for rounding. On a slower run only some use is required.
  EXPECT_GE(busy, elapsed < 2000 ? 9u : 1u) << elapsed << " ms";
  EXPECT_LE(busy, 99u);

  struct Case {
    const char* tz;
    int32_t bias;
  } zones[] = {{"UTC0", 0}, {"EST5", 300}, {"<+0530>-5:30", -330}, {"<-03>3", 180}};
  for (const auto& z : zones) {
    // tzset makes the C library read TZ again. The bias is in minutes and positive west of UTC, so
    // EST5 gives 300 and <+0530>-5:30 gives -330.
    setenv("TZ", z.tz, 1);
    tzset();
    EXPECT_EQ(TimeZoneBias(), z.bias) << z.tz;
  }
  uint32_t v = WindowsVersion();
  EXPECT_GE(v >> 8, 2u);
  EXPECT_EQ(WindowsVersion(), v);
  uint32_t arch = NativeProcessorArchitecture();
  EXPECT_TRUE(arch == 0 || arch == 5 || arch == 6 || arch == 9 || arch == 12) << arch;
  int virt = CpuIsVirtualized();
  EXPECT_TRUE(virt == 0 || virt == 1);
}

TEST_F(SysInfo, SamUserNames) {
  char buf[256] = "old";
  ASSERT_EQ(GetSamUserName(buf, sizeof buf), 1);
  std::string name = buf;
  std::string me = "\\" + UserName();
  // The name must have something before the backslash as well as the account name after it.
  ASSERT_GT(name.size(), me.size());
  EXPECT_EQ(name.substr(name.size() - me.size()), me);
  char small[4] = "old";
  // A buffer that is too small makes the call fail and is left holding an empty string.
  EXPECT_EQ(GetSamUserName(small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(GetSamUserName(nullptr, 10), 0);
  // A null buffer sets last error 87, the code whose text is "The parameter is incorrect."
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(GetSamUserName(buf, 0), 0);

  char16_t wide[256];
  ASSERT_EQ(GetSamUserNameW(wide, 256), 1);
  std::u16string w(wide);
  // The wide form equals the narrow name widened one character at a time.
  EXPECT_EQ(w, std::u16string(name.begin(), name.end()));
  EXPECT_EQ(GetSamUserNameW(wide, 3), 0);
  EXPECT_EQ(GetSamUserNameW(nullptr, 3), 0);
}

TEST_F(SysInfo, FileAccessChecks) {
  std::string file = (dir_ / "data.txt").string();
  std::ofstream(file) << "x";
  // The file gets owner read and write only, with no execute bit for anyone, so execute and
  // all-access requests must fail.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                     kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u;
  struct Case {
    uint32_t access;
    int granted;
  } cases[] = {
      {kGenericRead, 1}, {kGenericWrite, 1}, {kGenericRead | kGenericWrite, 1},
      {0x0001, 1},  // FILE_READ_DATA
      {kGenericExecute, 0}, {kGenericAll, 0}, {0x0020, 0},  // no execute bit at all
  };
  for (const auto& c : cases) {
    // Clearing the last error first shows that a granted check leaves it at 0, while a refused one
    // must set 5.
    SetLastError(0);
    EXPECT_EQ(CheckFileAccess(file.c_str(), c.access), c.granted) << std::hex << c.access;
    EXPECT_EQ(GetLastError(), c.granted ? 0u : 5u) << std::hex << c.access;
  }
  // A missing file fails with error 2 and logs the failing GetFileSecurity call.
  EXPECT_EQ(CheckFileAccess((dir_ / "missing").c_str(), kGenericRead), 0);
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_NE(LogText().find("] GetFileSecurity(1) error\r\n"), std::string::npos);
}

// Whether a thread of this process has CAP_SYS_BOOT (SeShutdownPrivilege) effective.
bool BootCapability(pid_t tid) {
  // Reads the thread's own status file, where CapEff is a hexadecimal mask, and takes bit 22 of
  // it. A missing CapEff line counts as a test failure.
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 7, "CapEff:") == 0) return (strtoull(line.c_str() + 7, nullptr, 16) >> 22) & 1;
  ADD_FAILURE() << "no CapEff for thread " << tid;
  return false;
}

TEST_F(SysInfo, Privileges) {
  // An unknown privilege name fails with 1313, and a null name fails too.
  EXPECT_EQ(EnablePrivilege("SeNoSuchPrivilege", 1), 0);
  EXPECT_EQ(GetLastError(), 1313u);
  EXPECT_EQ(EnablePrivilege(nullptr, 1), 0);

  // In a process of one thread (a child forked from this one) the change is
  // made: disabling always works; enabling works when the process holds the
  // right.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // fork copies only the calling thread, so the child has a single thread. It reports failures as
  // exit-status bits 1 and 2, and leaves through _exit so that no test-framework teardown runs in
  // it.
  if (child == 0) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    int fails = 0;
    if (EnablePrivilege("SeShutdownPrivilege", 0) != 1 || BootCapability(self)) fails |= 1;
    // The lowercase name shows that privilege names match without regard to case. On success the
    // last error is 0 and the bit is set; on failure the last error is 1300 and the bit stays
    // clear.
    const int again = EnablePrivilege("seshutdownprivilege", 1);
    if (GetLastError() != (again ? 0u : 1300u) || BootCapability(self) != (again == 1)) fails |= 2;
    _exit(fails);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // With a second thread the privilege is the process's: either every thread
  // has it as asked, or the call fails and no thread changed.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  pid_t other = 0;
  // The helper publishes its thread id under the lock and then blocks until done, so it stays
  // alive for every check below.
  std::thread helper([&] {
    std::unique_lock<std::mutex> lock(m);
    other = pid_t(syscall(SYS_gettid));
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return other != 0; });
  }
  const pid_t self = pid_t(syscall(SYS_gettid));
  // The sequence is disable, enable, disable. Before each call both threads must agree, and after
  // it they must agree again.
  for (int enable : {0, 1, 0}) {
    const bool before = BootCapability(self);
    EXPECT_EQ(BootCapability(other), before);
    const int r = EnablePrivilege("SeShutdownPrivilege", enable);
    if (r == 1) {
      EXPECT_EQ(BootCapability(self), enable == 1) << enable;
      EXPECT_EQ(BootCapability(other), enable == 1) << enable;
    } else {
      EXPECT_TRUE(GetLastError() == 50u || GetLastError() == 1300u) << GetLastError();
      EXPECT_EQ(BootCapability(self), before) << enable;
      EXPECT_EQ(BootCapability(other), before) << enable;
    }
  }
  {
    // done is set under the lock, so the helper's wait cannot miss it before join.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  helper.join();
}

}  // namespace
