/*
 * Tests the mapping of virtual paths, which begin with a known "/prefix/", onto folders read from
 * the profile that SetUp writes to the temporary folder. A relative folder is placed below
 * main.basedir. ResolveVirtualPath maps one path into the caller's buffer, and ExpandVirtualPaths
 * rewrites every occurrence inside a text in place. The cases cover the prefix table, letter case,
 * refusal of ".." steps, buffer limits and the log line each failure writes. A child process
 * repeats a resolution on a machine with no prepared folders, and the last test covers folder
 * settings without their final separator together with the profile path readers and
 * ProfileSetPath.
 */
#include "vpath.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base_fixture.h"
#include "child_process.h"
#include "log.h"
#include "profile.h"

namespace {

class VirtualPath : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    // fax.in is relative and written with backslashes, and pcm_record is empty, so these settings
    // also exercise joining to the base folder and the "not specified" error.
    WriteText(tmp_ + "/kova.kvp",
              "[main]\r\nbasedir=/srv/kv/\r\n"
              "[spool]\r\nvoice.in=/v/in/\r\nvoice.out=/v/out/\r\nmail.in=/m/in/\r\n"
              "mail.out=/m/out/\r\nfax.in=fax\\in\\\r\nfax.out=/f/out/\r\n"
              "[tts]\r\npcm_record=\r\n[http]\r\ncgi-bin=/www/cgi/\r\n");
  }
  std::string LogText() const { return ReadText(LogPath()); }
};

// A program started on a clean machine: no product folder, no profile, no
// log folder made by hand.
ChildAction cleanStart("clean-start", [] {
  // This line is logged first, before anything could make the log folder; the parent test looks
  // for it under the new common folder.
  Log("first line");
  ProfileSetPath("spool", "fax.out", "/srv/fax/out/");
  char path[260];
  if (!ResolveVirtualPath(path, sizeof path, "/fax.out/job.tif")) return 1;
  Log("resolved %s", path);
  // The exit codes tell the failures apart: 1 means refused, 2 means resolved to the wrong folder.
  return strcmp(path, "/srv/fax/out/job.tif") == 0 ? 0 : 2;
});

}  // namespace

TEST_F(VirtualPath, Resolve) {
  struct Case {
    const char* vpath;
    const char* real;  // null: refused
  } cases[] = {
      {"/voice.in/a.wav", "/v/in/a.wav"},
      {"/voice.out/a.wav", "/v/out/a.wav"},
      {"/mail.in/m.eml", "/m/in/m.eml"},
      {"/mail.out/m.eml", "/m/out/m.eml"},
      {"/fax.in/r.sff", "/srv/kv/fax/in/r.sff"},  // relative: below main.basedir
      {"/fax.out/job.tif", "/f/out/job.tif"},
      {"/FAX.OUT/x.tif", "/f/out/x.tif"},         // the prefix ignores case
      {"/cgi-bin/docpost", "/www/cgi/docpost"},
      {"/fax.out/sub/dir/x.tif", "/f/out/sub/dir/x.tif"},
      {"/fax.out/a..b.tif", "/f/out/a..b.tif"},   // points inside a name are fine
      {"/other/x", nullptr},
      {"fax.out/x", nullptr},
      {"/fax.out/../etc/passwd", nullptr},
      {"/fax.out/x/../../y", nullptr},
      {"/fax.out/..", nullptr},
      {"/fax.out/x\\..\\y", nullptr},
  };
  for (const Case& c : cases) {
    char out[260] = "";
    char* got = ResolveVirtualPath(out, sizeof out, c.vpath);
    if (c.real) {
      // On success the call returns the caller's buffer itself.
      EXPECT_EQ(got, out) << c.vpath;
      EXPECT_STREQ(out, c.real) << c.vpath;
    } else {
      EXPECT_EQ(got, nullptr) << c.vpath;
    }
  }
  // A prefix with no table entry is refused silently, while a ".." step is logged as an error.
  EXPECT_EQ(LogText().find("not specified"), std::string::npos);
  EXPECT_EQ(LogText().find("/other/x"), std::string::npos);  // unknown prefixes are not logged
  EXPECT_NE(LogText().find("error: virtual path /fax.out/../etc/passwd refused"),
            std::string::npos);
  char out[260];
  EXPECT_EQ(ResolveVirtualPath(nullptr, 10, "/fax.out/x"), nullptr);
  EXPECT_EQ(ResolveVirtualPath(out, sizeof out, nullptr), nullptr);
  char small[16];
  // The result "/f/out/long-name.tif" needs 21 bytes with its terminator, more than the 16
  // available, so it is refused.
  EXPECT_EQ(ResolveVirtualPath(small, sizeof small, "/fax.out/long-name.tif"), nullptr);
}

