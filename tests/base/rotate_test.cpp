// Log rotation into zip archives (checked with unzip and zipinfo) and the
// write-failure reports of the log (read back from the event log's sink).
#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"
#include "log.h"
#include "logrotate.h"
#include "systhread.h"

#include <array>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Rotate : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    product_ = common_ + "/KOVATEL";
    mkdir(product_.c_str(), 0775);
    logs_ = dir_ + "/logs";
    mkdir(logs_.c_str(), 0775);
  }

  // Writes the profile with main.maxlogfilesize (none for null).
  void SetLimit(const char* value) const {
    std::string text = "[main]\r\n";
    if (value) text += std::string("maxlogfilesize=") + value + "\r\n";
    WriteText(product_ + "/kova.kvp", text);
  }

  // A log file of the given size whose bytes tell their position.
  static std::string MakeLog(const std::string& path, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = "0123456789abcdef\r\n"[i % 18];
    WriteText(path, data);
    return data;
  }

  // The archive names of the present and the next minute, from one reading
  // of the clock.
  static std::vector<std::string> ArchiveNames(const std::string& path) {
    std::vector<std::string> names;
    const int64_t now = ClockNowSeconds();
    for (int64_t t : {now, now + 60}) {
      ClockLocal l = ClockLocalTime(t);
      char name[512];
      snprintf(name, sizeof name, "%s.%04d_%02d_%02d_%02d_%02d.zip", path.c_str(), l.year, l.month, l.day,
               l.hour, l.minute);
      names.push_back(name);
    }
    return names;
  }
  // The archive made from path, whatever minute it was made in; "" for none,
  // "several" when there is more than one.
  static std::string FoundArchive(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/')), prefix = path + ".";
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::string n = e.path().string();
      if (n.size() == prefix.size() + 20 && n.rfind(prefix, 0) == 0 && n.substr(n.size() - 4) == ".zip")
        found = found.empty() ? n : "several";
    }
    return found;
  }

  static std::string Run(const std::string& cmd, int* status = nullptr) { return testkit::RunCommand(cmd, status); }

  // Checks an archive with unzip and zipinfo: one entry, entryName, holding data.
  static void CheckArchive(const std::string& archive, const std::string& entryName, const std::string& data) {
    int status = -1;
    std::string test = Run("unzip -t '" + archive + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << test;
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    EXPECT_EQ(Run("zipinfo -1 '" + archive + "' 2>&1", &status), entryName + "\n");
    EXPECT_EQ(status, 0);
    std::string verbose = Run("zipinfo -v '" + archive + "' 2>&1", &status);
    EXPECT_NE(verbose.find("compression method:                             deflated"), std::string::npos) << verbose;
    EXPECT_TRUE(Run("unzip -p '" + archive + "' '" + entryName + "'", &status) == data);
  }

  std::string product_, logs_;
};

TEST_F(Rotate, TheLimitDecidesWhichLogsAreArchived) {
  struct Case {
    const char* limit;  // main.maxlogfilesize, null for none
    size_t size;
    int rotated;
  } cases[] = {
      {nullptr, 2097152, 0}, {nullptr, 2097153, 1}, {"0", 2097152, 0}, {"0", 2097153, 1},
      {"", 2097153, 1},      {"abc", 2097153, 1},    {"-1", 3000000, 0}, {"100", 100, 0},
      {"100", 101, 1},       {"100", 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit ? c.limit : "(none)") + " " + std::to_string(c.size));
    std::string path = logs_ + "/srv" + std::to_string(i++) + ".log";
    std::string data = MakeLog(path, c.size);
    SetLimit(c.limit);
    // The profile is found once per process: each case runs in a child.
    int result = WaitChild(ForkChild([&] { return LogRotate(path.c_str()); }));
    EXPECT_EQ(result, c.rotated);
    std::string archive = FoundArchive(path);
    if (c.rotated) {
      EXPECT_FALSE(Exists(path));
      ASSERT_NE(archive, "");
      CheckArchive(archive, path.substr(logs_.size() + 1), data);
      EXPECT_FALSE(Exists(archive.substr(0, archive.size() - 4)));  // nothing of the claim is left
    } else {
      EXPECT_EQ(archive, "");
      EXPECT_TRUE(ReadText(path) == data);
    }
  }
  EXPECT_EQ(LogRotate((logs_ + "/missing.log").c_str()), 0);
  EXPECT_EQ(LogRotate(nullptr), 0);
}

