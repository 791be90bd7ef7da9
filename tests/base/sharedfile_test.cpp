#include "sharedfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base_fixture.h"
#include "clock.h"
#include "files.h"
#include "intruder.h"
#include "silence.h"
#include "soundconv.h"

namespace {

class SharedFile : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    oldMask_ = umask(022);  // the usual umask, which must not widen or narrow anything
  }
  void TearDown() override {
    umask(oldMask_);
    BaseTest::TearDown();
  }
  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  }
  mode_t oldMask_ = 0;
};

}  // namespace

// What may lie at the name of a file of the product, and what the safe open
// makes of it: a new file is the group's (0660) under umask 022, the
// product's own file is opened, and nothing else is taken or written
// through.
TEST_F(SharedFile, OnlyTheProductsOwnRegularFileIsOpened) {
  const std::string target = dir_ + "/service-only.txt";
  WriteText(target, "private");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;  // makes what lies at the path
    int error;                                      // 0: opened
  } cases[] = {
      {"nothing", [](const std::string&) {}, 0},
      {"a file of the product", [](const std::string& p) { WriteText(p, "12345678"); }, 0},
      {"a link to another file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       ELOOP},
      {"a dangling link", [&](const std::string& p) { ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), p.c_str()), 0); },
       ELOOP},
      {"a second name of another file", [&](const std::string& p) { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); },
       EMLINK},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, EINVAL},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, EISDIR},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (int write : {1, 0}) {
      SCOPED_TRACE(std::string(c.what) + (write ? ", for writing" : ", for reading"));
      const std::string path = dir_ + "/state" + std::to_string(n++);
      c.plant(path);
      const uint32_t start = ClockRealTickCount();
      errno = 0;
      const int fd = PlatformOpenSharedFile(path.c_str(), write);
      EXPECT_LT(ClockRealTickCount() - start, 2000u);
      if (c.error == 0) {
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        if (write) {
          EXPECT_EQ(pwrite(fd, "x", 1, 0), 1);
        } else {
          EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
        }
        close(fd);
        if (std::string(c.what) == "nothing") {
          EXPECT_EQ(ModeOf(path), 0660u);
        }
      } else {
        EXPECT_EQ(fd, -1);
        // EISDIR for a folder opened for writing, EINVAL when it was opened
        // for reading and then refused as no regular file.
        if (c.error == EISDIR)
          EXPECT_TRUE(errno == EISDIR || errno == EINVAL) << strerror(errno);
        else
          EXPECT_EQ(errno, c.error) << strerror(errno);
      }
    }
  }
  EXPECT_EQ(ReadText(target), "private");
  EXPECT_EQ(ModeOf(target), 0600u);
}

// A new file is the group's whatever the umask; one that exists is emptied
// and keeps its mode; a link is never written through.
TEST_F(SharedFile, CreatedFilesAreTheGroupsWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    umask(mask);
    const std::string path = dir_ + "/made" + std::to_string(mask);
    const int fd = PlatformCreateSharedFile(path.c_str(), O_EXCL);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ModeOf(path), 0660u) << "umask " << std::oct << mask;
  }
  umask(022);
  const std::string kept = dir_ + "/kept";
  WriteText(kept, "old contents");
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  int fd = PlatformCreateSharedFile(kept.c_str(), 0);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(ReadText(kept), "");
  EXPECT_EQ(ModeOf(kept), 0640u);
  EXPECT_EQ(PlatformCreateSharedFile(kept.c_str(), O_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);

  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
  WriteText(kept, "keep");
  EXPECT_EQ(PlatformCreateSharedFile(link.c_str(), O_NOFOLLOW), -1);
  EXPECT_EQ(PlatformCreateSharedFile(link.c_str(), O_EXCL), -1);
  EXPECT_EQ(PlatformCreateSharedFile(link.c_str(), 0), -1);
  EXPECT_EQ(ReadText(kept), "keep");
}

