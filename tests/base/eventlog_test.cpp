// Event-log reporting, read back from the event log's sink file.
#include "eventlog.h"

#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct SinkLine {
  std::vector<std::string> fields;  // time, source, type, category, id, user, pid
  std::string text;                 // unescaped
};

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

// A sink that takes only a piece of the next line, as a full disk does: a
// file of 1 MiB (sparse) in a process whose files may not grow past 16 bytes
// more (SIGXFSZ ignored, so the write comes back short). Call in a child.
bool FullSinkAt(const fs::path& sink) {
  constexpr off_t kSize = 1 << 20;
  const int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return false;
  const bool sized = ftruncate(fd, kSize) == 0;
  close(fd);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  if (!sized || getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = rlim_t(kSize) + 16;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  setenv("KOVA_EVENTLOG_FILE", sink.c_str(), 1);
  return true;
}

// Events "event <tag> NNN <pad>" of about 240 bytes each in the sink, NNN
// counting from 000; the tag comes from KOVA_TEST_TAG.
constexpr int kPastItsBoundEvents = 40;
ChildAction pastItsBound("eventlog-past-its-bound", [] {
  const char* tag = getenv("KOVA_TEST_TAG");
  const std::string pad(120, 'p');
  for (int i = 0; i < kPastItsBoundEvents; i++) {
    char text[200];
    snprintf(text, sizeof text, "event %s %03d %s", tag ? tag : "-", i, pad.c_str());
    if (ReportSystemEvent(4, 1, 0x400203EA, text) != 1) return 10 + i;
  }
  return 0;
});

// One event under the file size limit KOVA_TEST_LIMIT, SIGXFSZ at its
// default action (as a shell leaves it); 0 when it was written and the
// process lived.
ChildAction underALimit("eventlog-under-a-limit", [] {
  signal(SIGXFSZ, SIG_DFL);
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  limit.rlim_cur = rlim_t(atoll(getenv("KOVA_TEST_LIMIT")));
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  return ReportSystemEvent(4, 1, 0x400203EA, "under a limit") == 1 ? 0 : 4;
});

// Needs a process of its own per test (as CTest runs them): the log these
// reports are checked in, the event source and the first-failure report are
// set up once per process.
class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("eventlog");
    setenv("KOVA_COMMON_APPDATA", dir_.c_str(), 1);
    unsetenv("KOVA_EVENTLOG_FILE");
  }

  std::vector<SinkLine> Sink() const {
    std::vector<SinkLine> out;
    std::ifstream in(dir_ / "KOVATEL/eventlog.txt");
    std::string line;
    while (std::getline(in, line)) {
      SinkLine s;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, '\t')) s.fields.push_back(f);
      if (s.fields.size() != 8) {
        ADD_FAILURE() << "sink line with " << s.fields.size() << " fields: " << line;
        continue;
      }
      s.text = Unescape(s.fields.back());
      s.fields.pop_back();
      out.push_back(s);
    }
    return out;
  }

  fs::path dir_;
};

TEST_F(EventLog, EventsCarryTheCatalogueTextWithTheirInsertionString) {
  const std::string logFailure = "\n'/var/lib/KOVATEL/log/srv.log'\n(32) The process cannot access the file.\n";
  struct Case {
    uint16_t type, category;
    uint32_t id;
    const char* text;
    const char* typeName;
    std::string expected;
  } cases[] = {
      {1, 4, 0xC00203F5, logFailure.c_str(), "error", "Error writing logfile:" + logFailure},
      {4, 1, 0x400203EA, nullptr, "information", "The KOVA server was started:?"},
      {4, 2, 0x400203E8, "ignored", "information", "The KOVAWatch service was started."},
      {2, 3, 0x800203F3, "user\tx\\y", "warning", "A login with the given user data has failed: user\tx\\y"},
      {1, 4, 0xC00203F2, "", "error", "Creation of a process in the context of another user has failed: "},
      {1, 4, 0xC0020999, "data", "error", "The description for event 2457 from source KOVATEL cannot be found: data"},
      {3, 4, 0x400203EB, "", "3", "The KOVA server was stopped."},
  };
  for (const auto& c : cases) EXPECT_EQ(ReportSystemEvent(c.type, c.category, c.id, c.text), 1);

  auto lines = Sink();
  ASSERT_EQ(lines.size(), std::size(cases));
  std::string sid = "S-1-22-1-" + std::to_string(getuid());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& c = cases[i];
    const auto& f = lines[i].fields;
    char id[16];
    snprintf(id, sizeof id, "0x%08X", c.id);
    EXPECT_EQ(f[0].size(), 19u) << f[0];
    EXPECT_EQ(f[1], "KOVATEL");
    EXPECT_EQ(f[2], c.typeName);
    EXPECT_EQ(f[3], std::to_string(c.category));
    EXPECT_EQ(f[4], id);
    EXPECT_EQ(f[5], sid);
    EXPECT_EQ(f[6], std::to_string(getpid()));
    EXPECT_EQ(lines[i].text, c.expected) << id;
  }
}

