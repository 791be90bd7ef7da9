#include "jobwire_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "request_packet.h"
#include "scratch_dir.h"

TEST(JobwireUtil, TextsAndPhrases) {
  struct Case {
    int code;
    const char* german;
    const char* english;
  } cases[] = {
      {0, "Unbekannt", "Unknown"},
      {100, "Unbekannt", "Continue"},
      {101, "Nummer wird gew\xE4hlt", "Dialing"},
      {103, "Daten werden \xFC" "bertragen", "Transmitting"},
      {106, "Anruf wird vorbereitet", "Preparing"},
      {107, "Anruf wird durchgef\xFC" "hrt", "Calling"},
      {202, "Inaktiv", "Unknown"},
      {210, "Auftrag in Warteschlange \xFC" "bernommen", "Job queued"},
      {220, "Der Auftrag wurde weitergereicht", "Unknown"},
      {304, "Unbekannt", "Not Modified"},
      {404, "Funktion nicht verf\xFC" "gbar", "Not found"},
      {405, "Unbekannt", "Method not allowed"},
      {501, "Anfrage wird nicht unterst\xFC" "tzt", "Not Implemented"},
      {609, "Serververbindungfehler", "Unknown"},
      {610, "R\xFC" "ckrufnummer nicht konfiguriert", "Unknown"},
      {612, "Abbruch w\xE4hrend der \xDC" "bertragung", "Unknown"},
      {613, "Fehler bei der Auftragsweitergabe", "Unknown"},
      {614, "Unbekannt", "Unknown"},
      {999, "Unbekannt", "Unknown"},
      {-200, "Unbekannt", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(JobwireStatusText(c.code), c.german) << c.code;
    EXPECT_STREQ(JobwireStatusPhrase(c.code), c.english) << c.code;
  }
}

TEST(JobwireUtil, GermanTextsAreLatin1NotUtf8) {
  for (int code = 0; code < 1000; ++code) {
    const char* t = JobwireStatusText(code);
    for (const char* p = t; *p; ++p) {
      const unsigned char u = static_cast<unsigned char>(*p);
      // UTF-8 lead bytes of the umlauts would be 0xC3.
      EXPECT_NE(u, 0xC3) << code;
    }
  }
}

TEST(JobwireUtil, RetryClasses) {
  std::set<int> retry = {503, 600, 601, 602, 603, 606, 609};
  std::set<int> noLine = {503, 601};
  for (int code = -1; code < 1000; ++code) {
    EXPECT_EQ(JobwireStatusIsRetryable(code), retry.count(code) ? 1 : 0) << code;
    EXPECT_EQ(JobwireStatusIsNoLine(code), noLine.count(code) ? 1 : 0) << code;
  }
}

TEST(JobwireUtil, ServiceNames) {
  struct Case {
    int kind;
    const char* name;
  } cases[] = {{0, ""}, {1, "Statusabfrage"}, {2, "Unbekannt"}, {100, "Unbekannter Dienst"},
               {101, "Faxversand"}, {102, "Redialer"}, {103, "Unbekannt"}, {-1, "Unbekannt"}};
  for (const Case& c : cases) EXPECT_STREQ(JobwireServiceName(c.kind), c.name) << c.kind;
}

TEST(JobwireUtil, NextIdStartsAtTheBaseAndWraps) {
  // The first id of a process is the base: asked in a new process, as an
  // earlier test of this one may have taken ids already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(JobwireNextId() == 0x10000u ? 0 : 1), testing::ExitedWithCode(0), "");
  // Whatever came before, the ids reach 0x1FFFF within one round...
  uint32_t last = JobwireNextId();
  for (int i = 0; i < 0x10000 && last != 0x1FFFFu; ++i) last = JobwireNextId();
  ASSERT_EQ(last, 0x1FFFFu);
  // ...and go on at the base, one by one through a whole round.
  EXPECT_EQ(JobwireNextId(), 0x10000u);
  EXPECT_EQ(JobwireNextId(), 0x10001u);
  last = 0x10001u;
  int gaps = 0;
  for (int i = 0; i < 0x10000; ++i) {
    const uint32_t id = JobwireNextId();
    gaps += id != (last == 0x1FFFFu ? 0x10000u : last + 1);
    last = id;
  }
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(last, 0x10001u);
}

TEST(JobwireUtil, NextIdGivesNoIdTwiceAcrossThreads) {
  std::vector<std::vector<uint32_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 5000; ++i) g.push_back(JobwireNextId());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 20000u);
}

