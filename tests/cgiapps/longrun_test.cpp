// docpost beside other users and over long runs: a profile beside the
// program whose folder another process keeps locked, and a web server that
// runs its programs under a file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A web server that runs its programs under a file size limit, with the
// log at it or just below: docpost answers and finishes its work (nothing
// of the work folder is left), and the log keeps whole lines.
TEST_F(LongRun, DocpostAnswersUnderAFileSizeLimit) {
  constexpr rlim_t kLimit = 1 << 20;  // below the log's rotation size
  for (const size_t room : {size_t(0), size_t(20)}) {
    SCOPED_TRACE("room in the log: " + std::to_string(room));
    fs::create_directories(Log().parent_path());
    std::string lines;
    const std::string filler = "[01.01.2026 00:00:00] " + std::string(96, 'f') + "\r\n";  // 120 bytes
    while (lines.size() + 2 * filler.size() <= kLimit - room) lines += filler;
    lines += std::string(kLimit - room - lines.size() - 2, 'g') + "\r\n";
    std::ofstream(Log(), std::ios::binary | std::ios::trunc) << lines;
    const fs::path folder = DestFolder("limited" + std::to_string(room));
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
    const std::string log = ReadFileBytes(Log());
    // No line fits whole: the log stays as it was.
    EXPECT_TRUE(log == lines) << "the log ends in: " << log.substr(std::min(log.size(), lines.size() - 200));
  }
}
