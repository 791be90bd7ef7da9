/*
 * Tests the file helpers: path splitting, hex digits, time conversion, whole-file reads and
 * writes, temporary files, renaming, closing, waiting on a flag and random bytes. The plain TESTs
 * need no folder. The Files fixture tests write under the fixture's dir_ and expect temporary
 * files under tmp_. The temporary-file checks rely on a counter in each name that rises by one
 * between calls on the same thread.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base_fixture.h"
#include "clock.h"
#include "systhread.h"

using Files = BaseTest;

// Slash and backslash both end a folder, and the extension is what follows the last point of the
// base name alone. So "/x/" yields an empty base, and "name." yields an empty but non-null
// extension.
TEST(FileNames, BaseNameAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;  // null: none
  } cases[] = {
      {"C:\\a/b\\c.txt", "c.txt", "txt"},
      {"a/b", "b", nullptr},
      {"c.txt", "c.txt", "txt"},
      {"report.tar.gz", "report.tar.gz", "gz"},
      {"README", "README", nullptr},
      {"C:\\a.b\\README", "README", nullptr},  // a point in a folder name is no extension
      {"/spool/fax.out/job", "job", nullptr},
      {"/x/", "", nullptr},
      {"name.", "name.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(BaseName(c.path), c.base) << c.path;
    const char* ext = FileExtension(c.path);
    if (c.ext)
      EXPECT_STREQ(ext, c.ext) << c.path;
    else
      EXPECT_EQ(ext, nullptr) << c.path;
  }
  EXPECT_EQ(BaseName(nullptr), nullptr);
  EXPECT_EQ(FileExtension(nullptr), nullptr);
}

TEST(FileNames, HexDigits) {
  // Each range's ends and the characters just outside them.
  const struct {
    int in, value;
  } cases[] = {
      {'0', 0},   {'5', 5},   {'9', 9},   {'a', 10},  {'c', 12},  {'f', 15},  {'A', 10},
      {'F', 15},  {'/', -1},  {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},  {'g', -1},
      {'x', -1},  {' ', -1},  {0, -1},    {0xB2, -1}, {0xC1, -1}, {0xFF, -1},
  };
  // Inputs above 0x7F check that a byte with its top bit set is no digit; std::hex prints a
  // failing input in hex.
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.in), c.value) << std::hex << c.in;
}

TEST(FileNames, FileTimeToUnix) {
  // The test treats 116444736000000000 as the zero point. Each further 10000000 units add one
  // second, and the 9999999 units left over in the next case are dropped, giving 5 and not 6.
  EXPECT_EQ(FileTimeToUnix(116444736000000000ull), 0u);
  EXPECT_EQ(FileTimeToUnix(116444736000000000ull + 5 * 10000000ull + 9999999), 5u);
  EXPECT_EQ(FileTimeToUnix(116444736000000000ull + 1425535689ull * 10000000ull), 1425535689u);
}

TEST_F(Files, ReadWriteSizeAndExistence) {
  std::string empty = dir_ + "/empty", data = dir_ + "/data", missing = dir_ + "/missing";
  ASSERT_EQ(FileWriteAll(empty.c_str(), "", 0), 1);
  EXPECT_EQ(FileExists(empty.c_str()), 1);
  EXPECT_EQ(FileExists(dir_.c_str()), 1);  // a folder counts
  EXPECT_EQ(FileExists(missing.c_str()), 0);
  EXPECT_EQ(FileExists(nullptr), 0);
  EXPECT_EQ(FileSize(empty.c_str()), 0u);
  // size starts at 99, so the check below proves FileReadAll stores 0 for an empty file; the
  // returned buffer still ends in a zero byte and is released with free().
  size_t size = 99;
  char* buf = FileReadAll(empty.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(buf[0], 0);
  free(buf);

  // An embedded zero, a newline and 0xFF show that reads and writes are binary; the read buffer
  // also gets a zero byte one past the data.
  const char bytes[] = {'a', 0, 'b', '\n', '\xff'};
  ASSERT_EQ(FileWriteAll(data.c_str(), bytes, sizeof bytes), 1);
  EXPECT_EQ(FileSize(data.c_str()), 5u);
  buf = FileReadAll(data.c_str(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(memcmp(buf, bytes, 5), 0);
  EXPECT_EQ(buf[5], 0);
  free(buf);
  ASSERT_EQ(FileWriteAll(data.c_str(), "xy", 2), 1);  // truncates
  EXPECT_EQ(FileSize(data.c_str()), 2u);
  // The size pointer may be null when the caller relies on the added terminator.
  buf = FileReadAll(data.c_str(), nullptr);
  EXPECT_STREQ(buf, "xy");
  free(buf);

  // A missing file reports size 0, the same as an empty one, so FileSize alone cannot tell them
  // apart. FileWriteAll creates no missing folders and returns 0.
  EXPECT_EQ(FileSize(missing.c_str()), 0u);
  EXPECT_EQ(FileReadAll(missing.c_str(), &size), nullptr);
  EXPECT_EQ(FileWriteAll((dir_ + "/no/such/folder").c_str(), "x", 1), 0);
}

TEST_F(Files, ReadIntoAString) {
  const std::string data = dir_ + "/data";
  ASSERT_EQ(FileWriteAll(data.c_str(), "a\0b", 3), 1);
  struct Case {
    std::string path;
    int result;
    std::string text;  // what *out holds after the read
  } cases[] = {
      {data, 1, std::string("a\0b", 3)},
      {dir_, 0, "kept"},  // a folder
      {dir_ + "/missing", 0, "kept"},
      {"/dev/null", 1, ""},
  };
  for (const Case& c : cases) {
    // out starts as "kept" so each case shows what a read leaves behind. A folder or missing file
    // returns 0 and leaves it untouched; /dev/null returns 1 with an empty string; the data file's
    // embedded zero survives.
    std::string out = "kept";
    EXPECT_EQ(FileReadString(c.path, &out), c.result) << c.path;
    EXPECT_EQ(out, c.text) << c.path;
  }
}

TEST_F(Files, TemporaryFilesAreNewPrivateAndUnique) {
  char a[260], b[260];
  FILE* fa = CreateTempFile(a, sizeof a, ".png");
  FILE* fb = CreateTempFile(b, sizeof b, "png");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  fclose(fa);
  fclose(fb);
  std::string sa = a, sb = b;
  // Names are built in tmp_, and an extension given with or without its point ends in a single
  // ".png"; the two calls yield different names.
  EXPECT_EQ(sa.rfind(tmp_ + "/", 0), 0u) << sa;
  EXPECT_EQ(sa.substr(sa.size() - 4), ".png");
  EXPECT_EQ(sa.find(".."), std::string::npos);
  EXPECT_NE(sa, sb);
  // kova, eight digits of the thread, eight of the counter
  std::string na = BaseName(a), nb = BaseName(b);
  EXPECT_EQ(na.substr(0, 4), "kova");
  // Characters 4 to 11 hold the calling thread's id as eight lowercase hex digits; characters 12
  // to 19 hold a counter that the second call on this thread raised by exactly one.
  char tid[9];
  snprintf(tid, sizeof tid, "%08x", PlatformThreadId());
  EXPECT_EQ(na.substr(4, 8), tid);
  EXPECT_EQ(na.substr(4, 8), nb.substr(4, 8));
  EXPECT_EQ(std::stoul(nb.substr(12, 8), nullptr, 16), std::stoul(na.substr(12, 8), nullptr, 16) + 1);
  struct stat st {};
  ASSERT_EQ(stat(a, &st), 0);
  // The new file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  char c[260];
  FILE* fc = CreateTempFile(c, sizeof c, nullptr);
  ASSERT_NE(fc, nullptr);
  fclose(fc);
  // A null extension gives ".tmp".
  EXPECT_EQ(std::string(c).substr(strlen(c) - 4), ".tmp");

  // a name planted in advance (here a link to another file) is skipped, and
  // the file it points to stays untouched
  unsigned long next = std::stoul(std::string(BaseName(c)).substr(12, 8), nullptr, 16) + 1;
  char planted[300];
  // The planted name repeats the layout with the next counter value. The two slashes after tmp_
  // match the joined form that the missing-folder test also expects.
  snprintf(planted, sizeof planted, "%s//kova%s%08lx.tmp", tmp_.c_str(), tid, next);
  std::string victim = dir_ + "/victim";
  WriteText(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), planted), 0);
  char d[260];
  FILE* fd = CreateTempFile(d, sizeof d, nullptr);
  ASSERT_NE(fd, nullptr);
  fputs("new", fd);
  fclose(fd);
  // The call moves past the taken name instead of opening through the link, so the victim keeps
  // its text.
  EXPECT_STRNE(d, planted);
  EXPECT_EQ(ReadText(victim), "keep me");

  // threads never share a name
  std::string other;
  std::thread t([&] {
    char e[260];
    FILE* f = CreateTempFile(e, sizeof e, "tmp");
    if (f) fclose(f);
    other = e;
  });
  t.join();
  // The name made on another thread carries a different id field.
  EXPECT_NE(std::string(BaseName(other.c_str())).substr(4, 8), tid);

  // a name that does not fit the caller's buffer is refused
  char small[20] = "x";
  // A name longer than 20 bytes is refused with null, and the buffer is left as an empty string.
  EXPECT_EQ(CreateTempFile(small, sizeof small, "tmp"), nullptr);
  EXPECT_STREQ(small, "");
}

TEST_F(Files, TemporaryFileInAMissingFolderFailsButNamesIt) {
  setenv("TMPDIR", (dir_ + "/gone").c_str(), 1);  // asked once: before the first call
  char name[260] = "";
  // The folder does not exist, so creation fails with null, yet the buffer still holds the name
  // that was tried.
  EXPECT_EQ(CreateTempFile(name, sizeof name, "tmp"), nullptr);
  EXPECT_EQ(std::string(name).rfind(dir_ + "/gone//kova", 0), 0u) << name;
}

TEST_F(Files, RenameExtensionNeverReplacesAFile) {
  std::string src = dir_ + "/job.tif", dst = dir_ + "/job.sff";
  WriteText(src, "tiff");
  EXPECT_EQ(RenameExtension(src.c_str(), "sff"), 1);
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(ReadText(dst), "tiff");
  WriteText(src, "second");
  // The target name now exists, so the call returns 0 and neither file changes; the new extension
  // is accepted with or without its point.
  EXPECT_EQ(RenameExtension(src.c_str(), ".sff"), 0);
  EXPECT_EQ(ReadText(dst), "tiff");
  EXPECT_EQ(ReadText(src), "second");
  // the point of a folder name is not the extension
  std::string folder = dir_ + "/fax.out";
  mkdir(folder.c_str(), 0755);
  WriteText(folder + "/job", "x");
  // job has no extension of its own, so ".pdf" is appended instead of replacing the folder's
  // ".out".
  EXPECT_EQ(RenameExtension((folder + "/job").c_str(), "pdf"), 1);
  EXPECT_TRUE(Exists(folder + "/job.pdf"));
  // A missing source returns 0.
  EXPECT_EQ(RenameExtension((dir_ + "/missing.tif").c_str(), "sff"), 0);
}

// The end of a file written from the start: what went wrong before the close
// takes the partial file away, a device named as the output stays.
TEST_F(Files, CloseWrittenRemovesOnlyAPartialRegularFile) {
  // written tells FileCloseWritten whether the whole output was produced. When the close succeeds
  // it returns that flag, and when the flag is false it removes the file.
  struct Case {
    bool written;
    bool kept;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    const std::string path = dir_ + "/out.wav";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("RIFF", f);
    EXPECT_EQ(FileCloseWritten(f, path.c_str(), c.written), c.written);
    EXPECT_EQ(Exists(path), c.kept) << c.written;
    if (c.kept) {
      EXPECT_EQ(ReadText(path), "RIFF");
    }
  }
  // /dev/full accepts the open but fails the flush at close, so the result is false even with
  // written true, and the device node is not removed.
  if (FILE* full = fopen("/dev/full", "wb")) {
    fputs("RIFF", full);
    EXPECT_FALSE(FileCloseWritten(full, "/dev/full", true));  // the flush fails
    EXPECT_TRUE(Exists("/dev/full"));
  }
}

TEST_F(Files, LocalFileTime) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  std::string f = dir_ + "/timed";
  WriteText(f, "x");
  // Both times share the whole second, so the result does not depend on which one FileTimeLocal
  // reads, and the 500000 microseconds are dropped.
  struct timeval tv[2] = {{1425535689, 0}, {1425535689, 500000}};
  ASSERT_EQ(utimes(f.c_str(), tv), 0);
  // The expected value adds the zone's 3600-second offset at that instant to the Unix time; a
  // missing file gives 0.
  EXPECT_EQ(FileTimeLocal(f.c_str()), 1425535689u + 3600);
  EXPECT_EQ(FileTimeLocal((dir_ + "/missing").c_str()), 0u);
}

TEST(FileHelpers, StripExeFolder) {
  char dir[260];
  // ModuleDir with null gives the program's folder ending in a separator, so appending a relative
  // name builds a path inside it.
  ASSERT_EQ(ModuleDir(nullptr, dir, sizeof dir), 1);
  std::string inside = std::string(dir) + "tools/x.kvd";
  EXPECT_STREQ(StripExeFolder(inside.c_str()), "tools/x.kvd");
  std::string upper = inside;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_STREQ(StripExeFolder(upper.c_str()), upper.c_str());  // another folder here
  EXPECT_STREQ(StripExeFolder("/elsewhere/x"), "/elsewhere/x");
  // Null in gives null out.
  EXPECT_EQ(StripExeFolder(nullptr), nullptr);
}

TEST(FileHelpers, WaitForFlag) {
  volatile int32_t flag = 1;
  uint32_t start = ClockTickCount();
  // Each call finds the flag already at 1 and returns 1 at once.
  for (int i = 0; i < 20; i++) EXPECT_EQ(WaitForFlag(&flag, 1, 1000), 1);
  // no pause when it already holds (20 pauses would take 200 ms)
  EXPECT_LT(uint32_t(ClockTickCount() - start), 100u);
  start = ClockTickCount();
  // The flag never reaches 0, so the call returns 0 only after the full 100 ms.
  EXPECT_EQ(WaitForFlag(&flag, 0, 100), 0);
  EXPECT_GE(uint32_t(ClockTickCount() - start), 100u);
  // The thread clears the flag after about 50 ms, well within the 5000 ms wait, so the call
  // returns 1.
  std::thread t([&] {
    ClockSleep(50);
    flag = 0;
  });
  EXPECT_EQ(WaitForFlag(&flag, 0, 5000), 1);
  t.join();
}

TEST(FileHelpers, RandomBytesDifferWithinOneSecond) {
  unsigned char a[16] = {}, b[16] = {};
  // RandomBytes returns the buffer it filled; two 16-byte draws in a row must differ even within
  // the same second.
  EXPECT_EQ(RandomBytes(a, sizeof a), a);
  RandomBytes(b, sizeof b);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}