TEST(JobwireUtil, QuoteText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"O'Brien", "O`Brien"}, {"''", "``"}, {"", ""}, {"a\"b`c", "a\"b`c"},
               {"x' OR '1'='1", "x` OR `1`=`1"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    char* end = JobwireQuoteText(s.data());
    EXPECT_STREQ(s.c_str(), c.out);
    EXPECT_EQ(end, s.data() + s.size());
  }
}

TEST(JobwireUtil, QuoteFieldsCoversFifteenTextsButNotClip) {
  RequestPacket p{};
  char* fields[] = {p.ContentType, p.SourceId, p.TargetId, p.User, p.Password,
                    p.Email, p.Client, p.ClientId, p.SourceName, p.TargetName,
                    p.Guid, p.Tsid, p.IwaName, p.IwaDomain, p.IwaSid};
  for (char* f : fields) strcpy(f, "a'b");
  strcpy(p.Clip, "c'd");
  JobwireQuoteFields(&p);
  for (char* f : fields) EXPECT_STREQ(f, "a`b");
  EXPECT_STREQ(p.Clip, "c'd");
}

TEST(JobwireUtil, QuoteFieldsStaysInsideAFullField) {
  RequestPacket p{};
  memset(p.Guid, '\'', sizeof p.Guid);  // no terminator in the field
  p.Options = 0x27272727;               // the bytes right after it are apostrophes
  JobwireQuoteFields(&p);
  for (char c : p.Guid) EXPECT_EQ(c, '`');
  EXPECT_EQ(p.Options, 0x27272727u);
}

// The product folder that jobwire.log lies below while a test of it runs.
// The log's path is worked out once per process, so every test here uses the
// same one.
std::string JobwireLogRoot() {
  const char* tmp = getenv("KOVA_TEST_TMP");
  return std::string(tmp ? tmp : "/tmp") + "/jobwire_log";
}

// A new empty folder for jobwire.log (the log folder below JobwireLogRoot(),
// which the test points the product folder at); the log's path.
std::string FreshJobwireLog() {
  const std::string root = JobwireLogRoot();
  EXPECT_EQ(system(("rm -rf '" + root + "' && mkdir -p '" + root + "'").c_str()), 0);
  char path[1024];
  EXPECT_EQ(LogGetFilePath(path, sizeof path, "jobwire.log"), 1);
  EXPECT_EQ(std::string(path).rfind(root, 0), 0u) << path;
  std::string folder = path;
  folder.resize(folder.rfind('/'));
  EXPECT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  return path;
}

TEST(JobwireUtil, LogAppendsTimestampedLines) {
  const testkit::ScopedEnv product("KOVA_COMMON_APPDATA", JobwireLogRoot());
  const std::string path = FreshJobwireLog();
  JobwireLog("job %d queued", 7);
  std::string longText(3000, 'x');
  JobwireLog("%s", longText.c_str());
  std::ifstream in(path);
  std::string l1, l2;
  ASSERT_TRUE(std::getline(in, l1));
  ASSERT_TRUE(std::getline(in, l2));
  EXPECT_TRUE(std::regex_match(l1, std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] job 7 queued)"))) << l1;
  EXPECT_EQ(l2.size(), 22u + 1022u);  // "[...] " then the cut message
}

// Another member of the group may plant a name at jobwire.log in the shared
// log folder: a symlink or a second name of a file of the service is not
// written through, and a FIFO that nobody reads does not hold the line up.
TEST(JobwireUtil, LogWritesOnlyARegularFileOfOneName) {
  const testkit::ScopedEnv product("KOVA_COMMON_APPDATA", JobwireLogRoot());
  const std::string path = FreshJobwireLog();
  const std::string target = path + ".service-only";
  struct Case {
    const char* what;
    int (*plant)(const char* target, const char* at);
  } cases[] = {
      {"symlink", symlink},
      {"hard link", link},
      {"FIFO", [](const char*, const char* at) { return mkfifo(at, 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(c.plant(target.c_str(), path.c_str()), 0);
    std::atomic<bool> done{false};
    std::thread line([&] {
      JobwireLog("job %d planted", 8);
      done = true;
    });
    for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done.load()) << "the line waits on the FIFO";
    // A reader lets a stuck line go (and takes it, so it cannot fail on a
    // FIFO without reader).
    const int reader = done ? -1 : open(path.c_str(), O_RDONLY | O_NONBLOCK);
    line.join();
    if (reader >= 0) close(reader);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  JobwireLog("job %d written", 9);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("] job 9 written"), std::string::npos) << line;
}
