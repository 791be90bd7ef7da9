// The CGI programs against another local process: one that holds a lock on
// a file or folder the programs lock (anyone who may open it may lock it),
// or plants a FIFO at the profile. Each program answers within a bounded
// time and says in its log what kept it waiting. And what the programs
// write is the product's group's alone, whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include "cgi_process.h"
#include "intruder.h"

namespace {

// A program that waits for a lock without end runs out of this.
constexpr unsigned kLimitSeconds = 40;

struct Timed {
  CgiResult result;
  double seconds = 0;
};

Timed TimedCgi(const std::string& program, const CgiParams& params) {
  const auto start = std::chrono::steady_clock::now();
  Timed t;
  t.result = RunCgi(program, params, "", kLimitSeconds);
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

class Locked : public testing::Test {
 protected:
  CgiSite site;
  fs::path text = site.voiceIn / "note.txt";
  fs::path wav = site.voiceIn / "up.wav";

  void SetUp() override {
    site.WriteProfile("dll=" + std::string(KOVA_FAKE_TTS_DIR) + "/good.so\n");
    std::ofstream(text) << "Seite eins\n";
    Shell("sox -n -r 8000 -e signed -b 16 -c 1 " + Quote(wav.string()) + " synth 1 sine 440");
  }
  fs::path LogOf(const std::string& program) const { return site.product / "log" / (program + ".log"); }
  // A request of the program with its dest in folder (the voice spool).
  CgiParams Request(const std::string& program, fs::path folder = {}) const {
    if (folder.empty()) folder = site.voiceOut;
    if (program == "docpost") return {{"file", text.string()}, {"dest", (folder / "job.tif").string()}};
    if (program == "soundpost") return {{"file", wav.string()}, {"dest", (folder / "msg.pcm").string()}};
    return {{"text", "Hallo"}, {"KVP_FILENAME", "a"}, {"dest", (folder / "msg.pcm").string()}};
  }
};

const std::string kDocpostDone = "status: 200 OK\r\n";  // what a finished docpost reply begins with
const std::string kDocpostFailed =
    "status: 500 Internal Server Error\r\ncontent-type: text/html\r\n\r\n<center>\r\n"
    "<h4>Faxumwandlung fehlgeschlagen</h4>\r\n";

}  // namespace

// Another docpost places its files under a lock of dest's folder; a lock
// held for good costs the request a bounded wait and its error page, with a
// log line, and nothing is placed.
TEST_F(Locked, DocpostAnswersWhileDestsFolderIsLocked) {
  const fs::path folder = site.voiceOut / "locked";  // a folder of this test alone
  fs::remove_all(folder);
  fs::create_directories(folder);
  testkit::LockHolder holder(folder.string(), 'X');
  ASSERT_TRUE(holder.held());
  const Timed t = TimedCgi("docpost", Request("docpost", folder));
  EXPECT_EQ(t.result.out.substr(0, kDocpostFailed.size()), kDocpostFailed) << t.result.err;
  EXPECT_GE(t.seconds, 10);
  EXPECT_LT(t.seconds, 30);
  EXPECT_NE(ReadFileBytes(LogOf("docpost"))
                .find("] error: the folder of job.tif stayed locked by another process for 10000 ms\r\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(folder)) << fs::directory_iterator(folder)->path();
}

// The text log is locked by another process: the programs that log answer
// as always, one bounded wait later, and their lines are in the log with a
// note about the lock. (soundpost logs only trouble: here a spool folder
// whose path is too long.)
TEST_F(Locked, ProgramsGoOnWhileTheirLogIsLocked) {
  std::string profile = ReadFileBytes(site.product / "kova.kvp");
  profile.replace(profile.find("[spool]\n"), 8, "[spool]\nfax.in=/" + std::string(300, 'x') + "\n");
  std::ofstream(site.product / "kova.kvp", std::ios::trunc) << profile;
  for (const std::string program : {"docpost", "soundpost"}) {
    SCOPED_TRACE(program);
    const fs::path log = LogOf(program);
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "";
    testkit::LockHolder holder(log.string(), 'X');
    ASSERT_TRUE(holder.held());
    const Timed t = TimedCgi(program, Request(program));
    if (program == "docpost")
      EXPECT_EQ(t.result.out.substr(0, kDocpostDone.size()), kDocpostDone) << t.result.err;
    else
      EXPECT_EQ(t.result.out, "OK") << t.result.err;
    EXPECT_GE(t.seconds, 10);
    EXPECT_LT(t.seconds, 30);
    const std::string lines = ReadFileBytes(log);
    const std::string note = "] warning: log: the log file stayed locked by another process for 10000 ms; "
                             "writing without its lock\r\n";
    ASSERT_NE(lines.find(note), std::string::npos) << lines;
    EXPECT_GT(lines.size(), lines.find(note) + note.size()) << "no line after the note";
  }
}

// speakpost holds "MutexNoLog" while it runs; a write lock on its lock file
// keeps the mutex away for a bounded time only, and the reply comes.
TEST_F(Locked, SpeakpostAnswersWhileMutexNoLogIsWriteLocked) {
  const fs::path lockFile = site.product / "MutexNoLog.lock";
  std::ofstream(lockFile) << "";
  testkit::LockHolder holder(lockFile.string(), 'W');
  ASSERT_TRUE(holder.held());
  const Timed t = TimedCgi("speakpost", Request("speakpost"));
  EXPECT_EQ(t.result.out, "OK") << t.result.err;
  EXPECT_GE(t.seconds, 10);
  EXPECT_LT(t.seconds, 30);
}

// A FIFO in place of the product folder's profile, which the profile search
// finds there, is not waited on: every program answers at once, as without
// a profile.
TEST_F(Locked, AFifoAtTheProfileIsRefusedQuickly) {
  fs::remove(site.product / "kova.kvp");
  ASSERT_EQ(mkfifo((site.product / "kova.kvp").c_str(), 0660), 0);
  struct Removal {
    fs::path fifo;
    ~Removal() { fs::remove(fifo); }  // the next test of this process writes its profile there
  } removal{site.product / "kova.kvp"};
  for (const std::string program : {"docpost", "soundpost", "speakpost"}) {
    SCOPED_TRACE(program);
    const Timed t = TimedCgi(program, Request(program));
    EXPECT_NE(t.result.exitCode, -1) << "ended by the time limit";
    EXPECT_FALSE(t.result.out.empty());
    EXPECT_NE(t.result.out, "OK");
    EXPECT_LT(t.seconds, 5);
  }
  EXPECT_TRUE(fs::is_fifo(site.product / "kova.kvp"));
}

// What the programs write is the product's group's alone (0660) under the
// usual umask; another user gets nothing of it.
TEST_F(Locked, WhatTheProgramsWriteIsTheGroupsAlone) {
  const fs::path folder = site.voiceOut / "modes";  // a folder of this test alone
  fs::remove_all(folder);
  fs::create_directories(folder);
  const mode_t before = umask(022);
  for (const std::string program : {"docpost", "soundpost", "speakpost"}) {
    SCOPED_TRACE(program);
    const Timed t = TimedCgi(program, Request(program, folder));
    EXPECT_FALSE(t.result.out.empty()) << t.result.err;
  }
  umask(before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename());
    EXPECT_EQ(fs::status(entry.path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write)
        << entry.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"job.pdf", "job.png", "job.sff", "job.tif", "msg.pcm"}));
}
