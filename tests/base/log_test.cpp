#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base_fixture.h"
#include "binlog.h"
#include "child_process.h"
#include "clock.h"
#include "intruder.h"
#include "namedmutex.h"

namespace {

class TextLog : public BaseTest {
 protected:
  // Every line of the log file is well-formed; returns the messages.
  std::vector<std::string> Messages(const std::string& path) {
    std::string text = ReadText(path);
    EXPECT_TRUE(text.empty() || text.substr(text.size() - 2) == "\r\n");
    std::vector<std::string> out;
    static const std::regex line("^\\[\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\] (.*)$");
    for (const std::string& l : Lines(text)) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos);
      out.push_back(m[1]);
    }
    return out;
  }
};

ChildAction modeThree("log-mode3", [] {
  LogSetMode(LOG_MODE_MODULE);
  Log("beside the program");
  return 0;
});

// Logs two lines while another process holds the log file locked for good
// and writes how long each took ("first second", ms) to KOVA_TEST_OUT; ends
// itself when the lines wait without end.
ChildAction lockedLog("log-locked", [] {
  alarm(60);
  Log("set up");
  char path[260];
  if (!LogGetFilePath(path, sizeof path, nullptr)) return 2;
  testkit::LockHolder holder(path, 'X');
  if (!holder.held()) return 3;
  uint32_t start = ClockRealTickCount();
  Log("while the log is locked");
  const uint32_t first = ClockRealTickCount() - start;
  start = ClockRealTickCount();
  Log("and once more");
  const uint32_t second = ClockRealTickCount() - start;
  FILE* out = fopen(getenv("KOVA_TEST_OUT"), "w");
  if (!out) return 4;
  fprintf(out, "%u %u", unsigned(first), unsigned(second));
  return fclose(out) == 0 ? 0 : 5;
});

ChildAction noCommonFolder("log-fallback", [] {
  Log("in the program's log folder");
  return 0;
});

// Lines of 130 bytes, "line 00 ppp..." on, into a log whose size limit the
// caller has set.
constexpr int kPastItsLimitLines = 60;
ChildAction pastItsLimit("log-past-its-limit", [] {
  const std::string pad(100, 'p');
  for (int i = 0; i < kPastItsLimitLines; i++) Log("line %02d %s", i, pad.c_str());
  return 0;
});

// Logs "first" (29 bytes), then three lines of 36 bytes under the file
// size limit KOVA_TEST_LIMIT with SIGXFSZ at its default or ignored
// (KOVA_TEST_SIGXFSZ) and standard error appended to KOVA_TEST_OUT, and one
// more line once the limit is lifted again.
ChildAction underALimit("log-under-a-limit", [] {
  Log("first");
  char path[260];
  struct stat st {};
  if (!LogGetFilePath(path, sizeof path, nullptr) || stat(path, &st) != 0 || st.st_size != 29) return 2;
  signal(SIGXFSZ, strcmp(getenv("KOVA_TEST_SIGXFSZ"), "ignore") == 0 ? SIG_IGN : SIG_DFL);
  const int fd = open(getenv("KOVA_TEST_OUT"), O_WRONLY | O_APPEND);
  if (fd < 0 || dup2(fd, 2) != 2) return 3;
  struct rlimit r {};
  if (getrlimit(RLIMIT_FSIZE, &r) != 0) return 4;
  const struct rlimit before = r;
  r.rlim_cur = rlim_t(atoll(getenv("KOVA_TEST_LIMIT")));
  if (setrlimit(RLIMIT_FSIZE, &r) != 0) return 5;
  Log("whole line 1");  // 36 bytes
  Log("whole line 2");
  Log("whole line 3");
  if (setrlimit(RLIMIT_FSIZE, &before) != 0) return 6;
  Log("after the limit");
  return 0;
});

ChildAction lastResort("log-last-resort", [] {
  Log("no folder of the product");
  BinlogWriteInt(7);
  LogFlush();
  return 0;
});

}  // namespace

