// speakpost run as a CGI process: its parameters, the adapter it loads (the
// real one over espeak-ng and stand-ins that are broken in every way the
// loader checks) and the voice message it writes.
#include <gtest/gtest.h>

#include <fstream>

#include "cgi_process.h"

namespace {

const std::string kFakes = KOVA_FAKE_TTS_DIR;
const std::string kRealAdapter = std::string(KOVA_BIN_DIR) + "/kovatts.so";

class Speakpost : public testing::Test {
 protected:
  CgiSite site;
  fs::path log = site.scratch / "adapter.log";
  fs::path dest = site.voiceOut / "msg.pcm";

  void UseAdapter(const std::string& path) { site.WriteProfile("dll=" + path + "\n"); }
  // The calls the stand-in adapter noted.
  std::string Calls() const { return ReadFileBytes(log); }
  CgiResult Run(const CgiParams& params) {
    CgiParams all = params;
    all.emplace_back("FAKE_TTS_LOG", log.string());
    return RunCgi("speakpost", all, "text=ignored&more=body");
  }
  CgiParams Request(const std::string& text) {
    return {{"text", text}, {"KVP_FILENAME", "upload.txt"}, {"dest", dest.string()}};
  }
  int LeftTempFiles() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(site.temp))
      n += e.path().filename().string().rfind("VM_", 0) == 0;
    return n;
  }
};

