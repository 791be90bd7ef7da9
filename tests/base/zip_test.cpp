// Zip archives, read back with Info-ZIP's unzip/zipinfo and Python's zipfile.
#include "zip.h"

#include <gtest/gtest.h>

#include "base_fixture.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Zip : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("zip");
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }

  std::string Path(const char* name) const { return (dir_ / name).string(); }

  static void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }

  static std::string Run(const std::string& cmd, int* status = nullptr) { return testkit::RunCommand(cmd, status); }

  // One line per entry from Python's zipfile: name, size, method, flag bits,
  // DOS date-time and whether the data checks out.
  std::string Entries(const std::string& archive) const {
    std::string script = Path("list.py");
    Write(script,
          "import sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "for i in z.infolist():\n"
          "    data = z.read(i)\n"
          "    print(i.filename, i.file_size, i.compress_type, i.flag_bits & 6, "
          "'%04d-%02d-%02d_%02d:%02d:%02d' % i.date_time, len(data) == i.file_size, "
          "len(i.extra), len(i.comment), i.external_attr)\n"
          "print('comment', len(z.comment))\n");
    return Run("python3 " + script + " " + archive + " 2>&1");
  }

  fs::path dir_;
};

TEST_F(Zip, EntriesCarryNameSizeDeflateLevelNineAndLocalTime) {
  std::string empty = Path("empty.txt"), text = Path("text.log"), big = Path("big.bin");
  Write(empty, "");
  Write(text, std::string(1000, 'a') + "end\r\n");
  std::string data(3 * 16384 + 7, '\0');  // more than one block, not a multiple of it
  std::mt19937 rng(7);
  for (auto& c : data) c = char(rng() % 7);
  Write(big, data);
  // 31 January 2024 07:05:09 local time (winter): DOS keeps even seconds.
  struct tm tm = {};
  tm.tm_year = 124; tm.tm_mon = 0; tm.tm_mday = 31; tm.tm_hour = 7; tm.tm_min = 5; tm.tm_sec = 9;
  tm.tm_isdst = -1;
  struct timeval times[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
  for (const auto& f : {empty, text, big}) ASSERT_EQ(utimes(f.c_str(), times), 0);
  EXPECT_EQ(FileDosTime(text.c_str()), uint32_t(((2024 - 1980) << 9 | 1 << 5 | 31) << 16 | (7 << 11 | 5 << 5 | 4)));

  std::string archive = Path("a.zip");
  ZipArchive* z = ZipCreate(archive.c_str(), 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, empty.c_str()), 1);
  EXPECT_EQ(ZipAddFileAs(z, text.c_str(), "text.log"), 1);
  EXPECT_EQ(ZipAddFile(z, big.c_str()), 1);
  EXPECT_EQ(ZipAddFile(z, Path("missing.txt").c_str()), 0);
  EXPECT_EQ(ZipAddFileAs(z, text.c_str(), "text.log"), 1);  // a second entry of the same name
  EXPECT_EQ(ZipClose(z), 1);

  int status = -1;
  std::string test = Run("unzip -t " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << test;
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string info = Run("zipinfo " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("4 files"), std::string::npos) << info;
  EXPECT_NE(info.find("defX"), std::string::npos) << info;  // deflate at maximum compression

  // Stored under exactly the names given; method 8 with the "maximum" flag
  // bits; no extra fields, comments or attributes.
  std::string d = " 2024-01-31_07:05:08 True 0 0 0\n";
  EXPECT_EQ(Entries(archive), empty + " 0 8 2" + d + "text.log 1005 8 2" + d + big + " 49159 8 2" +
                                  d + "text.log 1005 8 2" + d + "comment 0\n");
}

TEST_F(Zip, MissingFilesAndBadArgumentsLeaveTheArchiveAlone) {
  std::string archive = Path("b.zip");
  ZipArchive* z = ZipCreate(archive.c_str(), 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFile(z, Path("missing").c_str()), 0);
  EXPECT_EQ(ZipAddFile(z, nullptr), 0);
  EXPECT_EQ(ZipAddFile(nullptr, archive.c_str()), 0);
  EXPECT_EQ(ZipClose(z), 1);
  EXPECT_EQ(ZipClose(nullptr), 0);
  EXPECT_EQ(Entries(archive), "comment 0\n");
  EXPECT_EQ(FileDosTime(Path("missing").c_str()), 0u);
  EXPECT_EQ(FileDosTime(nullptr), 0u);
  // A file dated before 1980 has no DOS time and is not added.
  std::string old = Path("old.txt");
  Write(old, "x");
  struct timeval times[2] = {{100000, 0}, {100000, 0}};
  ASSERT_EQ(utimes(old.c_str(), times), 0);
  EXPECT_EQ(FileDosTime(old.c_str()), 0u);
}

TEST_F(Zip, ANewArchiveNeverOverwritesAFileAndAppendAddsToAnArchive) {
  std::string archive = Path("c.zip"), one = Path("one.txt"), two = Path("two.txt");
  Write(one, "first\n");
  Write(two, "second\n");
  Write(archive, "precious");
  EXPECT_EQ(ZipCreate(archive.c_str(), 0), nullptr);
  std::ifstream in(archive);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(ZipCreate(Path("no/such/folder.zip").c_str(), 0), nullptr);
  EXPECT_EQ(ZipCreate(nullptr, 0), nullptr);

  fs::remove(archive);
  ZipArchive* z = ZipCreate(archive.c_str(), 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFileAs(z, one.c_str(), "one.txt"), 1);
  ASSERT_EQ(ZipClose(z), 1);
  z = ZipCreate(archive.c_str(), 1);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddFileAs(z, two.c_str(), "two.txt"), 1);
  ASSERT_EQ(ZipClose(z), 1);
  int status = -1;
  std::string out = Run("unzip -p " + archive + " one.txt two.txt", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "first\nsecond\n");
  // Appending to something that is no archive fails.
  EXPECT_EQ(ZipCreate(one.c_str(), 1), nullptr);
}