TEST_F(TextLog, LongMessagesAreCutAndControlBytesBlanked) {
  const std::string a223(223, 'a'), a224(224, 'b'), a400(400, 'c');
  struct Case {
    std::string in, out;
  } cases[] = {
      {a223, a223},
      {a224, std::string(219, 'b') + " ..."},
      {a400, std::string(219, 'c') + " ..."},
      {"a\tb\r\nc", "a b  c"},
      {"\x01\x1f\x7f\x80\xe4\xff", "  \x7f\x80\xe4\xff"},  // from 0x7F up the bytes stay
      {"", ""},
  };
  for (const Case& c : cases) Log("%s", c.in.c_str());
  std::vector<std::string> got = Messages(LogPath());
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], cases[i].out) << i;
  EXPECT_EQ(got[1].size(), 223u);
}

TEST_F(TextLog, StampIsTheLocalTimeOfTheLine) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // The stamp lies between the clock's readings before and after the line
  // (a minute or an hour may turn in between).
  const int64_t before = ClockNowSeconds();
  Log("stamped");
  const int64_t after = ClockNowSeconds();
  std::string text = ReadText(LogPath());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)\] stamped\r\n)")))
      << text;
  const int64_t stamp = ClockFromLocal(std::stoi(m[3]), std::stoi(m[2]), std::stoi(m[1]), std::stoi(m[4]),
                                       std::stoi(m[5]), std::stoi(m[6]));
  EXPECT_GE(stamp, before) << text;
  EXPECT_LE(stamp, after) << text;
}

TEST_F(TextLog, FilesAndFoldersAreTheGroupsAlone) {
  umask(022);
  Log("first");
  struct stat st {};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  for (std::string folder : {common_ + "/KOVATEL", common_ + "/KOVATEL/log"}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u) << folder;
  }
}

