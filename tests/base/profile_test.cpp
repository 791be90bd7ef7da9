#include "profile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <regex>
#include <thread>

#include "base_fixture.h"
#include "child_process.h"
#include "clock.h"
#include "inifile.h"
#include "intruder.h"
#include "systhread.h"

namespace {

class Profile : public BaseTest {
 protected:
  std::string ProfilePath() const { return tmp_ + "/kova.kvp"; }
  std::string LogText() const { return ReadText(LogPath()); }
};

ChildAction profilePath("profile-path", [] {
  const char* out = getenv("KOVA_TEST_OUT");
  FILE* f = out ? fopen(out, "w") : nullptr;
  if (!f) return 1;
  fputs(ProfileFileName(), f);
  fclose(f);
  return 0;
});

}  // namespace

TEST_F(Profile, WithoutAnyProfileTheTempFolderOneIsCreatedByTheFirstRead) {
  EXPECT_EQ(std::string(ProfileFileName()), ProfilePath());
  EXPECT_FALSE(Exists(ProfilePath()));
  EXPECT_EQ(ProfileGetInt("main", "maxlogfilesize"), 0);
  EXPECT_EQ(ReadText(ProfilePath()), "[main]\r\nmaxlogfilesize=\r\n");
  // a second key joins the section, a new section goes to the end
  char buf[64];
  ProfileGetString(nullptr, "name", buf, sizeof buf);
  ProfileGetString("smtp", "agent", buf, sizeof buf);
  EXPECT_EQ(ReadText(ProfilePath()), "[main]\r\nmaxlogfilesize=\r\nname=\r\n[smtp]\r\nagent=\r\n");
  EXPECT_EQ(ProfileInit("other.kvp"), 1);  // found already: nothing changes
  EXPECT_EQ(std::string(ProfileFileName()), ProfilePath());
}

TEST_F(Profile, SearchOrder) {
  // bin sits two folders down: dir/top/mid/bin
  const std::string top = dir_ + "/top", mid = top + "/mid", bin = mid + "/bin";
  const std::string product = common_ + "/KOVATEL";
  mkdir(top.c_str(), 0755);
  mkdir(mid.c_str(), 0755);
  mkdir(bin.c_str(), 0755);
  mkdir(product.c_str(), 02775);
  struct Case {
    std::vector<std::string> present;
    std::string expect;
  } cases[] = {
      {{bin + "/kova.kvp", product + "/kova.kvp", mid + "/kova.kvp"}, bin + "/kova.kvp"},
      {{mid + "/kova.kvp", top + "/kova.kvp", product + "/kova.kvp"}, bin + "/../kova.kvp"},
      {{top + "/kova.kvp", product + "/kova.kvp"}, bin + "/../../kova.kvp"},
      {{product + "/kova.kvp", tmp_ + "/kova.kvp"}, product + "/kova.kvp"},
      {{tmp_ + "/kova.kvp"}, tmp_ + "/kova.kvp"},
      {{}, tmp_ + "/kova.kvp"},
  };
  for (const Case& c : cases) {
    for (const std::string& p : {bin + "/kova.kvp", mid + "/kova.kvp", top + "/kova.kvp",
                                 product + "/kova.kvp", tmp_ + "/kova.kvp"})
      unlink(p.c_str());
    for (const std::string& p : c.present) WriteText(p, "[main]\r\n");
    std::string out = dir_ + "/found";
    ASSERT_EQ(RunCopy(bin, "profile-path", {"KOVA_TEST_OUT=" + out}), 0);
    EXPECT_EQ(ReadText(out), c.expect);
  }
}

ChildAction profileReadDll("profile-read-dll", [] {
  const char* out = getenv("KOVA_TEST_OUT");
  FILE* f = out ? fopen(out, "w") : nullptr;
  if (!f) return 1;
  char dll[260];
  ProfileGetString("tts", "dll", dll, sizeof dll);
  fprintf(f, "%s|%s", ProfileFileName(), dll);
  fclose(f);
  return 0;
});

