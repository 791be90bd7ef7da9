/*
 * Tests the thread, module and error helpers. StartThread runs a function and returns a handle,
 * which WaitThread, PlatformThreadExitCode and CloseThreadHandle then use. Two atomics let a test
 * hold a started thread until it releases it. Module lookups are checked against /proc/self/exe
 * and libc, and error texts and errno mappings against fixed Windows numbers.
 */
#include "systhread.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "clock.h"
#include "lasterror.h"

namespace {

// Stores the kernel id of the thread it runs on and returns 7 as the exit code.
uint32_t Quick(void* p) {
  *static_cast<uint32_t*>(p) = uint32_t(syscall(SYS_gettid));
  return 7;
}

// g_go releases every WaitForGo thread, polled every 5 ms, and is never reset. g_finished is set
// once such a thread is done.
std::atomic<int> g_go{0};
std::atomic<int> g_finished{0};

uint32_t WaitForGo(void*) {
  while (!g_go.load()) ClockSleep(5);
  g_finished.store(1);
  return 0;
}

}  // namespace

TEST(SysThread, WaitOnAnEndedThreadReturnsAtOnce) {
  uint32_t seenTid = 0, id = 0;
  ThreadHandle h = StartThread(Quick, &seenTid, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitThread(h, 10000), 1);
  // The id StartThread reports equals the kernel thread id the thread itself saw.
  EXPECT_EQ(id, seenTid);
  EXPECT_EQ(PlatformThreadExitCode(h), 7u);
  uint32_t start = ClockTickCount();
  // Waiting again on an ended thread returns at once. The unsigned difference stays right across a
  // tick-count wrap.
  EXPECT_EQ(WaitThread(h, 10000), 1);
  EXPECT_LT(uint32_t(ClockTickCount() - start), 500u);
  CloseThreadHandle(h);
}

TEST(SysThread, WaitTimesOutAndTheHandleCanBeClosedWhileTheThreadRuns) {
  ThreadHandle h = StartThread(WaitForGo, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(PlatformThreadExitCode(h), STILL_ACTIVE);
  uint32_t start = ClockTickCount();
  // A 100 ms wait on a thread that is still blocked times out with 0; checking for 95 ms allows
  // for tick granularity.
  EXPECT_EQ(WaitThread(h, 100), 0);
  EXPECT_GE(uint32_t(ClockTickCount() - start), 95u);
  CloseThreadHandle(h);  // the thread runs on without its handle
  g_go.store(1);
  // Polls up to 400 times 5 ms, two seconds in all, for the released thread to finish.
  for (int i = 0; i < 400 && !g_finished.load(); i++) ClockSleep(5);
  EXPECT_EQ(g_finished.load(), 1);
  EXPECT_EQ(WaitThread(nullptr, 10), 0);
}

TEST(SysThread, KillingIsNotSupported) {
  ThreadHandle h = StartThread(WaitForGo, nullptr, nullptr);
  EXPECT_EQ(KillThread(h), 0);
  // KillThread refuses and sets ERROR_NOT_SUPPORTED, so the thread is released and waited for
  // instead.
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(PlatformThreadSetIdle(h), 1);
  g_go.store(1);
  EXPECT_EQ(WaitThread(h, 5000), 1);
  CloseThreadHandle(h);
}

// Passes only in a process of its own (as CTest runs it): the program's
// folder and name are found once per process.
TEST(SysThread, ModuleFolderAndName) {
  char exe[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept free and the 0 is written by hand.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  std::string path = exe;
  std::string folder = path.substr(0, path.rfind('/') + 1);
  char buf[PATH_MAX];
  ASSERT_EQ(ModuleDir(nullptr, buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), folder);
  ASSERT_EQ(ModuleFileName(nullptr, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "test_base");
  // a function of this program names the same module
  ASSERT_EQ(ModuleDir(reinterpret_cast<ModuleHandle>(&Quick), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), folder);
  // a library's function names the library's folder
  ASSERT_EQ(ModuleFileName(reinterpret_cast<ModuleHandle>(&gnu_get_libc_version), buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf).rfind("libc", 0), 0u) << buf;
  // a folder that does not fit is refused, not cut
  EXPECT_EQ(ModuleDir(nullptr, buf, folder.size()), 0);
  EXPECT_EQ(ModuleDir(nullptr, buf, folder.size() + 1), 1);
  EXPECT_EQ(ModuleFileName(nullptr, buf, 9), 0);
  EXPECT_EQ(ModuleFileName(nullptr, buf, 10), 1);
}

TEST(SysThread, SystemErrorTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {0x80070005u, "Access is denied."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {259, "No more data is available."},
  };
  for (const Case& c : cases) {
    char buf[128] = "";
    EXPECT_STREQ(SystemErrorText(c.code, buf, sizeof buf), c.text) << c.code;
  }
  char buf[32] = "unchanged";
  // An unknown code leaves the buffer untouched and still returns it.
  EXPECT_EQ(SystemErrorText(12345, buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(SystemErrorText(2, nullptr, 10), nullptr);
  char small[8];
  // "Access is denied." is cut to 7 characters, "Access ", and then the trailing space is trimmed.
  EXPECT_STREQ(SystemErrorText(5, small, sizeof small), "Access");  // cut, then trimmed
}

TEST(SysThread, LastErrorIsPerThreadWithWindowsNumbers) {
  struct Map {
    int err;
    uint32_t code;
  } maps[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {ENOMEM, 8},
              {EEXIST, 80}, {EINVAL, 87}, {ENOSPC, 112}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
              {ENOEXEC, 193}};
  for (const Map& m : maps) EXPECT_EQ(WinErrorFromErrno(m.err), m.code) << m.err;
  // An errno without a mapping is returned with kErrnoCodeBit set over the errno value.
  EXPECT_EQ(WinErrorFromErrno(EHWPOISON), kErrnoCodeBit | uint32_t(EHWPOISON));
  SetLastError(5);
  uint32_t other = 1;
  // A new thread starts with last error 0, and its own SetLastError does not reach this thread.
  std::thread t([&] { other = GetLastError(); SetLastError(87); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

// Passes only in a process of its own (as CTest runs it): the attributes are
// built once per process, from the settings the first caller saw.
TEST(SysThread, OpenSecurityAttributesAreBuiltOnce) {
  // The first call's inherit flag sticks: the second call asks for 0 but gets the same object,
  // still holding 1.
  SecurityAttributes* a = OpenSecurityAttributes(1);
  SecurityAttributes* b = OpenSecurityAttributes(0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->length, 12u);
  EXPECT_EQ(a->inheritHandle, 1);
  auto* policy = static_cast<FileAccessPolicy*>(a->securityDescriptor);
  // Files get group read and write; folders get group access plus the setgid bit (02000).
  EXPECT_EQ(policy->fileMode, 0660u);
  EXPECT_EQ(policy->folderMode, 02770u);
}
