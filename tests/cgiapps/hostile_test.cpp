// The CGI programs under a hostile caller and a hostile local user: links
// and FIFOs planted at every name they read and write, before and while
// they run, and a temp folder that other users share. Nothing may be
// written outside the checked folders, no FIFO may hang a program, and the
// work folders go with the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "cgi_process.h"

namespace {

// Every program ends within this time here; a FIFO that blocks one makes
// it run out.
constexpr unsigned kLimitSeconds = 30;

bool IsFifo(const fs::path& path) { return fs::is_fifo(fs::symlink_status(path)); }
bool IsRegular(const fs::path& path) { return fs::is_regular_file(fs::symlink_status(path)); }

// The names of a folder's entries, sorted.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class Hostile : public testing::Test {
 protected:
  CgiSite site;
  fs::path outside = site.scratch / "victim";
  const std::string kVictim = "belongs to someone else\n";

  void SetUp() override {
    site.WriteProfile("dll=" + std::string(KOVA_FAKE_TTS_DIR) + "/good.so\n");
    fs::create_directories(outside);
  }
  // A file outside every allowed folder, for a link to point at.
  fs::path Victim(const std::string& name) {
    const fs::path path = outside / name;
    std::ofstream(path) << kVictim;
    return path;
  }
  void ExpectVictimsUntouched() {
    for (const auto& entry : fs::directory_iterator(outside))
      EXPECT_EQ(ReadFileBytes(entry.path()), kVictim) << entry.path();
  }
  fs::path Wav(const fs::path& path) {
    Shell("sox -n -r 8000 -e signed -b 16 -c 1 " + Quote(path.string()) + " synth 1 sine 440 pad 0.5 0.5");
    return path;
  }
  static void Fifo(const fs::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path; }
};

TEST_F(Hostile, SoundpostReadsOnlyRegularFilesAndWritesNoLinkOrFifo) {
  const fs::path wav = Wav(site.voiceIn / "good.wav");
  Fifo(site.voiceIn / "fifo.wav");
  fs::create_symlink(wav, site.voiceIn / "link.wav");
  // A second name, inside the folder, of a recording that lies elsewhere.
  fs::create_directories(site.scratch / "private");
  fs::remove(site.voiceIn / "hard.wav");
  fs::create_hard_link(Wav(site.scratch / "private/secret.wav"), site.voiceIn / "hard.wav");
  const fs::path dest = site.voiceOut / "msg.pcm";
  const std::string refusedFile = "Systemfehler: Parameter 'file' nicht erlaubt\n";
  struct Case {
    const char* what;
    fs::path file;
    std::function<void()> plant;  // made at dest first
    std::string reply;
    int code;
  } cases[] = {
      {"upload is a FIFO", site.voiceIn / "fifo.wav", [] {}, refusedFile, 1},
      {"upload through a link", site.voiceIn / "link.wav", [] {}, refusedFile, 1},
      {"upload is a hard link", site.voiceIn / "hard.wav", [] {}, refusedFile, 1},
      {"FIFO at dest", wav, [&] { Fifo(dest); }, "OK", 0},
      {"link at dest to a file of the folder",
       wav, [&] { fs::create_symlink(site.voiceOut / "other.pcm", dest); }, "OK", 0},
  };
  std::ofstream(site.voiceOut / "other.pcm") << "another message";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    c.plant();
    const CgiResult r = RunCgi("soundpost", {{"file", c.file.string()}, {"dest", dest.string()}}, "", kLimitSeconds);
    EXPECT_EQ(r.out, c.reply) << r.err;
    EXPECT_EQ(r.exitCode, c.code);
    if (c.code == 0) {
      EXPECT_TRUE(IsRegular(dest));
    }
  }
  EXPECT_EQ(ReadFileBytes(site.voiceOut / "other.pcm"), "another message");
  EXPECT_TRUE(IsFifo(site.voiceIn / "fifo.wav"));
  // Only the message, the file a link pointed at and nothing of the runs.
  EXPECT_EQ(Entries(site.voiceOut), (std::vector<std::string>{"msg.pcm", "other.pcm"}));
}