// The last place of the search is a folder only this user may write to: a
// temp folder that others share (as /tmp) is passed over for the user's
// application-data folder, and without a private folder there is no
// profile at all. A profile planted in a shared temp folder is never read.
TEST_F(Profile, SharedTempFolderIsNeverSearched) {
  const std::string bin = dir_ + "/bin";
  mkdir(bin.c_str(), 0755);
  WriteText(tmp_ + "/kova.kvp", "[tts]\r\ndll=/planted/evil.so\r\n");
  const std::string planted = ReadText(tmp_ + "/kova.kvp");
  struct Case {
    const char* what;
    mode_t temp, user;
    std::string expect;
  } cases[] = {
      {"private temp folder", 0755, 0755, tmp_ + "/kova.kvp|/planted/evil.so"},
      {"temp folder of everyone", 01777, 0755, user_ + "/kova.kvp|"},
      {"temp folder of the group", 0775, 0700, user_ + "/kova.kvp|"},
      {"nothing private", 01777, 0777, "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink((user_ + "/kova.kvp").c_str());
    ASSERT_EQ(chmod(tmp_.c_str(), c.temp), 0);
    ASSERT_EQ(chmod(user_.c_str(), c.user), 0);
    const std::string out = dir_ + "/found";
    ASSERT_EQ(RunCopy(bin, "profile-read-dll", {"KOVA_TEST_OUT=" + out}), 0);
    EXPECT_EQ(ReadText(out), c.expect);
    // Without a profile nothing is written anywhere.
    EXPECT_EQ(Exists(user_ + "/kova.kvp"), c.expect != "|" && c.temp != 0755);
    EXPECT_EQ(ReadText(tmp_ + "/kova.kvp"), planted);
  }
  chmod(tmp_.c_str(), 0755);
  chmod(user_.c_str(), 0755);
}

TEST_F(Profile, NumbersAndTheirMessages) {
  WriteText(ProfilePath(),
            "[main]\r\na=12abc\r\nb=abc\r\nc=\r\nd=00\r\ne= -42\r\nf=+7\r\ng=0\r\n"
            "h=12345678901234567890\r\ni=1234567890123456789\r\nj=-0\r\n");
  struct Case {
    const char* key;
    int value;
    bool message;
  } cases[] = {
      {"a", 12, false}, {"b", 0, true},  {"c", 0, false},      {"d", 0, true},
      {"e", -42, false}, {"f", 7, false}, {"g", 0, false},     {"h", INT_MAX, false},
      {"j", 0, true},   {"missing", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileGetInt("main", c.key), c.value) << c.key;
    std::string msg = std::string("error: config: main.") + c.key + " is not a number";
    EXPECT_EQ(LogText().find(msg) != std::string::npos, c.message) << c.key;
  }
  EXPECT_EQ(ProfileGetInt64(nullptr, "i"), 1234567890123456789LL);
  EXPECT_EQ(ProfileGetInt64(nullptr, "b"), 0);
  // the reader's width is 15 characters, but the file keeps all 20 digits
  EXPECT_NE(ReadText(ProfilePath()).find("h=12345678901234567890\r\n"), std::string::npos);
}

TEST_F(Profile, YesNoAndTheirMessage) {
  WriteText(ProfilePath(), "[main]\r\nprint_duplicates=Yes\r\nb=no\r\nc=NO\r\nd=\r\ne=on\r\nf=yes \r\n");
  struct Case {
    const char* key;
    int value;
    bool message;
  } cases[] = {{"print_duplicates", 1, false}, {"b", 0, false}, {"c", 0, false},
               {"d", 0, false},                {"e", 0, true},  {"f", 1, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileGetBool("main", c.key), c.value) << c.key;
    std::string msg = std::string("error: config: main.") + c.key + " is not 'yes', 'no' or empty";
    EXPECT_EQ(LogText().find(msg) != std::string::npos, c.message) << c.key;
  }
}

TEST_F(Profile, ReadsKeepTheFileAsItIs) {
  const std::string original =
      "; kept comment\n[Main]\nMaxLogFileSize = \"42\"\nlong=" + std::string(300, 'v') +
      "\n  name = 'Office'  \n\n[spool]\r\nfax.in=/srv/fax/in/\r\n";
  WriteText(ProfilePath(), original);
  EXPECT_EQ(ProfileGetInt("main", "maxlogfilesize"), 42);  // names without case, quotes off
  char buf[16];
  EXPECT_STREQ(ProfileGetString("MAIN", "Long", buf, sizeof buf), std::string(15, 'v').c_str());
  char name[64];
  EXPECT_STREQ(ProfileGetString(nullptr, "name", name, sizeof name), "Office");
  EXPECT_EQ(ReadText(ProfilePath()), original);  // nothing written back: all keys exist
  // a missing key is added at the end of its section, the rest stays byte for byte
  ProfileGetString("main", "basedir", name, sizeof name);
  EXPECT_EQ(ReadText(ProfilePath()),
            "; kept comment\n[Main]\nMaxLogFileSize = \"42\"\nlong=" + std::string(300, 'v') +
                "\n  name = 'Office'  \nbasedir=\r\n\n[spool]\r\nfax.in=/srv/fax/in/\r\n");
}

TEST_F(Profile, SettersAndRemovalOfEmptyKeys) {
  ProfileSetString("main", "s", "text");
  ProfileSetBool("main", "yes", 5);
  ProfileSetBool("main", "no", 0);
  ProfileSetInt("main", "i", -17);
  ProfileSetUInt64("main", "u", 18446744073709551615ull);
  ProfileSetString("main", "s", "changed");
  ProfileSetString("x", "a", "");
  ProfileSetString("x", "b", "1");
  ProfileSetString("x", "c", "\"\"");
  ProfileSetString("main", "evil", "v\r\n[x]\r\nb=2");  // a line break is refused
  EXPECT_EQ(ReadText(ProfilePath()),
            "[main]\r\ns=changed\r\nyes=yes\r\nno=no\r\ni=-17\r\nu=18446744073709551615\r\n"
            "[x]\r\na=\r\nb=1\r\nc=\"\"\r\n");
  ProfileRemoveEmptyKeys("x");
  EXPECT_EQ(ReadText(ProfilePath()),
            "[main]\r\ns=changed\r\nyes=yes\r\nno=no\r\ni=-17\r\nu=18446744073709551615\r\n"
            "[x]\r\nb=1\r\n");
  ProfileSetString("x", "d", "");
  ProfileRemoveEmptyKeys(nullptr);  // main: nothing empty there
  ProfileRemoveEmptyKeys("x");
  EXPECT_EQ(ReadText(ProfilePath()).find("d="), std::string::npos);
  char buf[8];
  ProfileAppendFileName(strcpy(buf, "/a/"), sizeof buf, nullptr);
  EXPECT_STREQ(buf, "/a/kova");
  ProfileAppendFileName(strcpy(buf, "/a/"), sizeof buf, "x.kvp");
  EXPECT_STREQ(buf, "/a/x.kv");
}

TEST_F(Profile, PathsAgainstTheBaseFolder) {
  WriteText(ProfilePath(),
            "[main]\r\nbasedir=/srv/kv/\r\n[spool]\r\nfax.in=spool/fax.in/\r\n"
            "fax.out=spool\\fax.out\\\r\nabs=/data/x/\r\ndrive=C:/x/y\r\nback=\\\\host\\share\r\n"
            "long=" + std::string(300, 'p') + "\r\n");
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {
      {"fax.in", "/srv/kv/spool/fax.in/"},  {"fax.out", "/srv/kv/spool/fax.out/"},
      {"abs", "/data/x/"},                  {"drive", "C:/x/y"},
      {"back", "\\\\host\\share"},          {"missing", ""},
      {"long", ""},  // would be cut: refused
  };
  for (const Case& c : cases) {
    char buf[260] = "junk";
    EXPECT_STREQ(ProfileGetPath("spool", c.key, buf, sizeof buf), c.path) << c.key;
  }
  char small[16];
  EXPECT_STREQ(ProfileGetPath("spool", "fax.in", small, sizeof small), "");
  EXPECT_NE(LogText().find("error: config: spool.long gives a path longer than 259 characters"),
            std::string::npos);

  ProfileSetPath("spool", "set", "/srv/kv/archive/");
  ProfileSetPath("spool", "upper", "/SRV/kv/archive/");  // another folder here: kept whole
  ProfileSetPath("spool", "other", "/elsewhere/x/");
  char buf[260];
  ProfileGetString("spool", "set", buf, sizeof buf);
  EXPECT_STREQ(buf, "archive/");
  ProfileGetString("spool", "upper", buf, sizeof buf);
  EXPECT_STREQ(buf, "/SRV/kv/archive/");
  ProfileGetString("spool", "other", buf, sizeof buf);
  EXPECT_STREQ(buf, "/elsewhere/x/");
}

TEST_F(Profile, RelativePathsWithoutABaseFolderUseTheCurrentFolder) {
  WriteText(ProfilePath(), "[spool]\r\nfax.in=spool\\fax.in\\\r\n");
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  char buf[260];
  EXPECT_EQ(std::string(ProfileGetPath("spool", "fax.in", buf, sizeof buf)),
            dir_ + "/spool/fax.in/");
  EXPECT_NE(ReadText(ProfilePath()).find("basedir=\r\n"), std::string::npos);
  // without a base folder, the executable's folder is cut off when setting
  char exe[260];
  ASSERT_EQ(ModuleDir(nullptr, exe, sizeof exe), 1);
  ProfileSetPath("spool", "tool", (std::string(exe) + "tools/x").c_str());
  ProfileGetString("spool", "tool", buf, sizeof buf);
  EXPECT_STREQ(buf, "tools/x");
}

TEST_F(Profile, SecretsAreStoredScrambled) {
  WriteText(ProfilePath(), "[main]\r\nplain=geheim\r\nlong=" + std::string(40, 's') + "\r\n");
  char buf[64];
  EXPECT_STREQ(ProfileGetSecret("main", "plain", buf, sizeof buf), "geheim");
  std::string stored = ReadText(ProfilePath());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stored, m, std::regex("plain=([0-9A-F]{66})\r\n"))) << stored;
  EXPECT_EQ(stored.find("geheim"), std::string::npos);
  EXPECT_STREQ(ProfileGetSecret("main", "plain", buf, sizeof buf), "geheim");
  EXPECT_EQ(ReadText(ProfilePath()), stored);  // a second read changes nothing

  // a plain value too long for the block is read cut but stays whole
  EXPECT_STREQ(ProfileGetSecret("main", "long", buf, sizeof buf), std::string(31, 's').c_str());
  EXPECT_NE(ReadText(ProfilePath()).find("long=" + std::string(40, 's') + "\r\n"),
            std::string::npos);

  // the same text stored twice gives two different values
  ProfileSetSecret("main", "pw", "passwort");
  std::string first;
  ASSERT_EQ(IniRead(ProfilePath(), "main", "pw", &first), 1);
  ProfileSetSecret("main", "pw", "passwort");
  std::string second;
  ASSERT_EQ(IniRead(ProfilePath(), "main", "pw", &second), 1);
  EXPECT_NE(first, second);
  EXPECT_STREQ(ProfileGetSecret(nullptr, "pw", buf, sizeof buf), "passwort");
  EXPECT_STREQ(ProfileGetSecret(nullptr, "pw", buf, 5), "pass");

  // 32 characters set: the block keeps 31
  ProfileSetSecret("main", "full", std::string(32, 'f').c_str());
  EXPECT_STREQ(ProfileGetSecret("main", "full", buf, sizeof buf), std::string(31, 'f').c_str());

  ProfileSetSecret("main", "pw", "");
  ASSERT_EQ(IniRead(ProfilePath(), "main", "pw", &first), 1);
  EXPECT_EQ(first, "");
  EXPECT_STREQ(ProfileGetSecret("main", "absent", buf, sizeof buf), "");
  EXPECT_NE(ReadText(ProfilePath()).find("absent=\r\n"), std::string::npos);
  EXPECT_EQ(LogText().find("passwort"), std::string::npos);
}

