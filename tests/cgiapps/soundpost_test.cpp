// soundpost run as a CGI process: WAV files made by sox in the formats an
// upload brings, files it must refuse, and its exit codes.
#include <gtest/gtest.h>

#include <fstream>

#include "cgi_process.h"

namespace {

class Soundpost : public testing::Test {
 protected:
  CgiSite site;
  fs::path dest = site.voiceOut / "msg.pcm";

  Soundpost() { site.WriteProfile(""); }
  // A file in the upload folder made by sox from its arguments.
  fs::path Sox(const std::string& name, const std::string& args,
              const std::string& effects = "synth 1 sine 440 vol 0.5 pad 1 1") {
    const fs::path file = site.voiceIn / name;
    int status = -1;
    const std::string out =
        Shell("sox " + args + " " + Quote(file.string()) + " " + effects, &status);
    EXPECT_EQ(status, 0) << out;
    return file;
  }
  CgiResult Run(const CgiParams& params) { return RunCgi("soundpost", params, std::string(10000, 'b')); }
  CgiResult Import(const fs::path& file) { return Run({{"file", file.string()}, {"dest", dest.string()}}); }
};

// One second of a 440 Hz tone between seconds of silence comes out at 8 kHz
// with half a second of the silence kept on each side, whatever the upload's
// rate, encoding and channels.
TEST_F(Soundpost, WavFormatsFromSox) {
  struct Case {
    const char* name;
    const char* format;
  } cases[] = {
      {"pcm16k.wav", "-r 16000 -e signed -b 16 -c 1"},
      {"alaw8k.wav", "-r 8000 -e a-law -b 8 -c 1"},
      {"mulaw8k.wav", "-r 8000 -e u-law -b 8 -c 1"},
      {"stereo44k.wav", "-r 44100 -e signed -b 16 -c 2"},
  };
  for (const Case& c : cases) {
    fs::remove(dest);
    // sox synthesises a second of tone and pads it with a second of
    // silence on each side.
    const fs::path wav = Sox(c.name, std::string("-n ") + c.format + " -t wav");
    CgiResult r = Import(wav);
    EXPECT_EQ(r.out, "OK") << c.name << r.err;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    ASSERT_TRUE(fs::exists(dest)) << c.name;
    const SoxStat stat = SoxStatOf(dest);
    EXPECT_NEAR(stat.seconds, 2.0, 0.01) << c.name;
    EXPECT_NEAR(stat.frequency, 440, 30) << c.name;
    // Raised to the peak the sound library gives quiet recordings.
    EXPECT_GT(stat.rms, 0.4) << c.name;
  }
}

TEST_F(Soundpost, TrimRunsOnTheRaisedDestination) {
  // A soft hum (about 1000) around a tone of about 14000: the conversion
  // doubles both, so the hum (then about 2000) is above the trim's 1500 and
  // stays. Trimmed before the conversion it would have gone.
  const std::string format = "-r 16000 -e signed -b 16 -c 1";
  const fs::path hum = Sox("hum.wav", "-n " + format, "synth 1 sine 300 vol 0.03");
  const fs::path tone = Sox("tone.wav", "-n " + format, "synth 1 sine 440 vol 0.43");
  const fs::path upload = site.voiceIn / "upload.wav";
  Shell("sox " + Quote(hum.string()) + " " + Quote(tone.string()) + " " + Quote(hum.string()) +
        " " + Quote(upload.string()));
  ASSERT_EQ(Import(upload).out, "OK");
  EXPECT_NEAR(SoxStatOf(dest).seconds, 3.0, 0.01);
}

TEST_F(Soundpost, RefusedAndMissingParameters) {
  const fs::path good = site.voiceIn / "good.wav";
  Shell("sox -n -r 8000 -e signed -b 16 -c 1 " + Quote(good.string()) + " synth 1 sine 440");
  const fs::path text = site.voiceIn / "note.wav";
  std::ofstream(text) << "RIFF? no, just a text that calls itself a WAV file\n";
  const fs::path floatWav = site.voiceIn / "float.wav";
  Shell("sox -n -r 8000 -e floating-point -b 32 -c 1 " + Quote(floatWav.string()) + " synth 1 sine 440");
  const fs::path alawStereo = site.voiceIn / "alaw2.wav";
  Shell("sox -n -r 8000 -e a-law -c 2 " + Quote(alawStereo.string()) + " synth 1 sine 440");
  const fs::path outsideWav = site.scratch / "good.wav";
  fs::copy_file(good, outsideWav);
  const fs::path link = site.voiceOut / "link.pcm";
  fs::create_symlink(site.scratch / "target.pcm", link);
  const std::string longPath = site.voiceOut.string() + "/" + std::string(300, 'x');

  struct Case {
    const char* what;
    CgiParams params;
    std::string reply;
    int code;
  } cases[] = {
      {"nothing", {}, "Systemfehler: Parameter 'file' fehlt\n", 1},
      {"only dest", {{"dest", dest.string()}}, "Systemfehler: Parameter 'file' fehlt\n", 1},
      {"empty file", {{"file", ""}, {"dest", dest.string()}}, "Systemfehler: Parameter 'file' fehlt\n", 1},
      {"only file", {{"file", good.string()}}, "Systemfehler: Parameter 'dest' fehlt\n", 2},
      {"not a WAV", {{"file", text.string()}, {"dest", dest.string()}}, "Konvertierungs- oder Formatfehler\n", 3},
      {"float WAV", {{"file", floatWav.string()}, {"dest", dest.string()}}, "Konvertierungs- oder Formatfehler\n", 3},
      {"stereo A-law", {{"file", alawStereo.string()}, {"dest", dest.string()}}, "Konvertierungs- oder Formatfehler\n", 3},
      {"no such upload", {{"file", (site.voiceIn / "gone.wav").string()}, {"dest", dest.string()}},
       "Konvertierungs- oder Formatfehler\n", 3},
      {"file outside", {{"file", outsideWav.string()}, {"dest", dest.string()}},
       "Systemfehler: Parameter 'file' nicht erlaubt\n", 1},
      {"file too long", {{"file", longPath}, {"dest", dest.string()}},
       "Systemfehler: Parameter 'file' nicht erlaubt\n", 1},
      {"dest outside", {{"file", good.string()}, {"dest", (site.scratch / "x.pcm").string()}},
       "Systemfehler: Parameter 'dest' nicht erlaubt\n", 2},
      {"dest through a link", {{"file", good.string()}, {"dest", link.string()}},
       "Systemfehler: Parameter 'dest' nicht erlaubt\n", 2},
      {"dest climbing out", {{"file", good.string()}, {"dest", site.voiceOut.string() + "/../../../outside/x.pcm"}},
       "Systemfehler: Parameter 'dest' nicht erlaubt\n", 2},
      {"dest a folder", {{"file", good.string()}, {"dest", site.voiceOut.string()}},
       "Systemfehler: Parameter 'dest' nicht erlaubt\n", 2},
      {"dest in a missing folder", {{"file", good.string()}, {"dest", site.voiceOut.string() + "/no/x.pcm"}},
       "Systemfehler: Parameter 'dest' nicht erlaubt\n", 2},
  };
  for (const Case& c : cases) {
    CgiResult r = Run(c.params);
    EXPECT_EQ(r.out, c.reply) << c.what;
    EXPECT_EQ(r.exitCode, c.code) << c.what;
    EXPECT_FALSE(fs::exists(dest)) << c.what;
  }
  EXPECT_FALSE(fs::exists(site.scratch / "x.pcm"));
  EXPECT_FALSE(fs::exists(site.scratch / "target.pcm"));

  // The same upload is taken from the temp folder, and with the names in
  // other case (as some servers pass form fields).
  const fs::path temp = site.temp / "upload.wav";
  fs::copy_file(good, temp);
  CgiResult r = Run({{"FILE", temp.string()}, {"Dest", dest.string()}});
  EXPECT_EQ(r.out, "OK");
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