// Only a regular file of a single name becomes an entry: a symlink, a
// second name of a file, a FIFO (which must not hold the archive up) and a
// folder add nothing, like a missing file.
TEST_F(Zip, OnlyAPlainFileOfOneNameIsAdded) {
  const std::string secret = Path("secret.txt");
  Write(secret, "not for the archive\n");
  ASSERT_EQ(symlink(secret.c_str(), Path("symlink.txt").c_str()), 0);
  ASSERT_EQ(link(secret.c_str(), Path("hardlink.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("folder.txt").c_str(), 0700), 0);
  const std::string archive = Path("d.zip");
  ZipArchive* z = ZipCreate(archive.c_str(), 0);
  ASSERT_NE(z, nullptr);
  for (const char* name : {"symlink.txt", "hardlink.txt", "fifo.txt", "folder.txt"})
    EXPECT_EQ(ZipAddFileAs(z, Path(name).c_str(), name), 0) << name;
  EXPECT_EQ(ZipClose(z), 1);
  EXPECT_EQ(Entries(archive), "comment 0\n");
}

// A file added from its descriptor is read whole from its start, whatever
// the descriptor's offset and whatever its name leads to by then.
TEST_F(Zip, AnOpenFileIsAddedWholeWhateverItsNameLeadsTo) {
  const std::string log = Path("claimed.log"), other = Path("other.txt");
  const std::string data(20000, 'L');
  Write(log, data);
  Write(other, "other file\n");
  const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_END), off_t(data.size()));
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), log.c_str()), 0);
  const std::string archive = Path("e.zip");
  ZipArchive* z = ZipCreate(archive.c_str(), 0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ZipAddOpenFile(z, fd, "claimed.log"), 1);
  EXPECT_EQ(ZipAddOpenFile(z, -1, "none.log"), 0);
  EXPECT_EQ(ZipClose(z), 1);
  close(fd);
  int status = -1;
  EXPECT_TRUE(Run("unzip -p " + archive + " claimed.log", &status) == data);
  EXPECT_EQ(status, 0);
  EXPECT_NE(Entries(archive).find("claimed.log 20000 8 2"), std::string::npos);
}

}  // namespace