TEST_F(Profile, StructuresWithChecksum) {
  const uint8_t data[5] = {0x00, 0x7F, 0x80, 0xFF, 0x10};
  EXPECT_EQ(ProfileSetStruct("s", "k", data, sizeof data), 1);
  std::string stored;
  ASSERT_EQ(IniRead(ProfilePath(), "s", "k", &stored), 1);
  EXPECT_EQ(stored, "007F80FF100E");  // checksum: byte sum 0x20E
  uint8_t back[5] = {};
  EXPECT_EQ(ProfileGetStruct("s", "k", back, sizeof back), 1);
  EXPECT_EQ(memcmp(back, data, 5), 0);
  uint8_t other[4];
  EXPECT_EQ(ProfileGetStruct("s", "k", other, sizeof other), 0);  // wrong length
  ProfileSetString("s", "k", "007F80FF100F");
  EXPECT_EQ(ProfileGetStruct("s", "k", back, sizeof back), 0);  // wrong checksum
  ProfileSetString("s", "k", "007f80ff100e");
  EXPECT_EQ(ProfileGetStruct("s", "k", back, sizeof back), 1);  // lower case is read too
  EXPECT_EQ(ProfileGetStruct("s", "absent", back, sizeof back), 0);
  EXPECT_EQ(ReadText(ProfilePath()).find("absent"), std::string::npos);  // no write-back
}