TEST_F(VirtualPath, AnEmptyFolderSettingIsReported) {
  char out[260];
  // /record takes its folder from tts/pcm_record, which SetUp left empty.
  EXPECT_EQ(ResolveVirtualPath(out, sizeof out, "/record/x.pcm"), nullptr);
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] error: tts/pcm_record not specified"), std::string::npos);
}

TEST_F(VirtualPath, ExpandEveryOccurrence) {
  char text[260] = "copy /fax.out/a.tif /fax.out/b.tif /FAX.OUT/c.tif";
  // The call returns 1 once something was rewritten, and it replaces every matching occurrence,
  // not just the first.
  EXPECT_EQ(ExpandVirtualPaths(text, sizeof text), 1);
  EXPECT_STREQ(text, "copy /f/out/a.tif /f/out/b.tif /FAX.OUT/c.tif");  // exact case only

  char none[260] = "play /record/a.pcm and /record/b.pcm";
  // Each occurrence that cannot be resolved is left as it is and logs its own error, hence two
  // lines for two /record paths.
  EXPECT_EQ(ExpandVirtualPaths(none, sizeof none), 0);
  EXPECT_STREQ(none, "play /record/a.pcm and /record/b.pcm");
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines)
    EXPECT_NE(l.find("] error: tts/pcm_record not specified"), std::string::npos);

  char mixed[260] = "/mail.in/x /voice.in/y";
  EXPECT_EQ(ExpandVirtualPaths(mixed, sizeof mixed), 1);
  EXPECT_STREQ(mixed, "/m/in/x /v/in/y");
  // The input fills all 12 bytes, and its expansion is shorter.
  char tight[12] = "/fax.out/ab";  // "/f/out/ab" fits
  EXPECT_EQ(ExpandVirtualPaths(tight, sizeof tight), 1);
  EXPECT_STREQ(tight, "/f/out/ab");
  EXPECT_EQ(ExpandVirtualPaths(nullptr, 10), 0);
  // A null text or a size of 0 rewrites nothing.
  EXPECT_EQ(ExpandVirtualPaths(tight, 0), 0);
}

TEST_F(VirtualPath, ACleanMachineNeedsNoFolderMadeByHand) {
  std::string common = dir_ + "/fresh-common", temp = dir_ + "/fresh-tmp";
  mkdir(common.c_str(), 0755);
  mkdir(temp.c_str(), 0755);
  // The child runs from a copy in dir_/bin, with its common data and temporary folders pointing at
  // the empty folders just made, and must exit 0.
  ASSERT_EQ(RunCopy(dir_ + "/bin", "clean-start",
                    {"KOVA_COMMON_APPDATA=" + common, "TMPDIR=" + temp}),
            0);
  std::string log = ReadText(common + "/KOVATEL/log/test_base.log");
  EXPECT_NE(log.find("] first line\r\n"), std::string::npos);
  EXPECT_NE(log.find("] resolved /srv/fax/out/job.tif\r\n"), std::string::npos);
  // The profile the child wrote lands in its temporary folder.
  EXPECT_NE(ReadText(temp + "/kova.kvp").find("fax.out=/srv/fax/out/\r\n"), std::string::npos);
}

