// One request each to speakpost and soundpost through a real web server:
// lighttpd on 127.0.0.1 runs them by mod_cgi. The web front end's part,
// which names the upload and the destination, is played by the server's
// settings and by small scripts in front of the programs: the programs
// answer with a bare text and no header lines, so the front end writes the
// header; the upload script also stores the request body in the upload
// folder before it hands over to soundpost. (Without a header, lighttpd
// takes the bare reply for a broken header now and then.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cgi_process.h"

namespace {

class Lighttpd : public testing::Test {
 protected:
  CgiSite site;
  fs::path root = site.scratch / "www";
  WebServer server;

  void SetUp() override {
    if (Shell("command -v lighttpd").empty()) GTEST_SKIP() << "lighttpd is not installed";
    site.WriteProfile("dll=" + std::string(KOVA_BIN_DIR) + "/kovatts.so\n");
    fs::create_directories(root / "cgi-bin");
    const std::string bin = KOVA_BIN_DIR;
    std::ofstream(root / "cgi-bin/speakpost") << "#!/bin/sh\n"
        "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
        "exec " << Quote(bin + "/speakpost") << "\n";
    fs::permissions(root / "cgi-bin/speakpost", fs::perms::owner_all);
    // The front end's upload handler: the body becomes a file in the upload
    // folder, which soundpost then imports.
    std::ofstream(root / "cgi-bin/upload") << "#!/bin/sh\n"
        "file=$(mktemp \"$UPLOADS/upload-XXXXXX.wav\") || exit 1\n"
        "cat > \"$file\"\n"
        "export file\n"
        "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
        "exec " << Quote(bin + "/soundpost") << "\n";
    fs::permissions(root / "cgi-bin/upload", fs::perms::owner_all);

    const std::string env = "\"KOVA_COMMON_APPDATA\" => \"" + std::string(getenv("KOVA_COMMON_APPDATA")) +
                            "\", \"TMPDIR\" => \"" + site.temp.string() + "\", \"HOME\" => \"" +
                            getenv("HOME") + "\"";
    ASSERT_TRUE(server.Start(
        site.scratch, root,
        "$HTTP[\"url\"] =~ \"^/cgi-bin/speakpost\" { setenv.add-environment = (" + env +
            ", \"text\" => \"Sie haben eine neue Nachricht.\", \"KVP_FILENAME\" => \"form.txt\"" +
            ", \"dest\" => \"" + (site.voiceOut / "spoken.pcm").string() + "\") }\n" +
            "$HTTP[\"url\"] =~ \"^/cgi-bin/upload\" { setenv.add-environment = (" + env +
            ", \"UPLOADS\" => \"" + site.voiceIn.string() + "\"" +
            ", \"dest\" => \"" + (site.voiceOut / "imported.pcm").string() + "\") }\n"))
        << server.ErrorLog();
  }
  std::string Url(const std::string& path) const { return server.Url(path); }
};

TEST_F(Lighttpd, TextAndUploadBecomeVoiceMessages) {
  std::string reply = Shell("curl -s -S -X POST --data 'form=1' " + Quote(Url("/cgi-bin/speakpost")));
  EXPECT_EQ(reply, "OK") << server.ErrorLog();
  const SoxStat spoken = SoxStatOf(site.voiceOut / "spoken.pcm");
  EXPECT_GT(spoken.seconds, 1.0);
  EXPECT_GT(spoken.rms, 0.03);

  const fs::path wav = site.scratch / "upload.wav";
  Shell("sox -n -r 16000 -e a-law -c 1 " + Quote(wav.string()) + " synth 1 sine 440 pad 1 1");
  reply = Shell("curl -s -S -X POST -H 'Content-Type: audio/wav' --data-binary @" +
                Quote(wav.string()) + " " + Quote(Url("/cgi-bin/upload")));
  EXPECT_EQ(reply, "OK") << server.ErrorLog();
  const SoxStat imported = SoxStatOf(site.voiceOut / "imported.pcm");
  EXPECT_NEAR(imported.seconds, 2.0, 0.01);
  EXPECT_NEAR(imported.frequency, 440, 30);
}

}  // namespace