TEST_F(TextLog, FilePathsInEveryMode) {
  char exeDir[260];
  ASSERT_EQ(ModuleDir(nullptr, exeDir, sizeof exeDir), 1);
  struct Case {
    int mode;
    std::string folder;
  } cases[] = {
      {LOG_MODE_COMMON, common_ + "/KOVATEL/log/"},
      {LOG_MODE_USER, user_ + "/KOVATEL/log/"},
      {LOG_MODE_MODULE, exeDir},
      {LOG_MODE_OFF, common_ + "/KOVATEL/log/"},
  };
  for (const Case& c : cases) {
    LogSetMode(c.mode);
    EXPECT_EQ(LogGetMode(), c.mode);
    char buf[260];
    ASSERT_EQ(LogGetFilePath(buf, sizeof buf, "jobwire.log"), 1);
    EXPECT_EQ(std::string(buf), c.folder + "jobwire.log") << c.mode;
    ASSERT_EQ(LogGetFilePath(buf, sizeof buf, nullptr), 1);
    EXPECT_EQ(std::string(buf), c.folder + "test_base.log");
    ASSERT_EQ(LogGetFolder(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), c.folder);
    // a path that does not fit is refused
    EXPECT_EQ(LogGetFilePath(buf, c.folder.size() + 5, "jobwire.log"), 0);
    EXPECT_STREQ(buf, "");
  }
  char buf[260];
  ASSERT_EQ(AppDataDir(buf, sizeof buf, 2), 1);
  EXPECT_EQ(std::string(buf), user_ + "/KOVATEL/");
  ASSERT_EQ(AppDataDir(buf, sizeof buf, 3), 1);
  EXPECT_EQ(std::string(buf), common_ + "/KOVATEL/");
  LogSetMode(LOG_MODE_USER);
  ASSERT_EQ(AppDataDir(buf, sizeof buf, 0), 1);  // the log mode's
  EXPECT_EQ(std::string(buf), user_ + "/KOVATEL/");
  ASSERT_EQ(CommonAppDataDir(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), common_ + "/KOVATEL/");
  EXPECT_EQ(AppDataDir(nullptr, 10, 1), 0);
  EXPECT_EQ(AppDataDir(buf, 0, 1), 0);
  setenv("KOVA_COMMON_APPDATA", (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(CommonAppDataDir(buf, sizeof buf), 0);
}

TEST_F(TextLog, ModeThreeWritesBesideTheProgram) {
  ASSERT_EQ(RunCopy(dir_ + "/bin", "log-mode3"), 0);
  auto got = Messages(dir_ + "/bin/test_base.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "beside the program");
  EXPECT_FALSE(Exists(dir_ + "/bin/log"));
  EXPECT_FALSE(Exists(LogPath()));
}

TEST_F(TextLog, WithoutApplicationDataTheProgramsLogFolderServes) {
  ASSERT_EQ(RunCopy(dir_ + "/bin", "log-fallback", {"KOVA_COMMON_APPDATA=" + dir_ + "/missing"}), 0);
  auto got = Messages(dir_ + "/bin/log/test_base.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "in the program's log folder");
}

TEST_F(TextLog, AnotherProcessHoldingMutexNoLogSilencesThisOneForGood) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = ForkChild([&] {
    LogSetMode(LOG_MODE_OFF);  // as speakpost does
    char c = 'h';
    (void)!write(toParent[1], &c, 1);
    (void)!read(toChild[0], &c, 1);
    return 0;
  });
  char c;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  Log("while the mutex is held");
  EXPECT_EQ(LogGetMode(), LOG_MODE_OFF);
  (void)!write(toChild[1], &c, 1);
  ASSERT_EQ(WaitChild(child), 0);
  Log("after the holder has gone");
  EXPECT_FALSE(Exists(LogPath()));
  // only another mode lets the next line set the log up again
  LogSetMode(LOG_MODE_COMMON);
  Log("mode set again");
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "mode set again");
}

TEST_F(TextLog, AMutexNoLogGoneBeforeTheFirstLineSilencesNothing) {
  pid_t child = ForkChild([] {
    LogSetMode(LOG_MODE_OFF);
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  Log("written");
  EXPECT_EQ(Messages(LogPath()).size(), 1u);
}

// A lock file left behind by a holder that has gone is no mutex, however many
// processes or threads look for the mutex at the same moment; a live holder
// (also one in this process) is seen by every look.
TEST_F(TextLog, LooksForMutexNoLogSeeOnlyRealHolders) {
  pid_t child = ForkChild([&] { return PlatformNamedMutexCreate(dir_, "MutexNoLog") >= 0 ? 0 : 1; });
  ASSERT_EQ(WaitChild(child), 0);
  ASSERT_TRUE(Exists(dir_ + "/MutexNoLog.lock"));
  constexpr int kThreads = 8, kLooks = 3000;
  std::atomic<int> ready{0}, held{0};
  auto looks = [&] {
    ready++;
    while (ready.load() < kThreads) {
    }
    for (int i = 0; i < kLooks; i++) held += PlatformNamedMutexExists(dir_, "MutexNoLog");
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) threads.emplace_back(looks);
  for (auto& t : threads) t.join();
  EXPECT_EQ(held.load(), 0);

  const int handle = PlatformNamedMutexCreate(dir_, "MutexNoLog");
  ASSERT_GE(handle, 0);
  EXPECT_EQ(PlatformNamedMutexExists(dir_, "MutexNoLog"), 1);
  child = ForkChild([&] { return PlatformNamedMutexExists(dir_, "MutexNoLog") == 1 ? 0 : 1; });
  EXPECT_EQ(WaitChild(child), 0);
  const int second = PlatformNamedMutexCreate(dir_, "MutexNoLog");  // holders share it
  ASSERT_GE(second, 0);
  PlatformNamedMutexClose(handle);
  EXPECT_EQ(PlatformNamedMutexExists(dir_, "MutexNoLog"), 1);
  PlatformNamedMutexClose(second);
  EXPECT_EQ(PlatformNamedMutexExists(dir_, "MutexNoLog"), 0);
}

TEST_F(TextLog, ManyThreadsLoggingTheirFirstLinesTogether) {
  constexpr int kThreads = 12, kLines = 150;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kLines; i++) Log("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), size_t(kThreads * kLines));
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), got.size());
  // each thread's lines in its own order
  std::vector<int> next(kThreads, 0);
  for (const std::string& m : got) {
    int t, i;
    ASSERT_EQ(sscanf(m.c_str(), "thread %d line %d", &t, &i), 2) << m;
    EXPECT_EQ(i, next[t]++);
  }
}

TEST_F(TextLog, SeveralProcessesAppendWithoutLosingOrMixingLines) {
  constexpr int kProcs = 4, kThreads = 3, kLines = 100;
  const std::string pad(150, 'x');  // long lines make torn writes visible
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pids.push_back(ForkChild([&, p] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; i++) Log("p%d t%d l%d %s", p, t, i, pad.c_str());
        });
      for (auto& th : threads) th.join();
      return 0;
    }));
  }
  for (pid_t pid : pids) ASSERT_EQ(WaitChild(pid), 0);
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), size_t(kProcs * kThreads * kLines));
  std::set<std::string> unique;
  for (const std::string& m : got) {
    int p, t, i;
    char rest[256];
    ASSERT_EQ(sscanf(m.c_str(), "p%d t%d l%d %255s", &p, &t, &i, rest), 4) << m;
    EXPECT_EQ(rest, pad);
    unique.insert(m);
  }
  EXPECT_EQ(unique.size(), got.size());
}

