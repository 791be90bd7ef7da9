// Log snapshots, read back with Info-ZIP's zipinfo and unzip.
#include "logsnapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base_fixture.h"
#include "clock.h"

namespace fs = std::filesystem;

namespace {

class Snapshot : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    // The installation's folder, made the current one, and the product folder.
    install_ = dir_ + "/install/";
    product_ = common_ + "/KOVATEL/";
    fs::create_directories(install_);
    fs::create_directories(product_ + "log");
    EnterFolder(install_);
  }

  void Put(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    WriteText(path, text);
  }

  static std::string Run(const std::string& cmd, int* status = nullptr) { return testkit::RunCommand(cmd, status); }

  // The entry names in archive order; the archive also tests clean.
  std::string Entries(const std::string& archive) {
    int status = -1;
    std::string test = Run("unzip -t '" + archive + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << test;
    std::string names = Run("zipinfo -1 '" + archive + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << names;
    return names;
  }

  std::string Cwd() {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) ? here : "";
  }

  std::string install_, product_;
};

}  // namespace

TEST(SnapshotName, LocalMinuteAndTickCount) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  std::string tmp = getenv("TMPDIR");
  char path[260];
  ASSERT_EQ(LogSnapshotPath(path, sizeof path, ClockFromLocal(2015, 3, 5, 7, 8, 59), 123456), 1);
  EXPECT_EQ(path, tmp + "/KOVATEL_Logfile_Snapshot_2015_03_05_07.08_0001e240.zip");
  EXPECT_EQ(LogSnapshotPath(path, 20, 0, 0), 0);
  EXPECT_STREQ(path, "");
}

TEST_F(Snapshot, HoldsTheInstallationsFilesAndTheComment) {
  Put(install_ + "kova.kvp", "[main]\r\n");
  Put(install_ + "Setup.log");
  Put(install_ + "audio/b.log");
  Put(install_ + "audio/A.LOG");
  Put(install_ + "audio/notes.txt");
  Put(install_ + "audio/sub.log/inner.log");  // a folder that matches: left out
  Put(install_ + "spool/mail/outgoing/m2.eml");
  Put(install_ + "spool/mail/outgoing/noext");
  Put(product_ + "kova.kvp", "[main]\r\nproduct\r\n");
  Put(product_ + "log/srv.log", "[01.01.2026 00:00:00] line\r\n");
  Put(product_ + "log/srv.log.2026_01_01_00_00.zip");
  fs::create_symlink("/etc/hostname", product_ + "log/planted.log");
  // A second name, in the shared log folder, of a file only the service may
  // read: left out like the link.
  Put(install_ + "service-only.txt", "not for the snapshot\n");
  fs::create_hard_link(install_ + "service-only.txt", product_ + "log/second-name.log");

  char buf[260];
  ASSERT_EQ(LogSnapshot(buf, sizeof buf, "first line\nsecond line"), 1);
  std::string archive = buf;
  EXPECT_EQ(archive.rfind(std::string(getenv("TMPDIR")) + "/KOVATEL_Logfile_Snapshot_", 0), 0u);
  EXPECT_EQ(Entries(archive),
            "kova.kvp\n"
            "Setup.log\n"
            "audio/A.LOG\n"
            "audio/b.log\n"
            "spool/mail/outgoing/m2.eml\n"
            "spool/mail/outgoing/noext\n"
            "kova.kvp\n"
            "log/_comment.txt\n"
            "log/srv.log\n"
            "log/srv.log.2026_01_01_00_00.zip\n");
  int status = -1;
  EXPECT_EQ(Run("unzip -p '" + archive + "' log/_comment.txt", &status),
            "first line\r\nsecond line");
  EXPECT_EQ(Run("unzip -p '" + archive + "' log/srv.log", &status),
            "[01.01.2026 00:00:00] line\r\n");

  // The comment file is gone, the current folder is the one before, and only
  // the owner may read the archive.
  EXPECT_FALSE(Exists(product_ + "log/_comment.txt"));
  EXPECT_EQ(Cwd() + "/", install_);
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The comment goes only into a regular file: a FIFO planted under its name
// in the shared log folder neither holds up the snapshot nor gets the
// comment, and the snapshot is made without it.
TEST_F(Snapshot, APlantedFifoTakesNoComment) {
  Put(product_ + "log/srv.log");
  const std::string comment = product_ + "log/_comment.txt";
  ASSERT_EQ(mkfifo(comment.c_str(), 0664), 0);
  std::atomic<bool> done{false};
  int made = -1;
  char buf[260] = "";
  std::thread t([&] {
    made = LogSnapshot(buf, sizeof buf, "a comment");
    done = true;
  });
  for (int i = 0; i < 500 && !done; i++) ClockRealSleep(10);
  EXPECT_TRUE(done.load()) << "the snapshot blocks on the FIFO";
  const int reader = open(comment.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck snapshot go
  ASSERT_GE(reader, 0);
  t.join();
  char got[64];
  EXPECT_LE(read(reader, got, sizeof got), 0);
  close(reader);
  ASSERT_EQ(made, 1);
  EXPECT_EQ(Entries(buf), "log/srv.log\n");
}

TEST_F(Snapshot, BareInstallationWithoutComment) {
  Put(product_ + "log/srv.log");
  char buf[260];
  ASSERT_EQ(LogSnapshot(buf, sizeof buf, ""), 1);
  EXPECT_EQ(Entries(buf), "log/srv.log\n");
  EXPECT_EQ(Cwd() + "/", install_);
}

TEST_F(Snapshot, RefusedWithoutRoomForThePath) {
  char buf[260];
  EXPECT_EQ(LogSnapshot(nullptr, 260, "c"), 0);
  EXPECT_EQ(LogSnapshot(buf, 0, "c"), 0);
  EXPECT_EQ(LogSnapshot(buf, 30, "c"), 0);
  // Nothing was left behind: no archive, no comment file.
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_FALSE(Exists(product_ + "log/_comment.txt"));
}