namespace {

// The front-end scripts of scripts/cgi-bin/ (which the demo runs) under
// lighttpd: each reply comes with a header, a body too large for the
// environment reaches speakpost on standard input, and the scripts exit
// with the program's exit code.
TEST(FrontEndScripts, HeaderBodyAndExitCode) {
  if (Shell("command -v lighttpd").empty()) GTEST_SKIP() << "lighttpd is not installed";
  CgiSite site;
  site.WriteProfile("dll=" + std::string(KOVA_FAKE_TTS_DIR) + "/good.so\n");
  const fs::path scripts = fs::path(KOVA_SOURCE_DIR) / "scripts/cgi-bin";
  const fs::path root = site.scratch / "www";
  fs::create_directories(root);
  fs::create_directory_symlink(scripts, root / "cgi-bin");
  const std::string env = std::string("\"KOVA_COMMON_APPDATA\" => \"") + getenv("KOVA_COMMON_APPDATA") +
                          "\", \"TMPDIR\" => \"" + site.temp.string() + "\", \"HOME\" => \"" + getenv("HOME") +
                          "\", \"KOVA_CGI_BIN\" => \"" + KOVA_BIN_DIR + "\", \"CGI_UPLOADS\" => \"" +
                          site.voiceIn.string() + "\"";
  WebServer server;
  ASSERT_TRUE(server.Start(site.scratch, root,
                           "$HTTP[\"url\"] =~ \"^/cgi-bin/speakpost\" { setenv.add-environment = (" + env +
                               ", \"KVP_FILENAME\" => \"form.txt\", \"dest\" => \"" +
                               (site.voiceOut / "spoken.pcm").string() + "\") }\n"))
      << server.ErrorLog();
  const fs::path big = site.scratch / "big.txt";
  std::ofstream(big) << std::string(128 * 1024, 'a');
  const struct {
    const char* what;
    std::string data;
    std::string reply;
  } cases[] = {
      {"short text", "--data-binary Hallo", "OK"},
      {"text of 128 KiB", "--data-binary @" + Quote(big.string()), "Text zu lang"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = Shell("curl -s -S -i -X POST -H 'Content-Type: text/plain' " + c.data + " " +
                                    Quote(server.Url("/cgi-bin/speakpost")));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply << server.ErrorLog();
    EXPECT_GE(reply.size(), c.reply.size());
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), c.reply.size())), c.reply) << reply;
  }
  server.Stop();

  // soundpost's exit code comes through its script.
  const fs::path wav = site.scratch / "tone.wav";
  Shell("sox -n -r 8000 -e signed -b 16 -c 1 " + Quote(wav.string()) + " synth 1 sine 440");
  const fs::path text = site.scratch / "note.txt";
  std::ofstream(text) << "no sound\n";
  const std::string run = "KOVA_CGI_BIN=" + Quote(KOVA_BIN_DIR) + " CGI_UPLOADS=" + Quote(site.voiceIn.string()) +
                          " dest=" + Quote((site.voiceOut / "imported.pcm").string()) + " " +
                          Quote((scripts / "soundpost").string()) + " < ";
  int status = -1;
  std::string out = Shell(run + Quote(wav.string()), &status);
  EXPECT_EQ(out, "Content-Type: text/plain\r\n\r\nOK");
  EXPECT_EQ(status, 0);
  out = Shell(run + Quote(text.string()), &status);
  EXPECT_EQ(out, "Content-Type: text/plain\r\n\r\nKonvertierungs- oder Formatfehler\n");
  EXPECT_EQ(status, 3);
  // The uploads go with their requests (removed as soon as soundpost has
  // ended).
  for (int i = 0; i < 100 && !fs::is_empty(site.voiceIn); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::is_empty(site.voiceIn));
}

}  // namespace