TEST_F(Rotate, AnArchiveNameTakenLeavesTheLogAlone) {
  std::string path = logs_ + "/srv.log";
  std::string data = MakeLog(path, 2097153);
  SetLimit(nullptr);
  // The names are worked out once: the minute may turn during the rotation.
  const std::vector<std::string> names = ArchiveNames(path);
  for (const auto& name : names) WriteText(name, "earlier");
  EXPECT_EQ(LogRotate(path.c_str()), 0);
  EXPECT_TRUE(ReadText(path) == data);
  for (const auto& name : names) EXPECT_EQ(ReadText(name), "earlier");
}

// Another member of the group may swap the claimed log, while the rotation
// waits for a writer, for a link to a file that only the service may read:
// the archive holds the log that was claimed, never the link's target, and
// the target stays as it was. A log that is itself a second name of such a
// file is not archived at all.
TEST_F(Rotate, ASwappedClaimNeverReachesTheArchive) {
  const std::string secret = dir_ + "/service-only.txt";
  const std::string secretText = std::string(300, 'S') + "\n";  // over the limit
  WriteText(secret, secretText);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  SetLimit("100");
  struct Case {
    const char* what;
    int (*plant)(const char* target, const char* at);
  } cases[] = {{"symlink", symlink}, {"hard link", link}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "swap" + std::to_string(i++) + ".log";
    const std::string path = logs_ + "/" + name;
    const std::string data = MakeLog(path, 1000);
    // A writer process that opened the log before the claim holds it (with
    // the shared lock the log's writers take) until it is killed, after the
    // swap.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = ForkChild([&] {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_SH) != 0 || write(ready[1], "r", 1) != 1) return 2;
      for (;;) pause();
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const pid_t child = ForkChild([&] { return LogRotate(path.c_str()); });
    std::string claimed;
    for (int wait = 0; wait < 1000 && claimed.empty(); ++wait) {
      for (const auto& e : std::filesystem::directory_iterator(logs_)) {
        const std::string n = e.path().string();
        if (n.size() == path.size() + 17 && n.rfind(path + ".", 0) == 0) claimed = n;
      }
      if (claimed.empty()) ClockRealSleep(10);
    }
    EXPECT_NE(claimed, "") << "the log was never claimed";
    if (!claimed.empty()) {
      const std::string planted = claimed + ".new";
      ASSERT_EQ(c.plant(secret.c_str(), planted.c_str()), 0);
      ASSERT_EQ(rename(planted.c_str(), claimed.c_str()), 0);
    }
    kill(writer, SIGKILL);
    WaitChild(writer);
    EXPECT_EQ(WaitChild(child), 1);
    const std::string archive = FoundArchive(path);
    ASSERT_NE(archive, "");
    CheckArchive(archive, name, data);
    EXPECT_EQ(ReadText(secret), secretText);
  }

  const std::string path = logs_ + "/second-name.log";
  ASSERT_EQ(link(secret.c_str(), path.c_str()), 0);
  EXPECT_EQ(WaitChild(ForkChild([&] { return LogRotate(path.c_str()); })), 0);
  EXPECT_EQ(FoundArchive(path), "");
  EXPECT_EQ(ReadText(path), secretText);
  EXPECT_EQ(ReadText(secret), secretText);
}

TEST_F(Rotate, ProcessesStartingTogetherRotateTheLogOnce) {
  std::string path = logs_ + "/srv.log";
  std::string data = MakeLog(path, 2097153);
  SetLimit(nullptr);
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) kids.push_back(ForkChild([&] { return LogRotate(path.c_str()); }));
  int rotated = 0;
  for (pid_t k : kids) rotated += WaitChild(k);
  EXPECT_EQ(rotated, 1);
  std::string archive = FoundArchive(path);
  ASSERT_NE(archive, "");
  ASSERT_NE(archive, "several");
  CheckArchive(archive, "srv.log", data);
  EXPECT_FALSE(Exists(path));
}