TEST_F(Profile, NameOfAnotherProfile) {
  std::string other = dir_ + "/other.kvp";
  WriteText(other, "[main]\r\nname=Zentrale\r\n");
  EXPECT_STREQ(ProfileReadName(other.c_str()), "Zentrale");
  std::string empty = dir_ + "/empty.kvp";
  EXPECT_STREQ(ProfileReadName(empty.c_str()), "");
  EXPECT_EQ(ReadText(empty), "[main]\r\nname=\r\n");
}

// Many processes reading (with write-back) and writing the same profile at
// once: no key is lost and the file stays whole.
TEST_F(Profile, ConcurrentProcessesNeverCorruptTheFile) {
  constexpr int kProcs = 6, kKeys = 25;
  WriteText(ProfilePath(), "[main]\r\nshared=1\r\n");
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; p++) {
    pids.push_back(ForkChild([p] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; t++)
        threads.emplace_back([p, t] {
          char key[32], value[32], buf[32];
          for (int i = 0; i < kKeys; i++) {
            snprintf(key, sizeof key, "r%d_%d_%d", p, t, i);
            ProfileGetString("reads", key, buf, sizeof buf);
            snprintf(key, sizeof key, "w%d_%d_%d", p, t, i);
            snprintf(value, sizeof value, "%d", p * 1000 + t * 100 + i);
            ProfileSetString("writes", key, value);
            if (ProfileGetInt("main", "shared") != 1) _exit(3);
          }
        });
      for (auto& th : threads) th.join();
      return 0;
    }));
  }
  for (pid_t pid : pids) ASSERT_EQ(WaitChild(pid), 0);
  std::vector<std::string> reads = IniKeys(ProfilePath(), "reads");
  std::vector<std::string> writes = IniKeys(ProfilePath(), "writes");
  EXPECT_EQ(reads.size(), size_t(kProcs * 2 * kKeys));
  EXPECT_EQ(writes.size(), size_t(kProcs * 2 * kKeys));
  for (int p = 0; p < kProcs; p++)
    for (int t = 0; t < 2; t++)
      for (int i = 0; i < kKeys; i++) {
        std::string key = "w" + std::to_string(p) + "_" + std::to_string(t) + "_" + std::to_string(i);
        std::string value;
        ASSERT_EQ(IniRead(ProfilePath(), "writes", key.c_str(), &value), 1) << key;
        EXPECT_EQ(value, std::to_string(p * 1000 + t * 100 + i));
      }
  // no temporary file is left behind
  EXPECT_EQ(system(("test -z \"$(ls " + tmp_ + " | grep -v '^kova.kvp$')\"").c_str()), 0);
}

