#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"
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

ChildAction noCommonFolder("log-fallback", [] {
  Log("in the program's log folder");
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

TEST_F(TextLog, FilesAndFoldersAreGroupWritable) {
  umask(022);
  Log("first");
  struct stat st {};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  for (std::string folder : {common_ + "/KOVATEL", common_ + "/KOVATEL/log"}) {
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02775u) << folder;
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

// A line stuck in the log's own lock (here: a rotation holds the file, so
// the line waits for its lock of the file) makes the next line time out
// after 30 s; the warnings about it must not wait for the lock again.
TEST_F(TextLog, TimeOutOnTheLogsOwnLockEndsWithWarnings) {
  Log("set up");
  const int rotation = open(LogPath().c_str(), O_RDONLY);
  ASSERT_GE(rotation, 0);
  ASSERT_EQ(flock(rotation, LOCK_EX), 0);
  std::thread stuck([] { Log("stuck line"); });
  ClockSleep(300);
  testing::internal::CaptureStderr();
  uint32_t start = ClockTickCount();
  Log("waiting line");
  uint32_t waited = ClockTickCount() - start;
  std::string err = testing::internal::GetCapturedStderr();
  close(rotation);  // lets the stuck line go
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