TEST_F(EventLog, SystemErrorsCarryTheirCodeAndText) {
  EXPECT_EQ(ReportSystemError(1, 3, 0xC00203F2, 5), 1);
  EXPECT_EQ(ReportSystemError(2, 3, 0x800203F3, 0x1234567), 1);  // a code without a text
  auto lines = Sink();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Creation of a process in the context of another user has failed: 5 Access is denied.");
  EXPECT_EQ(lines[1].text, "A login with the given user data has failed: 19088743 ");
}

TEST_F(EventLog, ProcessUserSidNamesTheUser) {
  char* sid = ProcessUserSid();
  ASSERT_NE(sid, nullptr);
  EXPECT_EQ(std::string(sid), "S-1-22-1-" + std::to_string(getuid()));
  free(sid);
}

TEST_F(EventLog, AnEventLogThatCannotBeWrittenGivesZero) {
  // The sink is a folder: nothing can be appended to it.
  fs::create_directories(dir_ / "sink");
  setenv("KOVA_EVENTLOG_FILE", (dir_ / "sink").c_str(), 1);
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "x"), 0);
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "x"), 0);
  unsetenv("KOVA_EVENTLOG_FILE");
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "x"), 1);
  EXPECT_EQ(Sink().size(), 1u);
}

TEST_F(EventLog, OnlyTheFirstFailureOfAProcessIsLogged) {
  // First the source can't be registered (the sink is a folder), then the
  // event can't be written (the sink is full): one log line in all.
  fs::create_directories(dir_ / "sink");
  const fs::path sinkFolder = dir_ / "sink", full = dir_ / "full.txt";
  pid_t child = ForkChild([&] {
    setenv("KOVA_EVENTLOG_FILE", sinkFolder.c_str(), 1);
    if (ReportSystemEvent(1, 4, 0xC00203F5, "x") != 0) return 1;
    if (ReportSystemEvent(2, 4, 0xC00203F5, "y") != 0) return 2;
    if (!FullSinkAt(full)) return 3;
    if (ReportSystemEvent(1, 4, 0xC00203F5, "z") != 0) return 4;
    unsetenv("KOVA_EVENTLOG_FILE");
    if (ReportSystemEvent(4, 1, 0x400203EA, "fine") != 1) return 5;
    LogFlush();
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);

  char path[512];
  ASSERT_EQ(LogGetFilePath(path, sizeof path, nullptr), 1);
  std::ifstream in(path);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("] notecat.dll: cannot register the event source (error 5)\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("notecat.dll"), log.rfind("notecat.dll")) << log;
}

TEST_F(EventLog, AFullEventLogIsLoggedAsAReportFailure) {
  const fs::path full = dir_ / "full.txt";
  pid_t child = ForkChild([&] {
    if (!FullSinkAt(full)) return 1;
    if (ReportSystemEvent(1, 4, 0xC00203F5, "x") != 0) return 2;
    LogFlush();
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  char path[512];
  ASSERT_EQ(LogGetFilePath(path, sizeof path, nullptr), 1);
  std::ifstream in(path);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("] notecat.dll: error reporting event (error 112)\r\n"), std::string::npos) << log;
}

// Only a regular file is the sink: a FIFO planted under its name blocks
// neither a report nor a line of the text log that reports its own failure
// to the event log while it holds the log's lock, and gets no event; a
// symlink is not followed. Devices are no sinks either.
TEST_F(EventLog, OnlyARegularFileIsTheSink) {
  fs::create_directories(dir_ / "KOVATEL");
  const fs::path sink = dir_ / "KOVATEL/eventlog.txt";
  ASSERT_EQ(mkfifo(sink.c_str(), 0664), 0);
  char logPath[512];
  ASSERT_EQ(LogGetFilePath(logPath, sizeof logPath, nullptr), 1);
  fs::create_directories(logPath);  // the text log cannot be written either
  std::atomic<bool> done{false};
  int reported = -1;
  std::thread t([&] {
    reported = ReportSystemEvent(1, 4, 0xC00203F5, "x");
    Log("a line the log cannot take");
    LogFlush();
    done = true;
  });
  for (int i = 0; i < 500 && !done; i++) ClockRealSleep(10);
  EXPECT_TRUE(done.load()) << "the report blocks on the FIFO";
  const int reader = open(sink.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck report go
  ASSERT_GE(reader, 0);
  t.join();
  EXPECT_EQ(reported, 0);
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "with a reader"), 0);
  char buf[256];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);

  // The link takes the FIFO's place in one step, so that no report finds the
  // name free in between.
  const fs::path target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir_ / "KOVATEL/link.new");
  fs::rename(dir_ / "KOVATEL/link.new", sink);
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "x"), 0);
  EXPECT_EQ(testkit::ReadText(target.string()), "keep");
  fs::remove(sink);

  setenv("KOVA_EVENTLOG_FILE", "/dev/null", 1);
  EXPECT_EQ(ReportSystemEvent(1, 4, 0xC00203F5, "x"), 0);
  unsetenv("KOVA_EVENTLOG_FILE");
  EXPECT_EQ(ReportSystemEvent(4, 1, 0x400203EA, "fine"), 1);
  EXPECT_EQ(Sink().size(), 1u);
}

}  // namespace