TEST_F(Speakpost, RealAdapterSpeaksGermanAt8kHz) {
  UseAdapter(kRealAdapter);
  const std::string text = "Guten Tag. Dies ist eine Nachricht f\xC3\xBCr Sie, bitte rufen Sie zur\xC3\xBC" "ck.";
  CgiResult r = Run(Request(text));
  ASSERT_EQ(r.out, "OK") << r.err;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(LeftTempFiles(), 0);
  const uintmax_t bytes = fs::file_size(dest);
  ASSERT_GT(bytes, 16000u);
  EXPECT_EQ(bytes % 2, 0u);

  // soxi reads it as 8 kHz 16-bit mono once sox has put a header on it.
  const fs::path wav = site.scratch / "msg.wav";
  Shell("sox -t raw -r 8000 -e signed -b 16 -c 1 " + Quote(dest.string()) + " " +
        Quote(wav.string()));
  EXPECT_EQ(Shell("soxi -r " + Quote(wav.string())), "8000\n");
  EXPECT_EQ(Shell("soxi -b " + Quote(wav.string())), "16\n");
  EXPECT_EQ(Shell("soxi -s " + Quote(wav.string())), std::to_string(bytes / 2) + "\n");

  // Speech: loud, with its energy where voices have it.
  const SoxStat stat = SoxStatOf(dest);
  EXPECT_GT(stat.rms, 0.03);
  EXPECT_GT(stat.frequency, 80);
  EXPECT_LT(stat.frequency, 3500);

  // As long as espeak-ng's own rendering of the text, give or take the half
  // seconds kept around it: a wrong rate would stretch or squeeze it.
  const fs::path ref = site.scratch / "ref.wav";
  const fs::path trimmed = site.scratch / "ref-trimmed.wav";
  Shell("espeak-ng -v de -w " + Quote(ref.string()) + " " + Quote(text));
  Shell("sox " + Quote(ref.string()) + " " + Quote(trimmed.string()) +
        " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
  const double speech = SoxStatOf(trimmed, false).seconds;
  ASSERT_GT(speech, 1.0);
  EXPECT_GT(stat.seconds, speech * 0.95);
  EXPECT_LT(stat.seconds, speech + 1.2);
}

TEST_F(Speakpost, ParameterReplies) {
  UseAdapter(kFakes + "/good.so");
  const std::string longValue(300, 'x');
  const std::string outside = (site.scratch / "msg.pcm").string();
  struct Case {
    const char* what;
    CgiParams params;
    std::string reply;
  } cases[] = {
      {"nothing", {}, "Parameter 'text' fehlt"},
      {"empty text", {{"text", ""}, {"KVP_FILENAME", "a"}, {"dest", dest.string()}},
       "Parameter 'text' fehlt"},
      {"4096 bytes", {{"text", std::string(4096, 'a')}, {"KVP_FILENAME", "a"}, {"dest", dest.string()}},
       "Text zu lang"},
      {"KVP_FILENAME before dest", {{"text", "Hallo"}}, "Parameter 'KVP_FILENAME' fehlt"},
      {"long KVP_FILENAME is present", {{"text", "Hallo"}, {"KVP_FILENAME", longValue}},
       "Parameter 'dest' fehlt"},
      {"empty dest", {{"text", "Hallo"}, {"KVP_FILENAME", "a"}, {"dest", ""}},
       "Parameter 'dest' fehlt"},
      {"dest outside", {{"text", "Hallo"}, {"KVP_FILENAME", "a"}, {"dest", outside}},
       "Parameter 'dest' nicht erlaubt"},
      {"dest climbing out",
       {{"text", "Hallo"}, {"KVP_FILENAME", "a"},
        {"dest", site.voiceOut.string() + "/../../../outside/msg.pcm"}},
       "Parameter 'dest' nicht erlaubt"},
      {"dest too long",
       {{"text", "Hallo"}, {"KVP_FILENAME", "a"}, {"dest", site.voiceOut.string() + "/" + longValue}},
       "Parameter 'dest' nicht erlaubt"},
  };
  for (const Case& c : cases) {
    fs::remove(log);
    CgiResult r = Run(c.params);
    EXPECT_EQ(r.out, c.reply) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(Calls(), "") << c.what << ": the adapter must stay unloaded";
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(site.scratch / "msg.pcm"));
}

TEST_F(Speakpost, TextOf4095BytesIsSpoken) {
  UseAdapter(kFakes + "/good.so");
  CgiResult r = Run(Request(std::string(4095, 'a')));
  EXPECT_EQ(r.out, "OK");
  std::string hex;
  for (int i = 0; i < 4095; ++i) hex += "61";
  EXPECT_EQ(Calls(), "init\noutput " + hex + "\nclose\n");
}

TEST_F(Speakpost, AdapterLoading) {
  const fs::path notLibrary = site.scratch / "text.so";
  std::ofstream(notLibrary) << "not a library\n";
  struct Case {
    std::string what, dll, reply, calls;
  } cases[] = {
      {"none configured", "", "TTS error: adapter not specified in config file", ""},
      {"missing file", kFakes + "/gone.so", "TTS error: adapter '" + kFakes + "/gone.so' not found", ""},
      {"version 2.9", kFakes + "/old.so", "TTS error: conflicting product and adapter versions", ""},
      {"no library", notLibrary.string(), "TTS error loading adapter", ""},
      // TtsClose was found, but an incomplete adapter is never called.
      {"no TtsAudiotype", kFakes + "/no_audiotype.so",
       "TTS error: function not found, incompatible adapter", ""},
      {"TtsInit says no", kFakes + "/init_fails.so", "", "init\nclose\n"},
      {"TtsOutput fails", kFakes + "/output_fails.so", "Fehler beim Erzeugen der Sprachausgabe",
       "init\noutput 48616c6c6f\nclose\n"},
      {"version 3.0", kFakes + "/good.so", "OK", "init\noutput 48616c6c6f\nclose\n"},
      {"version 3.1.2", kFakes + "/newer.so", "OK", "init\noutput 48616c6c6f\nclose\n"},
      {"no version note", kFakes + "/unversioned.so", "OK", "init\noutput 48616c6c6f\nclose\n"},
  };
  for (const Case& c : cases) {
    fs::remove(log);
    fs::remove(dest);
    UseAdapter(c.dll);
    CgiResult r = Run(Request("Hallo"));
    EXPECT_EQ(r.out, c.reply) << c.what;
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(Calls(), c.calls) << c.what;
    EXPECT_EQ(fs::exists(dest), c.reply == "OK") << c.what;
  }
}

TEST_F(Speakpost, RelativeAdapterPathLiesBelowBaseFolder) {
  // main.basedir is the product folder; the adapter is named relative to it.
  fs::copy_file(kFakes + "/good.so", site.product / "tts.so");
  UseAdapter("tts.so");
  EXPECT_EQ(Run(Request("Hallo")).out, "OK");
}

TEST_F(Speakpost, TextReachesTheAdapterAsLatin1AndIsTrimmedAndResampled) {
  UseAdapter(kFakes + "/good.so");
  CgiResult r = Run(Request("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"));
  ASSERT_EQ(r.out, "OK");
  // The euro sign has no Latin-1 form and becomes a blank.
  EXPECT_EQ(Calls(), "init\noutput 4772fcdf652020\nclose\n");
  // The stand-in's 2 s at 16 kHz (half a second of silence, a second of
  // tone, half a second of silence) keep their half seconds and come out
  // at 8 kHz: about half as many samples.
  EXPECT_NEAR(double(fs::file_size(dest)) / 2, 16000, 8);
  const SoxStat stat = SoxStatOf(dest);
  EXPECT_NEAR(stat.frequency, 1000, 60);
  EXPECT_EQ(LeftTempFiles(), 0);
}

TEST_F(Speakpost, DestInConfiguredFolder) {
  const fs::path own = site.scratch / "voices";
  fs::create_directories(own);
  site.WriteProfile("dll=" + kFakes + "/good.so\n[cgi]\nfolders=" + own.string() + "\n");
  CgiParams params = Request("Hallo");
  params[2].second = (own / "a.pcm").string();
  EXPECT_EQ(Run(params).out, "OK");
  EXPECT_TRUE(fs::exists(own / "a.pcm"));
  // The spool folders are no longer allowed once a list is configured.
  EXPECT_EQ(Run(Request("Hallo")).out, "Parameter 'dest' nicht erlaubt");
}

}  // namespace
