#include "binlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"
#include "log.h"

namespace {

uint32_t Le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 |
         uint32_t(uint8_t(s[at + 2])) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t Le16(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
uint64_t Le48(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 5; i >= 0; i--) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// One record of the file, split by the length in its header.
struct Record {
  uint64_t time;
  std::string bytes;
};

std::vector<Record> Records(const std::string& file) {
  std::vector<Record> out;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint16_t len = Le16(file, at + 6);
    EXPECT_GE(len, 8) << "at " << at;
    if (len < 8 || at + len > file.size()) break;
    out.push_back({Le48(file, at), file.substr(at, len)});
    at += len;
  }
  EXPECT_EQ(at, file.size()) << "the file ends inside a record";
  return out;
}

// The five texts of an entry record's area, split at their 0 bytes.
std::vector<std::string> Texts(const std::string& entry) {
  std::vector<std::string> out;
  uint16_t used = Le16(entry, 20);
  std::string area = entry.substr(22, used);
  size_t at = 0;
  while (at < area.size()) {
    size_t end = area.find('\0', at);
    if (end == std::string::npos) break;
    out.push_back(area.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class BinaryLog : public BaseTest {
 protected:
  std::string BinlogPath() const { return common_ + "/KOVATEL/log/test_base.binlog"; }
};

}  // namespace

TEST_F(BinaryLog, RecordsReadBackByteForByteInQueueOrder) {
  setenv("TZ", "XYZ-1", 1);  // one hour east of UTC
  tzset();
  int64_t before = ClockNowMs() + 3600000;
  ASSERT_EQ(BinlogWriteInt(-2), 1);
  BinlogTexts texts = {{"one", nullptr, "", "four", "f\xfcnf"}};
  ASSERT_EQ(BinlogWriteEntry(1, -1, 0x12345678, &texts), 1);
  ASSERT_EQ(BinlogWriteInt(0x7fffffff), 1);
  BinlogFlush();
  int64_t after = ClockNowMs() + 3600000;

  std::string file = ReadText(BinlogPath());
  ASSERT_EQ(file.size(), 12u + 534u + 12u);
  std::vector<Record> recs = Records(file);
  ASSERT_EQ(recs.size(), 3u);
  for (const Record& r : recs) {
    EXPECT_GE(int64_t(r.time), before);
    EXPECT_LE(int64_t(r.time), after);
  }
  // Value records: header, then the value.
  EXPECT_EQ(recs[0].bytes.substr(6), std::string("\x0c\x00\xfe\xff\xff\xff", 6));
  EXPECT_EQ(recs[2].bytes.substr(6), std::string("\x0c\x00\xff\xff\xff\x7f", 6));
  // The entry: length 534, a, b, c, used, the five texts one after another.
  const std::string& e = recs[1].bytes;
  EXPECT_EQ(Le16(e, 6), 534);
  EXPECT_EQ(Le32(e, 8), 1u);
  EXPECT_EQ(Le32(e, 12), 0xffffffffu);
  EXPECT_EQ(Le32(e, 16), 0x12345678u);
  std::string area("one\0\0\0four\0f\xfcnf\0", 16);
  EXPECT_EQ(Le16(e, 20), area.size());
  EXPECT_EQ(e.substr(22, area.size()), area);
}

TEST_F(BinaryLog, EntryOfNullTextsHasFiveZeroBytes) {
  BinlogTexts none = {{nullptr, nullptr, nullptr, nullptr, nullptr}};
  ASSERT_EQ(BinlogWriteEntry(0, 0, 0, &none), 1);
  ASSERT_EQ(BinlogWriteEntry(0, 0, 0, nullptr), 1);
  BinlogFlush();
  std::vector<Record> recs = Records(ReadText(BinlogPath()));
  ASSERT_EQ(recs.size(), 2u);
  for (const Record& r : recs) {
    EXPECT_EQ(Le16(r.bytes, 20), 5);
    EXPECT_EQ(r.bytes.substr(22, 5), std::string(5, '\0'));
  }
}

TEST_F(BinaryLog, OverlongTextsAreCutAndEveryTextKeepsItsZero) {
  const std::string big(600, 'x'), mid(200, 'y');
  struct Case {
    BinlogTexts texts;
    std::vector<size_t> lengths;  // of the five texts as stored
  } cases[] = {
      {{{big.c_str(), "a", "b", "c", "d"}}, {507, 0, 0, 0, 0}},
      {{{"a", "b", "c", "d", big.c_str()}}, {1, 1, 1, 1, 503}},
      {{{mid.c_str(), mid.c_str(), mid.c_str(), nullptr, "z"}}, {200, 200, 107, 0, 0}},
      {{{big.c_str(), big.c_str(), big.c_str(), big.c_str(), big.c_str()}}, {507, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) ASSERT_EQ(BinlogWriteEntry(7, 8, 9, &c.texts), 1);
  BinlogFlush();
  std::vector<Record> recs = Records(ReadText(BinlogPath()));
  ASSERT_EQ(recs.size(), std::size(cases));
  for (size_t i = 0; i < recs.size(); i++) {
    EXPECT_EQ(recs[i].bytes.size(), 534u);
    EXPECT_LE(Le16(recs[i].bytes, 20), 512);
    std::vector<std::string> t = Texts(recs[i].bytes);
    ASSERT_EQ(t.size(), 5u) << i;
    for (size_t k = 0; k < 5; k++) EXPECT_EQ(t[k].size(), cases[i].lengths[k]) << i << "/" << k;
  }
}

TEST(BinaryLogArea, AppendStaysWithinTheArea) {
  BinlogTextArea area{};
  EXPECT_EQ(BinlogAppendText(&area, "abc"), 1);
  EXPECT_EQ(BinlogAppendEmpty(&area), 1);
  EXPECT_EQ(BinlogAppendText(&area, nullptr), 1);
  EXPECT_EQ(area.used, 6);
  EXPECT_EQ(std::string(area.text, 6), std::string("abc\0\0\0", 6));

  std::string rest(505, 'r');  // exactly fills the area with its 0
  EXPECT_EQ(BinlogAppendText(&area, rest.c_str()), 1);
  EXPECT_EQ(area.used, 512);
  EXPECT_EQ(BinlogAppendEmpty(&area), 0);
  EXPECT_EQ(BinlogAppendText(&area, "x"), 0);
  EXPECT_EQ(area.used, 512);

  BinlogTextArea cut{};
  cut.used = 508;
  EXPECT_EQ(BinlogAppendText(&cut, "abcdef"), 0);  // "abc" and its 0 fit
  EXPECT_EQ(cut.used, 512);
  EXPECT_EQ(std::string(cut.text + 508, 4), std::string("abc\0", 4));
}

TEST_F(BinaryLog, RecordsOfAnotherLengthAreQueuedAsTheCallerSays) {
  // A record of the caller's own making: the header's length decides.
  struct {
    BinlogHeader header;
    char payload[6];
  } own{};
  own.header.length = 14;
  memcpy(own.payload, "abcdef", 6);
  EXPECT_EQ(BinlogWrite(&own), 1);
  BinlogHeader tooShort{};
  tooShort.length = 7;
  EXPECT_EQ(BinlogWrite(&tooShort), 0);
  EXPECT_EQ(BinlogWrite(nullptr), 0);
  BinlogFlush();
  std::string file = ReadText(BinlogPath());
  ASSERT_EQ(file.size(), 14u);
  EXPECT_EQ(file.substr(8), "abcdef");
}

TEST(BinaryLogTime, LocalMillisecondsSince1970) {
  setenv("TZ", "XYZ-1", 1);
  tzset();
  // 1970-01-01 00:00:01.000 local is 1969-12-31 23:00:01 UTC.
  EXPECT_EQ(BinlogLocalTimeMs(-3600000 + 1000), 1000);
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 2024-07-01 12:00:00.250 UTC is 14:00:00.250 in summer time.
  EXPECT_EQ(BinlogLocalTimeMs(1719835200250), 1719835200250 + 7200000);
}

TEST_F(BinaryLog, FlushBeforeTheFirstRecordWritesNothing) {
  BinlogFlush();
  LogFlush();
  EXPECT_FALSE(Exists(BinlogPath()));
}

TEST_F(BinaryLog, LogFlushWritesTheQueuedRecordsInAFileOfTheGroup) {
  ASSERT_EQ(BinlogWriteInt(42), 1);
  LogFlush();
  std::string file = ReadText(BinlogPath());
  ASSERT_EQ(file.size(), 12u);
  EXPECT_EQ(Le32(file, 8), 42u);
  struct stat st;
  ASSERT_EQ(stat(BinlogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  char path[260];
  ASSERT_EQ(BinlogGetFilePath(path, sizeof path, nullptr), 1);
  EXPECT_EQ(path, BinlogPath());
  ASSERT_EQ(BinlogGetFilePath(path, sizeof path, "other.bin"), 1);
  EXPECT_EQ(path, common_ + "/KOVATEL/log/other.bin");
  EXPECT_EQ(BinlogGetFolder(path, 5), 0);
  EXPECT_STREQ(path, "");
}

TEST_F(BinaryLog, TheWriterThreadDrainsWithoutAFlush) {
  ASSERT_EQ(BinlogWriteInt(1), 1);
  struct stat st {};
  for (int i = 0; i < 300 && (stat(BinlogPath().c_str(), &st) != 0 || st.st_size < 12); i++)
    ClockRealSleep(10);
  EXPECT_EQ(st.st_size, 12);
}

TEST_F(BinaryLog, RecordsOfSeveralProcessesNeverInterleave) {
  constexpr int kChildren = 4, kEntries = 300;
  std::vector<pid_t> pids;
  for (int child = 0; child < kChildren; child++) {
    pids.push_back(ForkChild([child] {
      std::string text(100 + child * 50, char('a' + child));
      BinlogTexts t = {{text.c_str(), text.c_str(), nullptr, nullptr, nullptr}};
      for (int i = 0; i < kEntries; i++) {
        if (!BinlogWriteEntry(child, i, 0, &t) || !BinlogWriteInt(child)) return 1;
        if (i % 7 == 0) BinlogFlush();
      }
      BinlogFlush();
      return 0;
    }));
  }
  for (pid_t p : pids) EXPECT_EQ(WaitChild(p), 0);
  std::vector<Record> recs = Records(ReadText(BinlogPath()));
  ASSERT_EQ(recs.size(), size_t(kChildren * kEntries * 2));
  std::vector<int> next(kChildren, 0);
  for (const Record& r : recs) {
    if (r.bytes.size() == 12) continue;
    ASSERT_EQ(r.bytes.size(), 534u);
    int child = int(Le32(r.bytes, 8));
    ASSERT_LT(child, kChildren);
    EXPECT_EQ(int(Le32(r.bytes, 12)), next[child]++) << "child " << child;
    std::vector<std::string> t = Texts(r.bytes);
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0], std::string(100 + child * 50, char('a' + child)));
  }
}

// (In a child, which ends without the report of the refused records: this
// process's folders are gone by the time it ends.)
TEST_F(BinaryLog, RecordsWaitWhileTheFileCannotBeOpenedUpToTheirLimit) {
  // A folder where the file belongs: every open fails.
  std::filesystem::create_directories(BinlogPath());
  const size_t accepted = BINLOG_QUEUE_BYTES / 534;
  const pid_t child = ForkChild([&] {
    size_t taken = 0;
    while (taken < BINLOG_QUEUE_BYTES && BinlogWriteEntry(int32_t(taken), 0, 0, nullptr)) taken++;
    if (taken != accepted) return 2;
    if (BinlogWriteInt(1) != 0) return 3;
    BinlogFlush();
    std::filesystem::remove(BinlogPath());
    BinlogFlush();
    return 0;
  });
  ASSERT_EQ(WaitChild(child), 0);
  std::vector<Record> recs = Records(ReadText(BinlogPath()));
  ASSERT_EQ(recs.size(), accepted);
  EXPECT_EQ(Le32(recs[0].bytes, 8), 0u);
  EXPECT_EQ(Le32(recs[accepted - 1].bytes, 8), uint32_t(accepted - 1));
}

// Only a regular file takes the records: a FIFO planted under the file's
// name neither blocks a flush (nor the writers waiting for the queue
// meanwhile) nor receives a record, and a symlink is not followed. The
// records wait in the queue until the file can be had.
TEST_F(BinaryLog, OnlyARegularFileTakesTheRecords) {
  char folder[260];
  ASSERT_EQ(BinlogGetFolder(folder, sizeof folder), 1);
  const std::string path = BinlogPath();
  ASSERT_EQ(mkfifo(path.c_str(), 0664), 0);
  std::atomic<bool> done{false};
  std::thread flush([&] {
    BinlogWriteInt(1);
    BinlogFlush();
    BinlogWriteInt(2);
    done = true;
  });
  for (int i = 0; i < 500 && !done; i++) ClockRealSleep(10);
  EXPECT_TRUE(done.load()) << "the flush blocks on the FIFO";
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck flush go
  ASSERT_GE(reader, 0);
  flush.join();
  BinlogFlush();  // with a reader at the FIFO
  char buf[64];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);

  // The link takes the FIFO's place in one step: the writer thread must not
  // find the name free in between.
  const std::string target = dir_ + "/elsewhere.bin";
  WriteText(target, "keep");
  ASSERT_EQ(symlink(target.c_str(), (path + ".new").c_str()), 0);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  ASSERT_EQ(BinlogWriteInt(3), 1);
  BinlogFlush();
  EXPECT_EQ(ReadText(target), "keep");
  ASSERT_EQ(unlink(path.c_str()), 0);

  BinlogFlush();
  std::vector<Record> recs = Records(ReadText(path));
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < recs.size(); i++) EXPECT_EQ(Le32(recs[i].bytes, 8), uint32_t(i + 1));
}

// A write cut short by the file size limit (as by a full disk) leaves no cut
// record: the file ends at a whole record, and the records that did not fit
// are written by a later drain once there is room, every one readable. That
// holds whether the process ignores SIGXFSZ or leaves it at its default,
// which ends a process that writes past the limit: the log never does.
TEST_F(BinaryLog, AWriteCutShortLeavesNoCutRecord) {
  constexpr int kEntries = 20;
  // Room for one value record, two whole entries and a piece of the third.
  constexpr rlim_t kLimit = 12 + 2 * 534 + 300;
  for (auto action : {SIG_IGN, SIG_DFL}) {
    SCOPED_TRACE(action == SIG_IGN ? "SIGXFSZ ignored" : "SIGXFSZ at its default");
    unlink(BinlogPath().c_str());
    pid_t child = ForkChild([this, action] {
      signal(SIGXFSZ, action);
      struct rlimit limit;
      if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      const struct rlimit before = limit;
      limit.rlim_cur = kLimit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      if (!BinlogWriteInt(-1)) return 4;
      BinlogFlush();
      for (int i = 0; i < kEntries; i++) {
        BinlogTexts t = {{"entry", nullptr, nullptr, nullptr, nullptr}};
        if (!BinlogWriteEntry(i, 0, 0, &t)) return 5;
      }
      BinlogFlush();
      BinlogFlush();  // the file is full: nothing more goes in
      struct stat st;
      if (stat(BinlogPath().c_str(), &st) != 0) return 6;
      if (st.st_size != off_t(12 + 2 * 534)) return 7;
      if (setrlimit(RLIMIT_FSIZE, &before) != 0) return 8;
      BinlogFlush();
      return 0;
    });
    ASSERT_EQ(WaitChild(child), 0);
    std::vector<Record> recs = Records(ReadText(BinlogPath()));
    ASSERT_EQ(recs.size(), size_t(1 + kEntries));
    EXPECT_EQ(int32_t(Le32(recs[0].bytes, 8)), -1);
    for (int i = 0; i < kEntries; i++) {
      ASSERT_EQ(recs[size_t(i) + 1].bytes.size(), 534u);
      EXPECT_EQ(int(Le32(recs[size_t(i) + 1].bytes, 8)), i);
      EXPECT_EQ(Texts(recs[size_t(i) + 1].bytes)[0], "entry");
    }
  }
}

// Records that never reach the file (here: no room below the file size
// limit, to the end of the process) are counted in a warning of the text
// log when the process ends; a process that lost none says nothing.
TEST_F(BinaryLog, RecordsThatNeverReachTheFileAreCountedAtTheEnd) {
  struct Case {
    const char* what;
    rlim_t limit;  // 0: none
    const char* line;
  } cases[] = {
      // Room for one value record and two whole entries of twenty.
      {"under a file size limit", 12 + 2 * 534 + 300, "] warning: binlog: 18 records dropped, not written to "},
      {"without a limit", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(BinlogPath().c_str());
    unlink(LogPath().c_str());
    const pid_t child = ForkChild([&] {
      if (c.limit) {
        struct rlimit limit;
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        limit.rlim_cur = c.limit;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
      }
      if (!BinlogWriteInt(-1)) return 4;
      BinlogFlush();
      for (int i = 0; i < 20; i++) {
        BinlogTexts t = {{"entry", nullptr, nullptr, nullptr, nullptr}};
        if (!BinlogWriteEntry(i, 0, 0, &t)) return 5;
      }
      exit(0);  // the end of the process, as a program's
    });
    ASSERT_EQ(WaitChild(child), 0);
    const std::string log = Exists(LogPath()) ? ReadText(LogPath()) : "";
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
      EXPECT_EQ(Records(ReadText(BinlogPath())).size(), 3u);
    } else {
      EXPECT_EQ(log.find("warning: binlog"), std::string::npos) << log;
      EXPECT_EQ(Records(ReadText(BinlogPath())).size(), 21u);  // the last ones written at the end
    }
  }
}