// The writers of whole files of the product (a plain file, silence, a
// converted sound) write only the product's own regular file: a link or a
// second name of another file planted at the name is neither followed nor
// emptied, and a FIFO there is refused at once, with or without a reader
// (no writer waits for one).
TEST_F(SharedFile, WritersOfWholeFilesTakeNoPlantedLinkOrFifo) {
  const std::string source = dir_ + "/tone.raw";
  WriteText(source, std::string(1600, '\x10'));  // 0.1 s of 8 kHz 16-bit samples
  const std::string target = dir_ + "/service-only.txt";
  struct Writer {
    const char* what;
    std::function<int(const std::string&)> write;  // 1 when written
  } writers[] = {
      {"FileWriteAll", [](const std::string& p) { return FileWriteAll(p.c_str(), "new", 3); }},
      {"WriteSilenceFile", [](const std::string& p) { return WriteSilenceFile(p.c_str(), 0x208, 100); }},
      {"ConvertSoundFile", [&](const std::string& p) { return ConvertSoundFile(p.c_str(), 0x208, source.c_str(), 0x108); }},
  };
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> plant;
  } plants[] = {
      {"a link to another file", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
      {"a second name of another file", [&](const std::string& p) { ASSERT_EQ(link(target.c_str(), p.c_str()), 0); }},
      {"a FIFO without a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0660), 0); }},
      {"a FIFO with a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0660), 0); }},
  };
  int n = 0;
  for (const Writer& w : writers) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(w.what) + " at " + p.what);
      WriteText(target, "private");
      const std::string path = dir_ + "/planted" + std::to_string(n++);
      p.plant(path);
      int reader = -1;
      if (std::string(p.what) == "a FIFO with a reader") {
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
      }
      // The writer runs in a thread of its own, so that one that waits on the
      // FIFO fails the test rather than hanging it.
      std::atomic<int> written{-1};
      std::thread writer([&] { written = w.write(path); });
      const uint32_t start = ClockRealTickCount();
      while (written < 0 && ClockRealTickCount() - start < 5000) ClockRealSleep(10);
      EXPECT_EQ(written.load(), 0) << "(-1: still waiting after 5 s)";
      if (written < 0 && reader < 0) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      writer.join();
      if (reader >= 0) {
        char buf[64];
        EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the FIFO was written";
        close(reader);
      }
      EXPECT_TRUE(ReadText(target) == "private") << "the other file was written";
    }
  }
}

// Every kind of lock against a holder in another process: a lock that
// conflicts is waited for the patience and then given up (0), one that does
// not is taken at once, and one let go meanwhile is taken then.
TEST_F(SharedFile, LocksAreWaitedForABoundedTime) {
  const std::string path = dir_ + "/locked";
  WriteText(path, "");
  struct Case {
    char holder;  // testkit::LockHolder's kinds
    int kind;
    bool conflicts;
  } cases[] = {
      {'X', PLATFORM_LOCK_SHARED, true},    {'X', PLATFORM_LOCK_EXCLUSIVE, true},
      {'S', PLATFORM_LOCK_EXCLUSIVE, true}, {'S', PLATFORM_LOCK_SHARED, false},
      {'W', PLATFORM_LOCK_OFD_READ, true},  {'W', PLATFORM_LOCK_OFD_WRITE, true},
      {'R', PLATFORM_LOCK_OFD_WRITE, true}, {'R', PLATFORM_LOCK_OFD_READ, false},
  };
  constexpr uint32_t kPatience = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("holder ") + c.holder + ", kind " + std::to_string(c.kind));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      testkit::LockHolder holder(path, c.holder);
      ASSERT_TRUE(holder.held());
      const uint32_t start = ClockRealTickCount();
      const int got = PlatformLockWait(fd, c.kind, kPatience);
      const uint32_t waited = ClockRealTickCount() - start;
      if (c.conflicts) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_GE(waited, kPatience);
        EXPECT_LT(waited, kPatience + 1000);
        EXPECT_EQ(PlatformLockWait(fd, c.kind, 0), 0);  // only one try
      } else {
        EXPECT_EQ(got, 1);
        EXPECT_LT(waited, 200u);
      }
    }
    close(fd);
  }

  // A holder that lets go while the lock is waited for.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto holder = std::make_unique<testkit::LockHolder>(path, 'X');
  ASSERT_TRUE(holder->held());
  std::thread release([&] {
    ClockRealSleep(200);
    holder.reset();
  });
  const uint32_t start = ClockRealTickCount();
  EXPECT_EQ(PlatformLockWait(fd, PLATFORM_LOCK_EXCLUSIVE, 5000), 1);
  EXPECT_LT(ClockRealTickCount() - start, 4000u);
  release.join();
  close(fd);
  EXPECT_EQ(PlatformLockWait(-1, PLATFORM_LOCK_EXCLUSIVE, 1000), -1);
  EXPECT_EQ(errno, EBADF);
}

// A lock waited out lasts its whole patience on the clock the callers count
// it on (steady_clock), never a fraction of a millisecond less: a patience
// counted in whole milliseconds of the clock, each cut short, ends early
// about every second wait, which short patiences show at once.
TEST_F(SharedFile, ALockWaitedOutLastsItsWholePatience) {
  const std::string path = dir_ + "/locked";
  WriteText(path, "");
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  testkit::LockHolder holder(path, 'X');
  ASSERT_TRUE(holder.held());
  for (const uint32_t patience : {1u, 2u, 3u, 5u, 20u, 21u}) {
    for (int i = 0; i < 10; i++) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(PlatformLockWait(fd, PLATFORM_LOCK_EXCLUSIVE, patience), 0);
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_GE(waited, std::chrono::milliseconds(patience))
          << std::chrono::duration<double, std::milli>(waited).count() << " ms of " << patience;
    }
  }
  close(fd);
}
