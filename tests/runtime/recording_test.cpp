/*
 * Checks the call-log writer and its id sequence. LogfileWrite with a nonzero sortid updates that
 * row with only the pieces given and returns the same id; with 0 it draws a new id from
 * LogfileNextSortId and inserts all eleven values. Ids are at most the bitwise NOT of the epoch
 * seconds, so they fall as time goes on. A sequence file in the product folder keeps them unique
 * and falling across threads and processes. The last two tests plant things at that file's name
 * and hold a lock on it, and check that ids still come promptly and still follow the clock.
 */
#include "recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "contacts.h"
#include "intruder.h"
#include "prompts_fakehost.h"
#include "scratch_dir.h"

using fakehost::Host;
using Items = std::vector<std::string>;

namespace {

// Each test gets a product folder of its own for the sortid sequence.
struct RecordingTest : ::testing::Test {
  Host host;
  DialogContext* ctx = &fakehost::Install(host).ctx;
  // Points KOVA_COMMON_APPDATA at a scratch folder of this test's own, so the sequence file is
  // fresh for each test.
  const testkit::ScopedEnv product{"KOVA_COMMON_APPDATA", testkit::ScratchDir("recording")};
  void SetUp() override {
    // The caller number becomes the fourth value of every inserted row.
    std::strcpy(ctx->CallerNumber, "0301234");
  }
};

// Fills five fields and leaves the rest zero. The given strings must fit their fields, since
// strcpy does not check.
ContactRecord Contact(const char* userid, const char* contactid, const char* phone,
                      const char* first, const char* last) {
  ContactRecord c{};
  std::strcpy(c.userid, userid);
  std::strcpy(c.contactid, contactid);
  std::strcpy(c.phone_int, phone);
  std::strcpy(c.firstname1, first);
  std::strcpy(c.lastname1, last);
  return c;
}

TEST_F(RecordingTest, UpdateNamesOnlyTheGivenPieces) {
  const ContactRecord anna = Contact("u7", "c9", "200", "Anna", "Meier");
  const ContactRecord noName = Contact("u7", "", "", "", "");
  struct Case {
    const char* name;
    const ContactRecord* contact;
    const char* result;
    const char* file;
    int anonymous;
    const char* sql;
  };
  // Without a contact, or when anonymous, userid is '0'. called joins the first and last names. A
  // null result or file is left out, while an empty one is written. The file is split at its last
  // dot, with an empty extension when there is no dot.
  const Case cases[] = {
      {"no contact", nullptr, nullptr, nullptr, 0,
       "UPDATE logfile SET userid='0' WHERE sortid='0000abcd'"},
      {"full", &anna, "Anrufbeantworter", "x_200_1.mp3", 0,
       "UPDATE logfile SET userid='u7', phone_local='200', called='Anna Meier', calledid='c9', "
       "result='Anrufbeantworter', record='x_200_1', rec_ext='mp3' WHERE sortid='0000abcd'"},
      {"anonymous", &anna, nullptr, nullptr, 1,
       "UPDATE logfile SET userid='0', phone_local='200', called='Anna Meier', calledid='c9' "
       "WHERE sortid='0000abcd'"},
      {"empty contactid still set", &noName, nullptr, nullptr, 0,
       "UPDATE logfile SET userid='u7', calledid='' WHERE sortid='0000abcd'"},
      {"name without a dot", nullptr, nullptr, "noext", 0,
       "UPDATE logfile SET userid='0', record='noext', rec_ext='' WHERE sortid='0000abcd'"},
      {"split at the last dot", nullptr, nullptr, "a.b.wav", 0,
       "UPDATE logfile SET userid='0', record='a.b', rec_ext='wav' WHERE sortid='0000abcd'"},
      {"empty file name", nullptr, "", "", 0,
       "UPDATE logfile SET userid='0', result='', record='', rec_ext='' WHERE sortid='0000abcd'"},
  };
  for (const Case& c : cases) {
    host.execs.clear();
    // The given id comes back unchanged and appears in WHERE as eight hex digits, here 0000abcd.
    EXPECT_EQ(LogfileWrite(ctx, 0xabcd, c.contact, c.result, c.file, c.anonymous), 0xabcdu)
        << c.name;
    EXPECT_EQ(host.execs, Items{c.sql}) << c.name;
  }
}

TEST_F(RecordingTest, InsertWritesElevenValuesWithANewSortId) {
  const ContactRecord anna = Contact("u7", "c9", "200", "Anna", "Meier");
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  const uint32_t sortid = LogfileWrite(ctx, 0, &anna, "Anrufbeantworter", "m.mp3", 0);
  EXPECT_LE(sortid, ~now);
  // The new id lies within 5 seconds of NOT now. For example, now=1000 gives ~now=4294966295, so
  // the id lies between 4294966290 and 4294966295.
  EXPECT_GE(sortid, ~now - 5);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", sortid);
  ASSERT_EQ(host.execs.size(), 1u);
  // The values are userid, hex sortid, local time as dd.mm.yyyy hh:mm:ss, caller, phone, name,
  // contactid, result, record, an empty column, and extension.
  const std::regex want(std::string("INSERT INTO logfile VALUES\\('u7', '") + hex +
                        "', '\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d', '0301234', '200', "
                        "'Anna Meier', 'c9', 'Anrufbeantworter', 'm', '', 'mp3'\\)");
  EXPECT_TRUE(std::regex_match(host.execs[0], want)) << host.execs[0];

  host.execs.clear();
  const uint32_t second = LogfileWrite(ctx, 0, nullptr, nullptr, nullptr, 0);
  // Even within the same second, the next id lies below the previous one.
  EXPECT_LT(second, sortid);
  std::snprintf(hex, sizeof hex, "%08x", second);
  const std::regex bare(std::string("INSERT INTO logfile VALUES\\('0', '") + hex +
                        "', '[0-9. :]{19}', '0301234', '', '', '', '', '', '', ''\\)");
  EXPECT_TRUE(std::regex_match(host.execs.at(0), bare)) << host.execs[0];
}

TEST_F(RecordingTest, QuotesAreDoubledAndFailedWritesKeepTheSortId) {
  std::strcpy(ctx->CallerNumber, "0'1");
  ContactRecord odd = Contact("u'1", "c'2", "2'00", "", "O'Neill");
  // Failing writes still return the given id, and an insert still returns its new nonzero id.
  host.execResult = 0;
  EXPECT_EQ(LogfileWrite(ctx, 0x10, &odd, "it's", "a'b.wav", 0), 0x10u);
  EXPECT_EQ(host.execs.at(0),
            "UPDATE logfile SET userid='u''1', phone_local='2''00', called='O''Neill', "
            "calledid='c''2', result='it''s', record='a''b', rec_ext='wav' WHERE sortid='00000010'");
  const uint32_t inserted = LogfileWrite(ctx, 0, &odd, nullptr, nullptr, 0);
  EXPECT_NE(inserted, 0u);
  EXPECT_NE(host.execs.at(1).find("'0''1', '2''00', 'O''Neill', 'c''2'"), std::string::npos)
      << host.execs[1];
}

TEST_F(RecordingTest, AStatementThatWouldBeCutIsNotRun) {
  const std::string longResult(300, 'x');
  // A 300-character result is not run at all, yet the id is still returned; 200 characters still
  // fit.
  EXPECT_EQ(LogfileWrite(ctx, 0x10, nullptr, longResult.c_str(), nullptr, 0), 0x10u);
  EXPECT_TRUE(host.execs.empty());
  const std::string fits(200, 'x');
  LogfileWrite(ctx, 0x10, nullptr, fits.c_str(), nullptr, 0);
  EXPECT_EQ(host.execs.size(), 1u);
}

TEST_F(RecordingTest, SortIdsAreUniqueAcrossThreadsAndFollowTheClock) {
  // Read before the first id: every id is at most the NOT of the time it was issued at.
  const uint32_t start = static_cast<uint32_t>(time(nullptr));
  // Four threads draw 100 ids each at the same time.
  std::vector<std::vector<uint32_t>> issued(4);
  std::vector<std::thread> threads;
  for (auto& list : issued)
    threads.emplace_back([&list] {
      for (int i = 0; i < 100; ++i) list.push_back(LogfileNextSortId());
    });
  for (auto& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& list : issued) {
    // Each thread's ids fall strictly, and all 400 must be distinct.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i], list[i - 1]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), 400u);
  EXPECT_LE(*all.rbegin(), ~start);
  // The sequence lives in the product folder, so another process goes on below it.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // The forked child inherits the product folder from the environment. Its id falling below all of
  // the parent's, and the parent's next id below the child's, shows the sequence is shared through
  // the file and not only in memory.
  const pid_t child = fork();
  if (child == 0) {
    const uint32_t value = LogfileNextSortId();
    // _exit leaves the test framework's teardown to the parent.
    _exit(write(pipeFds[1], &value, sizeof value) == sizeof value ? 0 : 1);
  }
  uint32_t fromChild = 0;
  ASSERT_EQ(read(pipeFds[0], &fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
  waitpid(child, nullptr, 0);
  EXPECT_LT(fromChild, *all.begin());
  EXPECT_LT(LogfileNextSortId(), fromChild);
}

// The sequence file is the product's own: whatever another user plants at
// its name (a link to a file of the service, a second name of one, a FIFO)
// is neither written through nor waited on, and the ids still follow the
// clock.
TEST_F(RecordingTest, NothingPlantedAtTheSequenceFileIsWrittenThrough) {
  // The first call creates the folder that the planted names go into.
  LogfileNextSortId();  // makes the product folder
  const std::string folder = std::string(getenv("KOVA_COMMON_APPDATA")) + "/KOVATEL/";
  const std::string state = folder + "logfile.sortid";
  const std::string other = folder + "service.conf";
  const std::string secret = "0000000fsecret of the service\n";
  struct Case {
    const char* what;
    int (*plant)(const char* other, const char* state);
  } cases[] = {
      {"a link", [](const char* o, const char* s) { return symlink(o, s); }},
      {"a second name", [](const char* o, const char* s) { return link(o, s); }},
      {"a FIFO", [](const char*, const char* s) { return mkfifo(s, 0666); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(other, std::ios::trunc) << secret;
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    // Removing the file first lets each plant create its own kind of entry at the name.
    unlink(state.c_str());
    ASSERT_EQ(c.plant(other.c_str(), state.c_str()), 0);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    const auto start = std::chrono::steady_clock::now();
    const uint32_t id = LogfileNextSortId();
    // Under 2 seconds: a FIFO with no writer must not stall the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_LE(id, ~now);
    EXPECT_GE(id, ~now - 1000);  // this process's own sequence may have gone on below the clock
    std::ifstream in(other);
    // The other file's contents must be unchanged after each plant.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), secret);
  }
}

// Anyone who may open the sequence file may lock it: a lock held for good
// costs each id a bounded wait, after which the id comes from this process's
// own sequence, which follows the clock too.
TEST_F(RecordingTest, ALockHeldOnTheSequenceFileCostsABoundedWait) {
  LogfileNextSortId();  // makes the file
  const std::string state = std::string(getenv("KOVA_COMMON_APPDATA")) + "/KOVATEL/logfile.sortid";
  // Holds the lock on the sequence file until holder is reset.
  auto holder = std::make_unique<testkit::LockHolder>(state, 'X');
  ASSERT_TRUE(holder->held());
  std::atomic<uint32_t> id{0};
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration waited{};
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  std::thread call([&] {
    const auto start = std::chrono::steady_clock::now();
    id = LogfileNextSortId();
    waited = std::chrono::steady_clock::now() - start;
    done = true;
  });
  // Polls for up to 300 × 100 ms = 30 seconds, so an endless wait fails the check below instead of
  // hanging the test.
  for (int i = 0; i < 300 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done.load()) << "the id waits for the lock without end";
  // The lock is released before the join, so the thread can finish even if it is still waiting.
  holder.reset();
  call.join();
  // The wait must be bounded: at least 2 seconds spent trying for the lock, and under 5 in all.
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));
  // The fallback id from this process's own sequence still follows the clock.
  EXPECT_LE(id.load(), ~now);
  EXPECT_GE(id.load(), ~now - 1000);
}

}  // namespace