// The sink is bounded as the text log is: once past main.maxlogfilesize it
// is rotated into a zip archive beside it, while three processes report at
// once, and no event is lost, doubled or cut across the archive and the
// sink. The reports run in fresh copies of this program, which read the
// profile of this test.
TEST_F(EventLog, ASinkPastItsBoundIsRotatedWithEveryLineWhole) {
  constexpr uint64_t kBound = 3000;
  fs::create_directories(dir_ / "KOVATEL");
  std::ofstream(dir_ / "KOVATEL/kova.kvp") << "[main]\r\nmaxlogfilesize=" << kBound << "\r\n";
  const std::vector<std::string> tags = {"a", "b", "c"};
  std::vector<pid_t> children;
  for (const std::string& tag : tags) {
    children.push_back(ForkChild([&] {
      return RunCopy((dir_ / ("bin-" + tag)).string(), "eventlog-past-its-bound",
                     {"KOVA_COMMON_APPDATA=" + dir_.string(), "KOVA_TEST_TAG=" + tag});
    }));
  }
  for (pid_t child : children) EXPECT_EQ(WaitChild(child), 0);

  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(dir_ / "KOVATEL")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("eventlog.txt.", 0) == 0) {
      EXPECT_EQ(e.path().extension(), ".zip") << name << ": a claimed sink left behind";
      archives.push_back(e.path());
    }
  }
  ASSERT_FALSE(archives.empty()) << "the sink was not rotated";
  std::sort(archives.begin(), archives.end());
  std::string text;
  for (const fs::path& a : archives) {
    int status = -1;
    const std::string entry = testkit::RunCommand("unzip -p '" + a.string() + "' eventlog.txt", &status);
    EXPECT_EQ(status, 0) << a;
    EXPECT_GT(entry.size(), kBound) << a;
    // Past the bound by the lines the three processes wrote between one's
    // look at the size and its rotation, not more.
    EXPECT_LT(entry.size(), kBound + 4 * 250) << a << ": rotated only well past the bound";
    text += entry;
  }
  text += testkit::ReadText((dir_ / "KOVATEL/eventlog.txt").string());
  std::ofstream(dir_ / "KOVATEL/eventlog.txt", std::ios::trunc) << text;
  std::map<std::string, int> next;  // the next number of each tag
  for (const SinkLine& line : Sink()) {
    char tag[8] = "";
    int number = -1;
    ASSERT_EQ(sscanf(line.text.c_str(), "The KOVA server was started:event %7s %d", tag, &number), 2)
        << line.text;
    EXPECT_EQ(line.text.size(), std::string("The KOVA server was started:event a 000 ").size() + 120)
        << line.text;
    EXPECT_EQ(number, next[tag]++) << tag;
  }
  for (const std::string& tag : tags) EXPECT_EQ(next[tag], kPastItsBoundEvents) << tag;
}

// Under a file size limit that the sink's archive would pass, the sink is
// not rotated and the process lives: the event is in the sink, whole, and
// no archive, whole or cut, is left beside it.
TEST_F(EventLog, ASinkThatCannotBeArchivedUnderAFileSizeLimitStays) {
  fs::create_directories(dir_ / "KOVATEL");
  std::ofstream(dir_ / "KOVATEL/kova.kvp") << "[main]\r\nmaxlogfilesize=3000\r\n";
  // 3000 bytes that deflate cannot make smaller, in whole lines.
  std::string before;
  uint32_t x = 12345;
  while (before.size() < 3000) {
    for (int i = 0; i < 99; i++) {
      x = x * 1103515245u + 12345u;
      const char c = char(x >> 16);
      before += c == '\n' ? 'n' : c;
    }
    before += '\n';
  }
  std::ofstream(dir_ / "KOVATEL/eventlog.txt", std::ios::binary) << before;
  // Room for the event line (about 120 bytes), not for the archive's
  // headers besides (more than 120).
  const size_t limit = before.size() + 150;
  ASSERT_EQ(RunCopy((dir_ / "bin").string(), "eventlog-under-a-limit",
                    {"KOVA_COMMON_APPDATA=" + dir_.string(), "KOVA_TEST_LIMIT=" + std::to_string(limit)}),
            0);
  for (const auto& e : fs::directory_iterator(dir_ / "KOVATEL"))
    EXPECT_EQ(e.path().filename().string().rfind("eventlog.txt.", 0), std::string::npos) << e.path();
  const std::string after = testkit::ReadText((dir_ / "KOVATEL/eventlog.txt").string());
  ASSERT_EQ(after.substr(0, before.size()), before);
  std::ofstream(dir_ / "KOVATEL/eventlog.txt", std::ios::binary | std::ios::trunc) << after.substr(before.size());
  const std::vector<SinkLine> lines = Sink();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "The KOVA server was started:under a limit");
}