// A link or FIFO planted at dest while the speech is made (after every
// check) is replaced by the message, not written through.
TEST_F(Hostile, SpeakpostDestChangedWhileSpeaking) {
  const fs::path dest = site.voiceOut / "msg.pcm";
  const fs::path victim = Victim("target.pcm");
  const struct {
    const char* what;
    std::string plant;
  } cases[] = {
      {"link to a file outside", "link:" + dest.string() + ":" + victim.string()},
      {"link to a new file outside", "link:" + dest.string() + ":" + (outside / "new.pcm").string()},
      {"FIFO", "fifo:" + dest.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    const CgiResult r = RunCgi("speakpost",
                               {{"text", "Hallo"}, {"KVP_FILENAME", "a"}, {"dest", dest.string()},
                                {"FAKE_TTS_PLANT", c.plant}},
                               "", kLimitSeconds);
    EXPECT_EQ(r.out, "OK") << r.err;
    EXPECT_TRUE(IsRegular(dest));
    EXPECT_NEAR(double(fs::file_size(dest)) / 2, 16000, 8);
  }
  ExpectVictimsUntouched();
  EXPECT_FALSE(fs::exists(outside / "new.pcm"));
  EXPECT_EQ(Entries(site.voiceOut), std::vector<std::string>{"msg.pcm"});
}

// Links to files outside and FIFOs at the names docpost writes beside dest,
// and at dest itself; a FIFO or a link as the upload.
TEST_F(Hostile, DocpostWritesNoLinkOrFifo) {
  const fs::path faxOut = site.voiceOut;
  const fs::path text = site.voiceIn / "note.txt";
  std::ofstream(text) << "Seite eins\n\fSeite zwei\n";
  const fs::path dest = faxOut / "job.tif";
  const std::vector<std::string> beside = {"job.pdf", "job.png", "job.sff"};

  for (const std::string& name : beside) fs::create_symlink(Victim(name), faxOut / name);
  CgiResult r = RunCgi("docpost", {{"file", text.string()}, {"dest", dest.string()}, {"redir", "/ok"}}, "",
                       kLimitSeconds);
  EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /ok?&pages=2\r\n\r\n") << r.err;
  ExpectVictimsUntouched();
  for (const std::string& name : beside) EXPECT_TRUE(IsRegular(faxOut / name)) << name;

  for (const std::string& name : beside) fs::remove(faxOut / name);
  fs::remove(dest);
  for (const std::string& name : beside) Fifo(faxOut / name);
  Fifo(dest);
  r = RunCgi("docpost", {{"file", text.string()}, {"dest", dest.string()}, {"redir", "/ok"}}, "", kLimitSeconds);
  EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /ok?&pages=2\r\n\r\n") << r.err;
  for (const std::string& name : beside) EXPECT_TRUE(IsRegular(faxOut / name)) << name;
  EXPECT_TRUE(IsRegular(dest));
  EXPECT_EQ(Entries(faxOut), (std::vector<std::string>{"job.pdf", "job.png", "job.sff", "job.tif"}));

  const std::string refused = "status: 500 Internal Server Error\r\ncontent-type: text/html\r\n\r\n"
                              "<center>\r\n<h4>Systemfehler: Parameter 'file' nicht erlaubt</h4>\r\n";
  Fifo(site.voiceIn / "fifo.txt");
  fs::create_symlink(text, site.voiceIn / "link.txt");
  fs::remove(site.voiceIn / "hard.txt");
  fs::create_hard_link(Victim("secret.txt"), site.voiceIn / "hard.txt");
  for (const char* upload : {"fifo.txt", "link.txt", "hard.txt"}) {
    SCOPED_TRACE(upload);
    r = RunCgi("docpost", {{"file", (site.voiceIn / upload).string()}, {"dest", (faxOut / "other.tif").string()}},
               "", kLimitSeconds);
    EXPECT_EQ(r.out.substr(0, refused.size()), refused) << r.err;
  }
  EXPECT_FALSE(fs::exists(faxOut / "other.tif"));
  ExpectVictimsUntouched();
}

// A temp folder that other users may write to (as /tmp, which the programs
// get when the web server passes no TMPDIR) is no allowed folder; the
// user's own temp folder is.
TEST_F(Hostile, SharedTempFolderIsNotAllowed) {
  const fs::path wav = Wav(site.temp / "upload.wav");
  const CgiParams fromTemp = {{"file", wav.string()}, {"dest", (site.voiceOut / "msg.pcm").string()}};
  const CgiParams toTemp = {{"file", Wav(site.voiceIn / "up.wav").string()},
                            {"dest", (site.temp / "msg.pcm").string()}};
  EXPECT_EQ(RunCgi("soundpost", fromTemp).out, "OK");
  EXPECT_EQ(RunCgi("soundpost", toTemp).out, "OK");

  fs::remove(site.temp / "msg.pcm");
  fs::remove(site.voiceOut / "msg.pcm");
  fs::permissions(site.temp, fs::perms::all | fs::perms::sticky_bit);
  CgiResult r = RunCgi("soundpost", fromTemp);
  EXPECT_EQ(r.out, "Systemfehler: Parameter 'file' nicht erlaubt\n");
  EXPECT_EQ(r.exitCode, 1);
  r = RunCgi("soundpost", toTemp);
  EXPECT_EQ(r.out, "Systemfehler: Parameter 'dest' nicht erlaubt\n");
  EXPECT_EQ(r.exitCode, 2);
  // Writable by the group is shared as well.
  fs::permissions(site.temp, fs::perms::owner_all | fs::perms::group_all);
  EXPECT_EQ(RunCgi("soundpost", toTemp).out, "Systemfehler: Parameter 'dest' nicht erlaubt\n");
  fs::permissions(site.temp, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(site.temp / "msg.pcm"));
  EXPECT_FALSE(fs::exists(site.voiceOut / "msg.pcm"));
}

}  // namespace