TEST_F(TextLog, QueuedLinesWaitForTheFlush) {
  LogSetFlags(LOG_FLAG_QUEUED);  // before the first line: no writer thread
  Log("one");
  Log("two");
  ClockSleep(300);
  EXPECT_FALSE(Exists(LogPath()) && !ReadText(LogPath()).empty());
  LogFlush();
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[1], "two");
  LogDrainQueue();  // nothing left: nothing happens
  EXPECT_EQ(Messages(LogPath()).size(), 2u);
  LogSetFlags(0);
  Log("three");
  EXPECT_EQ(Messages(LogPath()).size(), 3u);
}

TEST_F(TextLog, TheWriterThreadDrainsLinesQueuedLater) {
  Log("direct");  // starts the writer thread
  LogSetFlags(LOG_FLAG_QUEUED);
  Log("queued");
  for (int i = 0; i < 100 && Messages(LogPath()).size() < 2; i++) ClockSleep(20);
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "queued");
}

TEST_F(TextLog, LinesAreEchoedToStandardError) {
  testing::internal::CaptureStderr();
  Log("echo %d", 42);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex("\\[[0-9.: ]{19}\\] echo 42\r\n"))) << err;
}

TEST_F(TextLog, AFailedOpenDropsTheLineButStillEchoes) {
  Log("set up");
  ASSERT_EQ(unlink(LogPath().c_str()), 0);
  ASSERT_EQ(mkdir(LogPath().c_str(), 0755), 0);  // the file name is taken by a folder
  testing::internal::CaptureStderr();
  Log("lost line");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] lost line\r\n"), std::string::npos);
  ASSERT_EQ(rmdir(LogPath().c_str()), 0);
  Log("back again");
  auto got = Messages(LogPath());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "back again");
}

// Only a regular file takes lines: a FIFO planted under the log's name
// neither blocks a line (with or without a reader) nor gets it, and a
// symlink is not followed.
TEST_F(TextLog, OnlyARegularFileIsTheLog) {
  Log("set up");
  const std::string path = LogPath();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0664), 0);
  std::atomic<bool> done{false};
  std::thread line([&] {
    Log("into a fifo nobody reads");
    done = true;
  });
  for (int i = 0; i < 500 && !done; i++) ClockRealSleep(10);
  EXPECT_TRUE(done.load()) << "the line blocks on the FIFO";
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck line go
  ASSERT_GE(reader, 0);
  line.join();
  Log("into a fifo that is read");
  char buf[512];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
  ASSERT_EQ(unlink(path.c_str()), 0);

  const std::string target = dir_ + "/elsewhere.txt";
  WriteText(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  Log("not through a link");
  EXPECT_EQ(ReadText(target), "keep");
  ASSERT_EQ(unlink(path.c_str()), 0);
  Log("back again");
  auto got = Messages(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "back again");
}

