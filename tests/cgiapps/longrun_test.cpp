// docpost beside other users and over long runs: a profile beside the
// program whose folder another process keeps locked, and a web server that
// runs its programs under a file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include "cgi_process.h"
#include "intruder.h"

namespace {

const std::string kDone = "status: 200 OK\r\n";  // what a finished docpost reply begins with

struct Timed {
  CgiResult result;
  double seconds = 0;
};

// RunCgi in a child process that first runs prepare (a limit, a right
// dropped), so that this process keeps what it has.
Timed RunCgiPrepared(const std::function<void()>& prepare, const std::string& program,
                     const CgiParams& params, unsigned limitSeconds) {
  const auto start = std::chrono::steady_clock::now();
  int pipeFds[2];
  Timed t;
  if (pipe(pipeFds) != 0) return t;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    prepare();
    const CgiResult r = RunCgi(program, params, "", limitSeconds);
    const std::string head = std::to_string(r.exitCode) + " " + std::to_string(r.signal) + " " +
                             std::to_string(r.out.size()) + "\n";
    const std::string all = head + r.out + r.err;
    size_t done = 0;
    while (done < all.size()) {
      const ssize_t n = write(pipeFds[1], all.data() + done, all.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t outSize = 0;
  const size_t nl = all.find('\n');
  if (nl == std::string::npos ||
      sscanf(all.c_str(), "%d %d %zu", &t.result.exitCode, &t.result.signal, &outSize) != 3 ||
      nl + 1 + outSize > all.size())
    return t;
  t.result.out = all.substr(nl + 1, outSize);
  t.result.err = all.substr(nl + 1 + outSize);
  return t;
}

class LongRun : public testing::Test {
 protected:
  CgiSite site;
  fs::path text = site.voiceIn / "note.txt";

  void SetUp() override {
    site.WriteProfile("");
    std::ofstream(text) << "Seite eins\n";
  }
  // A fresh folder in the voice spool for the files of one request.
  fs::path DestFolder(const std::string& name) const {
    const fs::path folder = site.voiceOut / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }
  CgiParams Request(const fs::path& folder) const {
    return {{"file", text.string()}, {"dest", (folder / "job.tif").string()}};
  }
  // Where docpost says its lines: the log of the product folder.
  fs::path Log() const { return site.product / "log" / "docpost.log"; }
};

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// The profile beside the program, the first place of the search, lies in a
// folder that everyone may read, and so lock. Read-only for the program (as
// it usually is for the web server's account), nothing is written back and
// nothing waits for its folder; writable, the lock costs one bounded wait
// in the whole run, said once in the log, whatever the number of keys the
// program reads that the profile lacks.
TEST_F(LongRun, DocpostAnswersWhileTheFolderOfItsProfileIsLocked) {
  const std::string note = "warning: profile: the folder ";
  struct Case {
    const char* what;
    bool readOnly;
    double least, most;  // seconds of the run
    size_t notes;        // lines about the lock
  } cases[] = {
      {"a read-only profile", true, 0, 9, 0},
      {"a profile the program may write", false, 10, 40, 1},
  };
  const std::string profile = ReadFileBytes(site.product / "kova.kvp");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = fs::path(site.folders.dir()) / ("bin" + std::to_string(++n));
    fs::create_directories(bin);
    for (const char* program : {"docpost", "docpost-render"})
      fs::copy_file(fs::path(KOVA_BIN_DIR) / program, bin / program);
    std::ofstream(bin / "kova.kvp") << profile;
    if (c.readOnly) {
      fs::permissions(bin / "kova.kvp", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    fs::remove(Log());
    testkit::LockHolder holder(bin.string(), 'X');
    ASSERT_TRUE(holder.held());
    const fs::path folder = DestFolder("locked" + std::to_string(n));
    const Timed t = RunCgiPrepared(testkit::GoByFileModes, fs::relative(bin / "docpost", KOVA_BIN_DIR).string(),
                                   Request(folder), 60);
    EXPECT_EQ(t.result.out.substr(0, kDone.size()), kDone) << t.result.err;
    EXPECT_GE(t.seconds, c.least);
    EXPECT_LT(t.seconds, c.most);
    const std::string log = ReadFileBytes(Log());
    EXPECT_EQ(Count(log, note), c.notes) << log;
    if (c.readOnly) {
      EXPECT_EQ(ReadFileBytes(bin / "kova.kvp"), profile);
    } else {
      EXPECT_NE(ReadFileBytes(bin / "kova.kvp"), profile) << "no key written back";
    }
    fs::permissions(bin, fs::perms::owner_all);
  }
}

// Whole lines of filler up to exactly size bytes: copies of line, the last
// one stretched or shortened so that it ends at size.
std::string FilledTo(size_t size, const std::string& line) {
  std::string text;
  while (text.size() + 2 * line.size() <= size) text += line;
  const std::string tail = line.size() >= 2 && line.substr(line.size() - 2) == "\r\n" ? "\r\n" : "\n";
  text += line.substr(0, line.size() / 2);
  text += std::string(size - text.size() - tail.size(), 'g') + tail;
  return text;
}

// The event log's lines past its first "before" bytes are whole: tab-separated
// fields of a sink line, a line end each. Their number.
size_t WholeEventLines(const std::string& events, size_t before) {
  size_t n = 0;
  for (size_t at = before; at < events.size(); n++) {
    const size_t end = events.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a cut line: " << events.substr(at);
    if (end == std::string::npos) break;
    const std::string line = events.substr(at, end - at);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7) << line;
    at = end + 1;
  }
  return n;
}

// A web server that runs its programs under a file size limit, with the
// log at it or just below, and the event log (where a line the log cannot
// take is reported) at it, just below or filling up over several requests:
// docpost answers every request and finishes its work (nothing of the work
// folder is left), and the log and the event log keep whole lines.
TEST_F(LongRun, DocpostAnswersUnderAFileSizeLimit) {
  constexpr rlim_t kLimit = 1 << 20;  // below the rotation size of the logs
  const std::string logFiller = "[01.01.2026 00:00:00] " + std::string(96, 'f') + "\r\n";  // 120 bytes
  const std::string eventFiller =
      "2026-01-01 00:00:00\tKOVATEL\tinformation\t1\t0x400203EA\t-\t1\t" + std::string(60, 'f') + "\n";
  const fs::path events = site.product / "eventlog.txt";
  struct Case {
    const char* what;
    size_t logRoom;
    double eventRoom;  // in event lines of this run; below 0: no event log yet
    int requests;
  } cases[] = {
      {"the log at the limit", 0, -1, 1},
      {"room for no line in the log", 20, -1, 1},
      {"both logs at the limit", 0, 0, 1},
      {"room for a part of an event line", 0, 0.5, 2},
      {"room for two event lines", 0, 2.5, 5},
  };
  size_t eventLine = 0;  // the size of docpost's event line, from the first case
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(Log().parent_path());
    const std::string lines = FilledTo(kLimit - c.logRoom, logFiller);
    std::ofstream(Log(), std::ios::binary | std::ios::trunc) << lines;
    std::string eventsBefore;
    fs::remove(events);
    if (c.eventRoom >= 0) {
      ASSERT_GT(eventLine, 0u);
      eventsBefore = FilledTo(kLimit - size_t(c.eventRoom * double(eventLine)), eventFiller);
      std::ofstream(events, std::ios::binary | std::ios::trunc) << eventsBefore;
    }
    for (int r = 0; r < c.requests; r++) {
      SCOPED_TRACE("request " + std::to_string(r + 1));
      const fs::path folder = DestFolder("limited" + std::to_string(n++));
      const Timed t = RunCgiPrepared(
          [&] {
            signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it: at the limit it would end the program
            const rlimit limit{kLimit, kLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
          },
          "docpost", Request(folder), 60);
      EXPECT_EQ(t.result.signal, 0) << strsignal(t.result.signal);
      EXPECT_EQ(t.result.out.substr(0, kDone.size()), kDone) << t.result.err;
      EXPECT_EQ(Names(folder), (std::vector<std::string>{"job.pdf", "job.png", "job.sff", "job.tif"}));
    }
    const std::string log = ReadFileBytes(Log());
    // No line fits whole: the log stays as it was.
    EXPECT_TRUE(log == lines) << "the log ends in: " << log.substr(std::min(log.size(), lines.size() - 200));
    const std::string after = ReadFileBytes(events);
    ASSERT_EQ(after.substr(0, eventsBefore.size()), eventsBefore);
    EXPECT_LE(after.size(), size_t(kLimit));
    const size_t added = WholeEventLines(after, eventsBefore.size());
    if (c.eventRoom < 0) {
      EXPECT_EQ(added, size_t(c.requests)) << "each request reports the line its log could not take";
      if (eventLine == 0 && added == 1) eventLine = after.size();
    } else {
      EXPECT_EQ(added, size_t(c.eventRoom)) << "as many lines as fit whole";
    }
  }
}