TEST_F(Rotate, TheFirstLineOfAProcessRotatesItsLog) {
  std::string log = LogPath();
  mkdir((product_ + "/log").c_str(), 0775);
  std::string data = MakeLog(log, 2097153);
  SetLimit(nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  int result = WaitChild(ForkChild([&] {
    Log("first line after the rotation");
    char now[4096];
    return getcwd(now, sizeof now) && std::string(now) == cwd ? 0 : 1;
  }));
  EXPECT_EQ(result, 0) << "the current folder changed";
  std::string archive = FoundArchive(log);
  ASSERT_NE(archive, "");
  CheckArchive(archive, "test_base.log", data);
  auto lines = Lines(ReadText(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] first line after the rotation"), std::string::npos);
}

// A drain of queued lines keeps the log open while it writes; a rotation by
// another process in the middle of it claims the file the drain is writing
// into. Every line must end up in the archive or the new log, once.
TEST_F(Rotate, LinesWrittenIntoTheClaimedLogAreNotLost) {
  const std::string log = LogPath();
  mkdir((product_ + "/log").c_str(), 0775);
  SetLimit("1000");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  constexpr int kLines = 100000;
  pid_t writer = ForkChild([&] {
    if (!freopen("/dev/null", "w", stderr)) return 2;  // the drain echoes every line
    LogSetFlags(LOG_FLAG_QUEUED);
    for (int i = 0; i < kLines; ++i) Log("queued line %06d", i);
    char c = 'w';
    if (write(ready[1], &c, 1) != 1) return 3;
    LogFlush();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Rotate once the drain is well under way.
  struct stat st {};
  const uint32_t start = ClockRealTickCount();
  while ((stat(log.c_str(), &st) != 0 || st.st_size < 200000) && ClockRealTickCount() - start < 20000)
    ClockRealSleep(1);
  ASSERT_GE(st.st_size, 200000);
  EXPECT_EQ(WaitChild(ForkChild([&] { return LogRotate(log.c_str()); })), 1);
  ASSERT_EQ(WaitChild(writer), 0);

  std::string archive = FoundArchive(log);
  ASSERT_NE(archive, "");
  ASSERT_NE(archive, "several");
  int status = -1;
  std::string text = Run("unzip -p '" + archive + "' test_base.log", &status);
  ASSERT_EQ(status, 0);
  text += ReadText(log);
  std::vector<int> seen(kLines, 0);
  int others = 0;
  for (const std::string& line : Lines(text)) {
    const size_t at = line.find("] queued line ");
    if (at == std::string::npos) {
      ++others;
      continue;
    }
    seen.at(size_t(std::stoi(line.substr(at + 14))))++;
  }
  EXPECT_EQ(others, 0);
  int lost = 0, twice = 0;
  for (int n : seen) lost += n == 0, twice += n > 1;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
}

// The event-log sink's lines that report log write failures.
std::vector<std::string> FailureEvents(const std::string& sink) {
  std::vector<std::string> out;
  std::ifstream in(sink);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\t0xC00203F5\t") != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(Rotate, EachNewErrorCodeIsReportedOnce) {
  const uint32_t codes[] = {32, 32, 32, 5, 5, 32, 112};
  for (uint32_t c : codes) LogReportFileError(c);
  auto events = FailureEvents(product_ + "/eventlog.txt");
  ASSERT_EQ(events.size(), 4u);
  char path[512];
  ASSERT_EQ(LogGetFilePath(path, sizeof path, nullptr), 1);
  const uint32_t reported[] = {32, 5, 32, 112};
  for (size_t i = 0; i < 4; ++i) {
    char text[256] = "";
    SystemErrorText(reported[i], text, sizeof text);
    std::string expected = std::string("\terror\t4\t0xC00203F5\t") + "S-1-22-1-" + std::to_string(getuid()) + "\t" +
                           std::to_string(getpid()) + "\tError writing logfile:\\n'" + path + "'\\n(" +
                           std::to_string(reported[i]) + ") " + text + "\\n";
    EXPECT_NE(events[i].find(expected), std::string::npos) << events[i] << "\n" << expected;
  }
}

TEST_F(Rotate, ALogThatCannotBeWrittenReachesTheEventLogOnce) {
  // The log file is a folder: every open fails the same way.
  mkdir((product_ + "/log").c_str(), 0775);
  mkdir(LogPath().c_str(), 0775);
  int result = WaitChild(ForkChild([] {
    Log("one");
    Log("two");
    Log("three");
    return 0;
  }));
  EXPECT_EQ(result, 0);
  auto events = FailureEvents(product_ + "/eventlog.txt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("Error writing logfile:\\n'" + LogPath() + "'\\n("), std::string::npos) << events[0];
}

}  // namespace