// A line stuck in the log's own lock makes the next line time out after
// 30 s; the warnings about it must not wait for the lock again. Here the
// stuck line keeps meeting a locked log: before each wait for a file's lock
// runs out, the file is taken away and a new locked one takes its name, as
// one rotation after another would do.
TEST_F(TextLog, TimeOutOnTheLogsOwnLockEndsWithWarnings) {
  Log("set up");
  std::vector<int> claimed;
  auto claim = [&] {
    const int fd = open(LogPath().c_str(), O_RDONLY | O_CREAT, 0660);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    claimed.push_back(fd);
  };
  claim();
  std::atomic<bool> done{false};
  std::thread rotations([&] {
    for (int n = 1; !done; n++) {
      for (int i = 0; i < 70 && !done; i++) ClockRealSleep(100);
      if (done) break;
      const std::string away = LogPath() + "." + std::to_string(n);
      ASSERT_EQ(rename(LogPath().c_str(), away.c_str()), 0);
      claim();
    }
  });
  std::thread stuck([] { Log("stuck line"); });
  ClockSleep(300);
  testing::internal::CaptureStderr();
  uint32_t start = ClockTickCount();
  Log("waiting line");
  uint32_t waited = ClockTickCount() - start;
  std::string err = testing::internal::GetCapturedStderr();
  done = true;
  rotations.join();
  for (int fd : claimed) close(fd);  // lets the stuck line go
  stuck.join();
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 40000u);
  EXPECT_NE(err.find("] warning: forced to wait more than 30 seconds in module log.cpp, l."),
            std::string::npos) << err;
  EXPECT_NE(err.find("] warning: mutex was acquired in module log.cpp, l."), std::string::npos);
  EXPECT_NE(err.find("] waiting line\r\n"), std::string::npos);
  auto got = Messages(LogPath());
  EXPECT_NE(std::find(got.begin(), got.end(), "stuck line"), got.end());
}

// Anyone who may open the log may lock it. A lock held for good by another
// process costs the first line one bounded wait, with a note in the log; the
// lines are written all the same, and later lines of that file do not wait
// again.
TEST_F(TextLog, ALockHeldByAnotherProcessDelaysOneLineOnce) {
  const std::string out = dir_ + "/waits.txt";
  ASSERT_EQ(RunCopy(dir_ + "/bin", "log-locked", {"KOVA_COMMON_APPDATA=" + common_, "KOVA_TEST_OUT=" + out}), 0)
      << "the lines wait for the lock without end";
  unsigned first = 0, second = 0;
  ASSERT_EQ(sscanf(ReadText(out).c_str(), "%u %u", &first, &second), 2);
  EXPECT_GE(first, 10000u);
  EXPECT_LT(first, 20000u);
  EXPECT_LT(second, 2000u);
  auto got = Messages(common_ + "/KOVATEL/log/test_base.log");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "warning: log: the log file stayed locked by another process for 10000 ms; "
                    "writing without its lock");
  EXPECT_EQ(got[2], "while the log is locked");
  EXPECT_EQ(got[3], "and once more");
}

