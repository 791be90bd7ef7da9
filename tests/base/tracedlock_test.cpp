/*
 * Checks what the traced lock calls return on one CriticalSection, how long they wait and which
 * warnings they log. HoldElsewhere makes a second thread hold cs_ until release_ turns true. A
 * test sets release_ itself or from a releaser thread, or leaves it to TearDown, which sets it and
 * joins the holder so no thread uses cs_ after the test. Tests count log lines, so any extra line
 * from a successful call fails them.
 */
#include "tracedlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base_fixture.h"
#include "clock.h"
#include "log.h"
#include "timetext.h"

namespace {

class TracedLock : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    CritSecInit(&cs_);
  }
  void TearDown() override {
    // Only a holder thread the test has not joined is joinable. Setting release_ first ends its
    // polling loop, without which join would block for ever.
    if (holder_.joinable()) {
      release_.store(true);
      holder_.join();
    }
    BaseTest::TearDown();
  }
  // Holds cs_ on another thread until release_ (entered through MutexLock
  // when traced, else directly).
  void HoldElsewhere(bool traced, const char* file, unsigned line) {
    // It is captured by reference although it dies when this function returns: the thread stores
    // it once, and this function does not return until it has seen that store.
    std::atomic<bool> held{false};
    holder_ = std::thread([&, traced, file, line] {
      if (traced)
        MutexLock(&cs_, 1000, file, line);
      else
        CritSecEnter(&cs_);
      held.store(true);
      while (!release_.load()) ClockSleep(5);
      if (traced)
        MutexUnlock(&cs_, file, line);
      else
        CritSecLeave(&cs_);
    });
    while (!held.load()) ClockSleep(1);
  }
  std::string LogText() const { return ReadText(LogPath()); }

  CriticalSection cs_;
  std::thread holder_;
  std::atomic<bool> release_{false};
};

}  // namespace

TEST_F(TracedLock, FreeLockIsEnteredAtOnceAndReentrant) {
  uint32_t start = ClockTickCount();
  EXPECT_EQ(MutexLock(&cs_, 30000, "a.cpp", 12), 1);
  EXPECT_EQ(MutexLock(&cs_, 30000, "a.cpp", 13), 1);  // the same thread again
  EXPECT_LT(uint32_t(ClockTickCount() - start), 500u);
  EXPECT_EQ(MutexUnlock(&cs_, "a.cpp", 14), 1);
  EXPECT_EQ(MutexUnlock(&cs_, "a.cpp", 15), 1);
  // now free for another thread
  std::atomic<int> got{-1};
  // The check runs on another thread because the owner could re-enter even a lock it still held,
  // so a check on this thread would prove nothing.
  std::thread t([&] {
    got = CritSecTryEnter(&cs_);
    if (got) CritSecLeave(&cs_);
  });
  t.join();
  EXPECT_EQ(got.load(), 1);
}

TEST_F(TracedLock, WaitsForALockHeldFor250ms) {
  HoldElsewhere(true, "holder.cpp", 1);
  std::thread releaser([&] {
    ClockSleep(250);
    release_.store(true);
  });
  uint32_t start = ClockTickCount();
  // The holder leaves about 250 ms after start, and 240 allows for tick granularity; a wait that
  // ends within its timeout logs no warning.
  EXPECT_EQ(MutexLock(&cs_, 30000, "main.cpp", 2), 1);
  uint32_t waited = ClockTickCount() - start;
  EXPECT_GE(waited, 240u);
  EXPECT_LT(waited, 1500u);
  EXPECT_EQ(MutexUnlock(&cs_, "main.cpp", 3), 1);
  releaser.join();
  EXPECT_EQ(LogText().find("warning"), std::string::npos);
}

TEST_F(TracedLock, TimeOutNamesTheHolder) {
  HoldElsewhere(true, "holder.cpp", 42);
  uint32_t start = ClockTickCount();
  // A 1500 ms timeout fails, and the log shows it in whole seconds: 1500 / 1000 gives the "1" in
  // the first line.
  EXPECT_EQ(MutexLock(&cs_, 1500, "main.cpp", 9), 0);
  EXPECT_GE(uint32_t(ClockTickCount() - start), 1500u);
  // not held: the holder can still leave it, and we then can enter
  release_.store(true);
  holder_.join();
  EXPECT_EQ(MutexLock(&cs_, 1000, "main.cpp", 10), 1);
  MutexUnlock(&cs_, "main.cpp", 11);
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_NE(lines[0].find("] warning: forced to wait more than 1 seconds in module main.cpp, l.9"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      lines[1], m, std::regex("\\] warning: mutex was acquired in module holder.cpp, l.42, (\\d+) seconds ago$")))
      << lines[1];
  EXPECT_LE(std::stoul(m[1]), 3u);
}

TEST_F(TracedLock, RecordKeepsTheLastOwnerAfterLeaving) {
  ASSERT_EQ(MutexLock(&cs_, 1000, "first.cpp", 5), 1);
  ASSERT_EQ(MutexUnlock(&cs_, "first.cpp", 6), 1);
  HoldElsewhere(false, nullptr, 0);  // entered without MutexLock
  // cs_ is held through CritSecEnter, which leaves the record of first.cpp in place; the 200 ms
  // timeout shows as 0 seconds.
  EXPECT_EQ(MutexLock(&cs_, 200, "main.cpp", 7), 0);
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("warning: forced to wait more than 0 seconds in module main.cpp, l.7"),
            std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      lines[1], m, std::regex("warning: mutex was acquired in module first.cpp, l.5, (\\d+) seconds ago$")));
  // acquired is 0 once left, so the age is the whole current time
  long age = std::stol(m[1]);
  EXPECT_LE(std::labs(age - long(TimeNow())), 5);
}

TEST_F(TracedLock, UnknownLocks) {
  HoldElsewhere(false, nullptr, 0);
  EXPECT_EQ(MutexLock(&cs_, 100, "main.cpp", 1), 0);
  release_.store(true);
  holder_.join();
  CriticalSection fresh;
  CritSecInit(&fresh);
  EXPECT_EQ(MutexUnlock(&fresh, "x.cpp", 3), 0);
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 3u);
  // The first line is the wait warning; the second stands where a named holder would be, since no
  // traced call ever entered cs_.
  EXPECT_NE(lines[1].find("] warning: no known information about mutex"), std::string::npos);
  EXPECT_NE(lines[2].find("] warning: trying to leave unused mutex in module x.cpp, l.3"),
            std::string::npos);
}

TEST_F(TracedLock, TimedEntries) {
  HoldElsewhere(false, nullptr, 0);
  uint32_t start = ClockTickCount();
  // MutexLockTimed takes its timeout in seconds, so 1 waits at least 1000 ms; it logs a system
  // error with no module or line, while MutexLockTimedAt logs the wait warning with its place.
  EXPECT_EQ(MutexLockTimed(&cs_, 1), 0);
  EXPECT_GE(uint32_t(ClockTickCount() - start), 1000u);
  EXPECT_EQ(MutexLockTimedAt(&cs_, 1, "m.cpp", 5), 0);
  std::thread releaser([&] {
    ClockSleep(300);
    release_.store(true);
  });
  // Five seconds is ample for the holder's release after 300 ms; the line count shows that this
  // success logged nothing.
  EXPECT_EQ(MutexLockTimed(&cs_, 5), 1);
  CritSecLeave(&cs_);
  releaser.join();
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] system error: can't acquire semaphore after 1 seconds"),
            std::string::npos);
  EXPECT_NE(lines[1].find("] warning: forced to wait more than 1 seconds in module m.cpp, l.5"),
            std::string::npos);
}