// Anyone who may read the profile's folder may lock it; a lock held for good
// delays a change but does not stop it.
TEST_F(Profile, AFolderLockHeldForGoodIsGivenUpOn) {
  int fd = open(tmp_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  pid_t holder = ForkChild([fd] {
    flock(fd, LOCK_EX);
    pause();
    return 0;
  });
  close(fd);
  ClockSleep(200);
  uint32_t start = ClockTickCount();
  ProfileSetString("main", "k", "v");
  uint32_t waited = ClockTickCount() - start;
  kill(holder, SIGKILL);
  WaitChild(holder);
  EXPECT_GE(waited, 9000u);
  EXPECT_LT(waited, 20000u);
  // The wait is said in the log, whose set-up reads (and adds) its own key.
  EXPECT_EQ(ReadText(ProfilePath()), "[main]\r\nmaxlogfilesize=\r\nk=v\r\n");
  EXPECT_NE(LogText().find("] warning: profile: the folder "), std::string::npos) << LogText();
}

// A FIFO in place of a profile (planted by someone who may write its
// folder) is neither read nor waited on nor replaced: values read as missing
// at once and changes are refused.
TEST_F(Profile, AProfileThatIsNoRegularFileIsNotRead) {
  const std::string fifo = dir_ + "/planted.kvp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  std::atomic<bool> done{false};
  int read = -1, written = -1;
  std::thread reader([&] {
    std::string value;
    read = IniRead(fifo, "main", "maxlogfilesize", &value);
    written = IniWrite(fifo, "main", "k", "v");
    done = true;
  });
  for (int i = 0; i < 50 && !done; i++) ClockRealSleep(100);
  EXPECT_TRUE(done.load()) << "the profile's FIFO is waited on";
  while (!done) {  // lets a reader that waits go
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    ClockRealSleep(10);
  }
  reader.join();
  EXPECT_EQ(read, 0);
  EXPECT_EQ(written, 0);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A profile that the programs make is the product's group's, whatever the
// umask of the program that makes it; one that exists keeps its mode.
TEST_F(Profile, ANewProfileIsTheGroupsWhateverTheUmask) {
  const mode_t mask = umask(022);
  const std::string made = dir_ + "/made.kvp", kept = dir_ + "/kept.kvp";
  WriteText(kept, "[main]\r\n");
  ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
  EXPECT_EQ(IniWrite(made, "main", "k", "v"), 1);
  EXPECT_EQ(IniWrite(kept, "main", "k", "v"), 1);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(kept), "[main]\r\nk=v\r\n");
}

// A profile that the process may not write (as the one beside the programs
// usually is for the web server's account) gets no key written back, and
// so no wait for its folder's lock however long another process holds it;
// one it may write costs one bounded wait in the whole process, said once
// in the log, however many keys the process adds.
TEST_F(Profile, AFolderLockHeldForGoodCostsAProcessOneWaitAtMost) {
  const std::string text = "[main]\r\nname=Zentrale\r\n";
  struct Case {
    const char* what;
    bool readOnly;
    uint32_t least, most;  // ms of the reads
    const char* profile;   // what the file holds afterwards
    size_t notes;          // lines about the lock
  } cases[] = {
      {"read-only for the process", true, 0, 3000, "[main]\r\nname=Zentrale\r\n", 0},
      // The note's line sets the log up, which reads (and adds) its own key.
      {"writable", false, 9000, 20000,
       "[main]\r\nname=Zentrale\r\nmaxlogfilesize=\r\na=\r\nb=\r\nc=\r\n[s]\r\nd=\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(ProfilePath(), text);
    unlink(LogPath().c_str());
    if (c.readOnly) {
      ASSERT_EQ(chmod(ProfilePath().c_str(), 0444), 0);
      ASSERT_EQ(chmod(tmp_.c_str(), 0555), 0);
    }
    testkit::LockHolder holder(tmp_, 'X');
    ASSERT_TRUE(holder.held());
    const std::string out = dir_ + "/waited.txt";
    const pid_t child = ForkChild([&] {
      testkit::GoByFileModes();  // root too
      const uint32_t start = ClockRealTickCount();
      char buf[32];
      ProfileGetString("main", "a", buf, sizeof buf);
      ProfileGetInt("main", "b");
      ProfileGetBool("main", "c");
      ProfileGetString("s", "d", buf, sizeof buf);
      FILE* f = fopen(out.c_str(), "w");
      if (!f) return 2;
      fprintf(f, "%u", unsigned(ClockRealTickCount() - start));
      return fclose(f) == 0 ? 0 : 3;
    });
    ASSERT_EQ(WaitChild(child), 0);
    chmod(tmp_.c_str(), 0700);
    const unsigned waited = unsigned(std::stoul(ReadText(out)));
    EXPECT_GE(waited, c.least);
    EXPECT_LT(waited, c.most);
    EXPECT_EQ(ReadText(ProfilePath()), c.profile);
    const std::string log = Exists(LogPath()) ? LogText() : "";
    size_t notes = 0;
    const std::string note = "] warning: profile: the folder ";
    for (size_t at = log.find(note); at != std::string::npos; at = log.find(note, at + 1)) notes++;
    EXPECT_EQ(notes, c.notes) << log;
    unlink(ProfilePath().c_str());
  }
}