// Folder settings as admins write them on Linux, without the final "/", and
// main.basedir the same way: each names its folder, and every virtual path
// resolves to a file inside it, never to a name beside it.
TEST_F(VirtualPath, FolderSettingsWithoutTheirFinalSeparatorNameTheSameFolder) {
  // This replaces the fixture's profile, and the resolver then answers from these values.
  WriteText(tmp_ + "/kova.kvp",
            "[main]\r\nbasedir=/srv/kova\r\n"
            "[spool]\r\nvoice.in=/v/in\r\nvoice.out=/v/out/\r\nmail.in=m\\in\r\nmail.out=/m/out\r\n"
            "fax.in=fax/in\r\nfax.out=/f/out\r\n"
            "[tts]\r\npcm_record=/srv/kova/voicerec\r\n[http]\r\ncgi-bin=/www/cgi\r\n");
  struct Case {
    const char* vpath;
    const char* real;
  } cases[] = {
      {"/voice.in/a.wav", "/v/in/a.wav"},
      {"/voice.out/a.wav", "/v/out/a.wav"},          // with its "/": as it was
      {"/mail.in/m.eml", "/srv/kova/m/in/m.eml"},    // relative, "\" made "/"
      {"/mail.out/m.eml", "/m/out/m.eml"},
      {"/fax.in/r.sff", "/srv/kova/fax/in/r.sff"},   // relative: below main.basedir
      {"/fax.out/sub/job.tif", "/f/out/sub/job.tif"},
      {"/record/x.pcm", "/srv/kova/voicerec/x.pcm"},
      {"/record/", "/srv/kova/voicerec/"},
      {"/cgi-bin/docpost", "/www/cgi/docpost"},
  };
  for (const Case& c : cases) {
    char out[260] = "";
    EXPECT_STREQ(ResolveVirtualPath(out, sizeof out, c.vpath), c.real) << c.vpath;
  }
  char text[260] = "play /record/a.pcm then /fax.out/b.tif";
  EXPECT_EQ(ExpandVirtualPaths(text, sizeof text), 1);
  EXPECT_STREQ(text, "play /srv/kova/voicerec/a.pcm then /f/out/b.tif");

  // The folder reader adds the separator; the path reader keeps the value.
  char buf[260];
  EXPECT_STREQ(ProfileGetFolder("tts", "pcm_record", buf, sizeof buf), "/srv/kova/voicerec/");
  EXPECT_STREQ(ProfileGetPath("tts", "pcm_record", buf, sizeof buf), "/srv/kova/voicerec");
  EXPECT_STREQ(ProfileGetFolder("spool", "missing", buf, sizeof buf), "");
  // The separator counts: a folder of 259 characters without it no longer fits.
  ProfileSetString("spool", "deep", ("/" + std::string(257, 'd')).c_str());
  EXPECT_STREQ(ProfileGetFolder("spool", "deep", buf, sizeof buf), ("/" + std::string(257, 'd') + "/").c_str());
  ProfileSetString("spool", "deeper", ("/" + std::string(258, 'd')).c_str());
  EXPECT_STREQ(ProfileGetFolder("spool", "deeper", buf, sizeof buf), "");
  EXPECT_NE(LogText().find("error: config: spool.deeper gives a path longer than 259 characters"),
            std::string::npos);

  // Written back relative to the base folder only when the path lies inside it.
  ProfileSetPath("spool", "inside", "/srv/kova/archive/");
  // "/srv/kovax/y/" begins with the text "/srv/kova" but lies beside that folder, so it is stored
  // whole.
  ProfileSetPath("spool", "beside", "/srv/kovax/y/");
  EXPECT_STREQ(ProfileGetString("spool", "inside", buf, sizeof buf), "archive/");
  EXPECT_STREQ(ProfileGetString("spool", "beside", buf, sizeof buf), "/srv/kovax/y/");
  EXPECT_STREQ(ProfileGetPath("spool", "beside", buf, sizeof buf), "/srv/kovax/y/");
}