// A write lock on the lock file of "MutexNoLog" (no holder takes one) keeps
// the mutex away only for a bounded time (a look meanwhile sees the lock, as
// it sees a holder's), and a FIFO planted at its name neither blocks a look
// for the mutex nor its creation, nor passes for a holder.
TEST_F(TextLog, NothingAtTheLockFileOfMutexNoLogHangsItsUsers) {
  const std::string lockFile = dir_ + "/MutexNoLog.lock";
  struct Case {
    const char* what;
    std::function<std::unique_ptr<testkit::LockHolder>()> plant;
    uint32_t least, most;  // bounds of the creation's wait, ms
    int exists;            // what a look says meanwhile
  } cases[] = {
      {"a write lock",
       [&] {
         WriteText(lockFile, "");
         return std::make_unique<testkit::LockHolder>(lockFile, 'W');
       },
       10000, 20000, 1},
      {"a FIFO",
       [&] {
         EXPECT_EQ(mkfifo(lockFile.c_str(), 0660), 0);
         return nullptr;
       },
       0, 2000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(lockFile.c_str());
    auto holder = c.plant();
    if (holder) {
      ASSERT_TRUE(holder->held());
    }
    std::atomic<int> handle{-2}, exists{-2};
    std::atomic<uint32_t> waited{0};
    std::atomic<bool> done{false};
    std::thread user([&] {
      exists = PlatformNamedMutexExists(dir_, "MutexNoLog");
      const uint32_t start = ClockRealTickCount();
      handle = PlatformNamedMutexCreate(dir_, "MutexNoLog");
      waited = ClockRealTickCount() - start;
      done = true;
    });
    for (int i = 0; i < 300 && !done; i++) ClockRealSleep(100);
    EXPECT_TRUE(done.load()) << "the mutex's users wait without end";
    if (!done) {
      holder.reset();
      const int reader = open(lockFile.c_str(), O_RDWR | O_NONBLOCK);  // frees a blocked open
      user.join();
      if (reader >= 0) close(reader);
    } else {
      user.join();
    }
    EXPECT_EQ(exists.load(), c.exists);
    EXPECT_EQ(handle.load(), -1);
    EXPECT_GE(waited.load(), c.least);
    EXPECT_LT(waited.load(), c.most);
    if (handle.load() >= 0) PlatformNamedMutexClose(handle.load());
  }
}

// Where neither the product's log folder nor one beside the program can be
// made, the logs go to the account's own folder below the temp folder: never
// into a file of the shared temp folder, which another user may have
// planted (and reads), nor into a folder of the own folder's name that is
// not the account's alone (then only the event log hears of it).
TEST_F(TextLog, APlantedLogInTheSharedTempFolderGetsNothing) {
  const std::string own = "KOVATEL-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
  WriteText(dir_ + "/bin/log", "");  // no log folder beside the program either
  struct Case {
    const char* what;
    std::function<void(const std::string& shared)> plant;
    bool ownFolderTaken;  // the lines reach no file at all
  } cases[] = {
      {"the log files alone", [](const std::string&) {}, false},
      {"a folder of the own folder's name open to everyone",
       [&](const std::string& shared) {
         const std::string folder = shared + "/" + own;
         ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
         ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
       },
       true},
      {"a link of the own folder's name",
       [&](const std::string& shared) {
         const std::string target = shared + ".target";
         ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
         ASSERT_EQ(symlink(target.c_str(), (shared + "/" + own).c_str()), 0);
       },
       true},
      {"a folder of the own folder's name of another user",
       [&](const std::string& shared) {
         const std::string folder = shared + "/" + own;
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         if (testkit::CanActAsOtherUser()) {
           ASSERT_EQ(chown(folder.c_str(), testkit::kOutsiderUid, testkit::kOutsiderGid), 0);
         } else {
           ASSERT_EQ(chmod(folder.c_str(), 0750), 0);  // the group may look in: not the account's alone
         }
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shared = dir_ + "/shared" + std::to_string(++n);
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp is
    for (const char* name : {"/test_base.log", "/test_base.binlog"}) {
      WriteText(shared + name, "");
      ASSERT_EQ(chmod((shared + name).c_str(), 0666), 0);
      if (testkit::CanActAsOtherUser()) {
        ASSERT_EQ(chown((shared + name).c_str(), testkit::kOutsiderUid, testkit::kOutsiderGid), 0);
      }
    }
    c.plant(shared);
    const std::string events = dir_ + "/events" + std::to_string(n) + ".txt";
    ASSERT_EQ(RunCopy(dir_ + "/bin", "log-last-resort",
                      {"KOVA_COMMON_APPDATA=" + dir_ + "/missing", "TMPDIR=" + shared,
                       "KOVA_EVENTLOG_FILE=" + events}),
              0);
    EXPECT_EQ(ReadText(shared + "/test_base.log"), "");
    EXPECT_EQ(ReadText(shared + "/test_base.binlog"), "");
    const std::string mine = shared + "/" + own;
    if (c.ownFolderTaken) {
      EXPECT_FALSE(Exists(mine + "/test_base.log"));
      EXPECT_FALSE(Exists(mine + "/test_base.binlog"));
      EXPECT_FALSE(Exists(shared + ".target/test_base.log"));
      EXPECT_NE(ReadText(events).find("Error writing logfile:"), std::string::npos) << ReadText(events);
    } else {
      struct stat st {};
      ASSERT_EQ(lstat(mine.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, geteuid());
      auto got = Messages(mine + "/test_base.log");
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], "no folder of the product");
      EXPECT_EQ(ReadText(mine + "/test_base.binlog").size(), 12u);
    }
  }
}

// Under a file size limit a line reaches the log whole or not at all, and
// the process lives on whatever it does with SIGXFSZ: with the log at the
// limit, or with standard error a file at the limit. Each case runs in a
// fresh copy of this program (its log is set up by its first line, once per
// process), which exits with 0 only when it lived.
TEST_F(TextLog, UnderAFileSizeLimitLinesAreWholeAndTheProcessLives) {
  const std::string err = dir_ + "/stderr.txt";
  struct Case {
    const char* what;
    const char* action;
    bool stderrFull;
  } cases[] = {
      {"the log at the limit, SIGXFSZ at its default", "default", false},
      {"the log at the limit, SIGXFSZ ignored", "ignore", false},
      {"standard error at the limit, SIGXFSZ at its default", "default", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(LogPath().c_str());
    // Room behind the first line (29 bytes) for one line of 36 bytes and
    // 20 more, or, with standard error full, for every line of the log.
    const rlim_t limit = c.stderrFull ? 4096 : 29 + 36 + 20;
    WriteText(err, c.stderrFull ? std::string(limit, 'e') : "");
    ASSERT_EQ(RunCopy(dir_ + "/bin", "log-under-a-limit",
                      {"KOVA_COMMON_APPDATA=" + common_, "KOVA_TEST_OUT=" + err,
                       "KOVA_TEST_LIMIT=" + std::to_string(limit), std::string("KOVA_TEST_SIGXFSZ=") + c.action}),
              0)
        << "the child did not live";
    const std::vector<std::string> want =
        c.stderrFull ? std::vector<std::string>{"first", "whole line 1", "whole line 2", "whole line 3", "after the limit"}
                     : std::vector<std::string>{"first", "whole line 1", "after the limit"};
    EXPECT_EQ(Messages(LogPath()), want);
    if (c.stderrFull) {
      EXPECT_EQ(ReadText(err).substr(0, limit), std::string(limit, 'e'));
    }
  }
}

// A log that a running process takes past its size limit is rotated then,
// not only at the next start; no line is lost or doubled on the way. The
// log's path and limit are set once per process, by its first line: the
// lines are logged by a fresh copy of this program, so that the test holds
// whatever ran before it here.
TEST_F(TextLog, ALogPastItsLimitIsRotatedWhileTheProcessRuns) {
  ASSERT_EQ(mkdir((common_ + "/KOVATEL").c_str(), 0770), 0);
  WriteText(common_ + "/KOVATEL/kova.kvp", "[main]\r\nmaxlogfilesize=3000\r\n");
  constexpr int kLines = kPastItsLimitLines;
  ASSERT_EQ(RunCopy(dir_ + "/bin", "log-past-its-limit", {"KOVA_COMMON_APPDATA=" + common_}), 0);
  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::directory_iterator(common_ + "/KOVATEL/log"))
    if (e.path().extension() == ".zip") archives.push_back(e.path().string());
  ASSERT_FALSE(archives.empty()) << "not rotated";
  std::sort(archives.begin(), archives.end());
  std::string text;
  for (const std::string& a : archives) {
    int status = -1;
    const std::string entry = testkit::RunCommand("unzip -p '" + a + "' test_base.log", &status);
    EXPECT_EQ(status, 0);
    EXPECT_GT(entry.size(), 3000u) << a;
    EXPECT_LT(entry.size(), 3000u + 200u) << a << ": rotated only well past the limit";
    text += entry;
  }
  WriteText(dir_ + "/all.log", text + ReadText(LogPath()));
  std::vector<std::string> got = Messages(dir_ + "/all.log");
  ASSERT_EQ(got.size(), size_t(kLines));
  for (int i = 0; i < kLines; i++) EXPECT_EQ(got[size_t(i)].substr(0, 7), "line " + std::string(i < 10 ? "0" : "") + std::to_string(i));
}

// The log folder removed while the process runs is made again by the next
// line or record, as the group's.
TEST_F(TextLog, ALogFolderRemovedWhileTheProcessRunsIsMadeAgain) {
  Log("before");
  BinlogWriteInt(1);
  LogFlush();
  const std::string folder = common_ + "/KOVATEL/log";
  std::filesystem::remove_all(folder);
  Log("after");
  BinlogWriteInt(2);
  LogFlush();
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(Messages(LogPath()), std::vector<std::string>{"after"});
  const std::string records = ReadText(folder + "/test_base.binlog");
  ASSERT_EQ(records.size(), 12u);
  EXPECT_EQ(records[8], 2);
}
