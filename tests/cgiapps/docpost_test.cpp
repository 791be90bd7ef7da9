// docpost run as a CGI process and through lighttpd: documents of every
// type the fax-service stand-in renders, the four files it writes (checked
// with tiffinfo, pdfinfo, pngcheck and sfftobmp), its replies byte for byte,
// and the wait for the rendered TIFF.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "cgi_process.h"

namespace {

const std::string kBack = "<a href='javascript:history.back();'>Zur\xFC" "ck</a>\r\n</center>\r\n";

std::string ErrorPage(const std::string& message) {
  return "status: 500 Internal Server Error\r\ncontent-type: text/html\r\n\r\n<center>\r\n<h4>" +
         message + "</h4>\r\n" + kBack;
}

const std::string kSuccessPage =
    "status: 200 OK\r\ncontent-type: text/html\r\n\r\n<center>\r\n<h4>Upload erfolgreich</h4>\r\n" +
    kBack;

// A PostScript program of count pages, each with its number in large type.
std::string PostScriptPages(int count) {
  return "%!PS\n/Helvetica findfont 72 scalefont setfont\n1 1 " + std::to_string(count) +
         " { /n exch def 72 600 moveto (Seite ) show n 3 string cvs show showpage } for\n";
}

// Ghostscript turns a PostScript program into a file of another kind.
void Ghostscript(const std::string& device, const fs::path& ps, const fs::path& out,
                 const std::string& extra = "") {
  int status = -1;
  const std::string text = Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=" + device + " " + extra +
                                 " -sOutputFile=" + Quote(out.string()) + " " + Quote(ps.string()), &status);
  ASSERT_EQ(status, 0) << text;
}

// What tiffinfo says of a fax TIFF.
struct TiffFacts {
  int pages = 0;
  bool group4 = true;
  bool width1728 = true;
};
TiffFacts TiffInfo(const fs::path& tif) {
  const std::string text = Shell("tiffinfo " + Quote(tif.string()));
  TiffFacts facts;
  std::smatch m;
  const std::regex width(R"(Image Width: (\d+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), width); it != std::sregex_iterator(); ++it) {
    ++facts.pages;
    facts.width1728 = facts.width1728 && (*it)[1] == "1728";
  }
  const std::regex scheme(R"(Compression Scheme: ([^\n]+))");
  int schemes = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), scheme); it != std::sregex_iterator(); ++it) {
    ++schemes;
    facts.group4 = facts.group4 && (*it)[1].str().find("Group 4") != std::string::npos;
  }
  facts.group4 = facts.group4 && schemes == facts.pages;
  return facts;
}

// Checks the four files docpost writes for a document of pages pages.
void ExpectFaxFiles(const fs::path& dest, int pages) {
  SCOPED_TRACE(dest.string());
  const TiffFacts tif = TiffInfo(dest);
  EXPECT_EQ(tif.pages, pages);
  EXPECT_TRUE(tif.group4);
  EXPECT_TRUE(tif.width1728);

  fs::path pdf = dest, png = dest, sff = dest;
  pdf.replace_extension(".pdf");
  png.replace_extension(".png");
  sff.replace_extension(".sff");
  int status = -1;
  std::string text = Shell("pdfinfo " + Quote(pdf.string()), &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Pages:\\s+" + std::to_string(pages) + "\n"))) << text;
  text = Shell("pngcheck " + Quote(png.string()), &status);
  EXPECT_EQ(status, 0) << text;
  const fs::path decoded = dest.parent_path() / "decoded.tif";
  text = Shell("sfftobmp -q -t " + Quote(sff.string()) + " -o " + Quote(decoded.string()), &status);
  EXPECT_EQ(status, 0) << text;
  const TiffFacts fromSff = TiffInfo(decoded);
  EXPECT_EQ(fromSff.pages, pages);
  EXPECT_TRUE(fromSff.width1728);
  fs::remove(decoded);
}

// Sets a file's modification time to 2020, long before any wait.
void MakeStale(const fs::path& path) {
  Shell("touch -d '2020-01-01 00:00' " + Quote(path.string()));
}

// The parameters that give docpost the fast clock, so that its minute of
// waiting passes in about a second. (A sanitizer build wants its runtime
// loaded first; the fast clock comes before it.)
CgiParams FastClock() {
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                                  "verify_asan_link_order=0";
  return {{"LD_PRELOAD", KOVA_FAST_CLOCK}, {"ASAN_OPTIONS", asanOptions}};
}

// The processes that docpost's renderer runs for this test process: those
// named name whose environment holds this process's product folder.
std::vector<pid_t> OurProcesses(const std::string& name) {
  const std::string mark = std::string("KOVA_COMMON_APPDATA=") + getenv("KOVA_COMMON_APPDATA") + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm = ReadFileBytes(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    if (ReadFileBytes(entry.path() / "environ").find(mark) != std::string::npos) found.push_back(std::stoi(pid));
  }
  return found;
}

// Whether the processes named name of this test process are gone (a killed
// one may take a moment), waiting up to 5 s.
bool NoneLeft(const std::string& name) {
  for (int i = 0; i < 100 && !OurProcesses(name).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return OurProcesses(name).empty();
}

// Every entry below folder, as paths relative to it.
std::vector<std::string> AllBelow(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    names.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Docpost : public testing::Test {
 protected:
  CgiSite site;
  fs::path uploads = site.temp / "uploads";
  fs::path faxOut = site.temp / "fax.out";

  void SetUp() override {
    site.WriteProfile("");
    fs::create_directories(uploads);
    fs::create_directories(faxOut);
  }
  fs::path Upload(const std::string& name, const std::string& bytes) {
    const fs::path path = uploads / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  CgiResult Post(const fs::path& file, const fs::path& dest, const std::string& redir = "",
                 const std::string& query = "", CgiParams extra = {}) {
    CgiParams params = {{"file", file.string()}, {"dest", dest.string()}, {"QUERY_STRING", query}};
    if (!redir.empty()) params.emplace_back("redir", redir);
    for (auto& p : extra) params.push_back(p);
    return RunCgi("docpost", params, "document=uploaded-before");
  }
};

TEST_F(Docpost, EveryRenderedTypeBecomesFaxFiles) {
  const fs::path ps = Upload("three.ps", PostScriptPages(3));
  Ghostscript("pdfwrite", ps, uploads / "three.pdf");
  Ghostscript("tiffg4", Upload("two.ps", PostScriptPages(2)), uploads / "two.tif", "-r200x100");
  Ghostscript("png16m", Upload("one.ps", PostScriptPages(1)), uploads / "one.png", "-r50");
  Ghostscript("jpeg", uploads / "one.ps", uploads / "one.jpg", "-r50");
  Upload("letter.txt", "Sehr geehrte Damen und Herren,\r\n\tdies ist ein Fax \xC3\xBC" "ber docpost.\n\f"
                       "Seite zwei\n");
  const struct {
    const char* upload;
    int pages;
  } cases[] = {
      {"three.pdf", 3}, {"three.ps", 3}, {"two.tif", 2}, {"one.png", 1}, {"one.jpg", 1}, {"letter.txt", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload);
    const fs::path dest = faxOut / (std::string(c.upload) + ".out.tif");
    const CgiResult r = Post(uploads / c.upload, dest, "/done.html", "id=7");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /done.html?id=7&pages=" + std::to_string(c.pages) +
                         "\r\n\r\n") << r.err;
    ExpectFaxFiles(dest, c.pages);
  }
}

TEST_F(Docpost, RepliesWithoutRedirectOrQuery) {
  const fs::path text = Upload("note.txt", "Kurze Nachricht\n");
  CgiResult r = Post(text, faxOut / "page.tif");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kSuccessPage);
  // No query text: the page count follows the "?" at once.
  r = Post(text, faxOut / "again.tif", "/done.html", "");
  EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /done.html?&pages=1\r\n\r\n");
}

TEST_F(Docpost, ErrorPagesByteForByte) {
  const fs::path text = Upload("note.txt", "Text\n");
  const fs::path dest = faxOut / "out.tif";
  const fs::path outside = site.scratch / "secret.txt";
  std::ofstream(outside) << "not for the web\n";
  const struct {
    const char* name;
    CgiParams params;
    std::string message;
  } cases[] = {
      {"both missing", {}, "Systemfehler: Parameter 'file' fehlt"},
      {"empty file", {{"file", ""}, {"dest", dest.string()}}, "Systemfehler: Parameter 'file' fehlt"},
      {"dest missing", {{"file", text.string()}}, "Systemfehler: Parameter 'dest' fehlt"},
      {"file outside", {{"file", outside.string()}, {"dest", dest.string()}},
       "Systemfehler: Parameter 'file' nicht erlaubt"},
      {"dest outside", {{"file", text.string()}, {"dest", (site.scratch / "x.tif").string()}},
       "Systemfehler: Parameter 'dest' nicht erlaubt"},
      {"file too long", {{"file", (uploads / std::string(260, 'a')).string()}, {"dest", dest.string()}},
       "Systemfehler: Parameter 'file' nicht erlaubt"},
      {"header in redir",
       {{"file", text.string()}, {"dest", dest.string()}, {"redir", "/done.html\r\nSet-Cookie: a=b"}},
       "Systemfehler: Parameter 'redir' nicht erlaubt"},
      {"header in query",
       {{"file", text.string()}, {"dest", dest.string()}, {"redir", "/done.html"}, {"QUERY_STRING", "a\nb"}},
       "Systemfehler: Parameter 'query_string' nicht erlaubt"},
      {"unknown type", {{"file", Upload("blob.bin", std::string("\x00\x01\x02\x03garbage", 11)).string()},
                        {"dest", dest.string()}},
       "Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein geeignetes "
       "Programm installiert"},
      {"unreadable file", {{"file", (uploads / "gone.pdf").string()}, {"dest", dest.string()}},
       "Faxumwandlung fehlgeschlagen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CgiResult r = RunCgi("docpost", c.params);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ErrorPage(c.message)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dest));
}

// Without its renderer the fax service cannot be reached: a copy of docpost
// in a folder of its own.
TEST_F(Docpost, NoRendererNoService) {
  const fs::path lone = site.scratch / "lone";
  fs::create_directories(lone);
  fs::copy_file(fs::path(KOVA_BIN_DIR) / "docpost", lone / "docpost");
  const std::string program = fs::relative(lone / "docpost", KOVA_BIN_DIR).string();
  const CgiResult r = RunCgi(program, {{"file", Upload("note.txt", "Text\n").string()},
                                       {"dest", (faxOut / "out.tif").string()}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, ErrorPage("Verbindung zu Faxdienst fehlgeschlagen")) << r.err;
}

// Office documents need LibreOffice; without it they are a type that no
// installed program renders.
TEST_F(Docpost, OfficeDocumentWithoutLibreOffice) {
  for (const char* soffice : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"})
    if (access(soffice, X_OK) == 0) GTEST_SKIP() << "LibreOffice is installed";
  const fs::path docx = Upload("letter.docx", std::string("PK\x03\x04\x14\0\0\0", 8) +
                                                   "[Content_Types].xml<Types/>");
  const CgiResult r = Post(docx, faxOut / "letter.tif", "/done.html", "id=7");
  EXPECT_EQ(r.out, ErrorPage("Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist "
                             "kein geeignetes Programm installiert"));
}

// A TIFF left at "dest" by an earlier run is not taken: when the service
// writes nothing new (the upload is a PDF that cannot be rendered), the wait
// ends with the time-out page after a minute on docpost's clock, and the old
// file stays as it was.
TEST_F(Docpost, StaleDestTimesOut) {
  const fs::path dest = faxOut / "stale.tif";
  Ghostscript("tiffg4", Upload("one.ps", PostScriptPages(1)), dest);
  MakeStale(dest);
  const std::string before = ReadFileBytes(dest);
  const fs::path broken = Upload("broken.pdf", "%PDF-1.4\nthis is no PDF at all\n");

  const auto start = std::chrono::steady_clock::now();
  const CgiResult r = Post(broken, dest, "/done.html", "id=7", FastClock());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, ErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << r.err;
  EXPECT_LT(seconds, 30.0);
  EXPECT_EQ(ReadFileBytes(dest), before);
  // The renderer's temporary file goes with its failure (the renderer may
  // still be at work when docpost gives up).
  auto leftTemp = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(faxOut))
      n += entry.path().filename().string().rfind(".docpost-", 0) == 0;
    return n;
  };
  for (int i = 0; i < 200 && leftTemp() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(leftTemp(), 0);
}

// Each request converts the document it rendered: a TIFF that another
// request left at dest moments before is not taken. A dozen uploads of one
// to three pages at once to one dest each answer their own page count, and
// dest ends with the four files of one of them; an upload that renders
// nothing right after a good one times out.
TEST_F(Docpost, EachRequestTakesItsOwnRender) {
  const fs::path dest = faxOut / "shared.tif";
  constexpr int kRequests = 12;
  std::vector<std::future<CgiResult>> replies;
  for (int i = 0; i < kRequests; ++i) {
    std::string text = "Auftrag " + std::to_string(i);
    for (int page = 1; page <= i % 3; ++page) text += "\n\fAuftrag " + std::to_string(i);
    text += "\n";
    const fs::path doc = Upload("doc" + std::to_string(i) + ".txt", text);
    // (On a busy machine the renders of all of them take long.)
    replies.push_back(std::async(std::launch::async, [doc, dest] {
      return RunCgi("docpost", {{"file", doc.string()}, {"dest", dest.string()}, {"redir", "/r"},
                                {"QUERY_STRING", "n=1"}}, "", 250);
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    const CgiResult r = replies[i].get();
    EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /r?n=1&pages=" + std::to_string(i % 3 + 1) + "\r\n\r\n")
        << "request " << i << r.err;
  }
  const int pages = TiffInfo(dest).pages;
  EXPECT_TRUE(pages >= 1 && pages <= 3) << pages;
  ExpectFaxFiles(dest, pages);
  EXPECT_EQ(AllBelow(faxOut), (std::vector<std::string>{"shared.pdf", "shared.png", "shared.sff", "shared.tif"}));

  ASSERT_EQ(Post(Upload("three.txt", "1\f2\f3\n"), dest, "/r", "n=2").out,
            "status: 302 Found\r\nlocation: /r?n=2&pages=3\r\n\r\n");
  const CgiResult r = Post(Upload("broken.pdf", "%PDF-1.4\nno PDF\n"), dest, "/r", "n=3", FastClock());
  EXPECT_EQ(r.out, ErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << r.err;
}

// A renderer still at work when docpost gives up is stopped with the
// program it runs: its temporary TIFF goes, and no TIFF arrives at dest
// after the failure page.
TEST_F(Docpost, GivingUpStopsTheRenderer) {
  const fs::path dest = faxOut / "slow.tif";
  // Ghostscript needs seconds for these pages; docpost's fast clock gives up
  // after about one.
  const fs::path slow = Upload("slow.ps", PostScriptPages(3000));
  const CgiResult r = Post(slow, dest, "/r", "", FastClock());
  EXPECT_EQ(r.out, ErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << r.err;
  EXPECT_EQ(AllBelow(faxOut), std::vector<std::string>{});
  EXPECT_TRUE(NoneLeft("docpost-render"));
  EXPECT_TRUE(NoneLeft("gs"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(AllBelow(faxOut), std::vector<std::string>{});
  for (pid_t pid : OurProcesses("gs")) kill(pid, SIGKILL);
}

// A renderer killed by its processor-time limit (SIGXCPU) cleans up
// nothing itself: docpost removes what it left when it gives up.
TEST_F(Docpost, KilledRendererLeavesNothing) {
  const fs::path dest = faxOut / "killed.tif";
  const fs::path slow = Upload("slow.ps", PostScriptPages(3000));
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    // As soon as the renderer has made its temporary TIFF.
    for (int i = 0; i < 2000 && !killed; ++i) {
      bool temp = false;
      for (const std::string& name : AllBelow(faxOut))
        temp = temp || (fs::path(name).filename().string().rfind(".docpost-", 0) == 0 &&
                        fs::path(name).extension() == ".tif");
      const std::vector<pid_t> renderers = OurProcesses("docpost-render");
      if (temp && !renderers.empty()) {
        for (pid_t pid : renderers) kill(pid, SIGXCPU);
        killed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const CgiResult r = Post(slow, dest, "/r", "", FastClock());
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(r.out, ErrorPage("Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten")) << r.err;
  EXPECT_EQ(AllBelow(faxOut), std::vector<std::string>{});
  // Ghostscript ends with the killed renderer.
  EXPECT_TRUE(NoneLeft("gs"));
  for (pid_t pid : OurProcesses("gs")) kill(pid, SIGKILL);
}

// Whether a docpost run of this test process renders at this moment:
// Ghostscript runs, and the renderer's temporary TIFF lies in the work
// folder below folder.
bool Rendering(const fs::path& folder) {
  if (OurProcesses("gs").empty()) return false;
  for (const std::string& name : AllBelow(folder))
    if (fs::path(name).filename().string().rfind(".docpost-", 0) == 0 && fs::path(name).extension() == ".tif")
      return true;
  return false;
}

// A PostScript program that never ends: Ghostscript runs it until it is
// stopped (or its processor-time limit of minutes).
const char* const kEndlessPostScript = "%!PS\n{} loop\n";

// Runs docpost on an upload that keeps Ghostscript busy, and sends it sig
// once it renders; whether it was sent.
bool SignalWhileRendering(const fs::path& upload, const fs::path& dest, int sig, CgiResult* result) {
  bool sent = false;
  *result = RunCgi("docpost", {{"file", upload.string()}, {"dest", dest.string()}}, "", 100, [&](pid_t pid) {
    for (int i = 0; i < 4000 && !sent; ++i) {
      if (Rendering(dest.parent_path()))
        sent = kill(pid, sig) == 0;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  return sent;
}

// Ends what renders for this test process, whatever it is: a run that failed
// its test must not leave Ghostscript running until its limits.
void StopRendering() {
  for (const char* name : {"docpost-render", "gs"})
    for (pid_t pid : OurProcesses(name)) kill(pid, SIGKILL);
}

// The names in folder (not below it), sorted.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A web server that stops or restarts ends its CGI programs with TERM or HUP,
// and a client that went away breaks the reply's pipe: docpost ended so
// while it renders stops the renderer and Ghostscript, and leaves no work
// folder (with the upload's copy and the temporary TIFF) behind. It ends by
// that signal, without a reply.
TEST_F(Docpost, EndedBySignalLeavesNoWorkFolderAndNoRenderer) {
  const fs::path endless = Upload("endless.ps", kEndlessPostScript);
  const fs::path folder = site.temp / "signal.out";
  fs::create_directories(folder);
  for (int sig : {SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    CgiResult r;
    ASSERT_TRUE(SignalWhileRendering(endless, folder / "signal.tif", sig, &r)) << r.err;
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(NoneLeft("docpost-render"));
    EXPECT_TRUE(NoneLeft("gs"));
    EXPECT_EQ(AllBelow(folder), std::vector<std::string>{});
    StopRendering();
  }
  fs::remove_all(folder);
}

// docpost or its renderer killed outright (SIGKILL: no handler of its own
// runs) takes what it started with it: no renderer and no Ghostscript run on
// to render a fax that nobody receives.
TEST_F(Docpost, KilledOutrightLeavesNoRendererRunning) {
  const fs::path endless = Upload("endless.ps", kEndlessPostScript);
  const fs::path folder = site.temp / "killed.out";
  fs::create_directories(folder);
  for (const char* victim : {"docpost", "docpost-render"}) {
    SCOPED_TRACE(victim);
    bool killed = false, gsLeft = false;
    const CgiResult r = RunCgi(
        "docpost", {{"file", endless.string()}, {"dest", (folder / "killed.tif").string()}}, "", 100, [&](pid_t pid) {
          for (int i = 0; i < 4000 && !killed; ++i) {
            const std::vector<pid_t> renderers = OurProcesses("docpost-render");
            if (Rendering(folder) && renderers.size() == 1)
              killed = kill(std::string(victim) == "docpost" ? pid : renderers[0], SIGKILL) == 0;
            else
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (std::string(victim) == "docpost-render") {
            // docpost waits on for its TIFF: Ghostscript must be gone already.
            gsLeft = !NoneLeft("gs");
            kill(pid, SIGTERM);
          }
        });
    ASSERT_TRUE(killed) << r.err;
    EXPECT_FALSE(gsLeft);
    EXPECT_TRUE(NoneLeft("docpost-render"));
    EXPECT_TRUE(NoneLeft("gs"));
    StopRendering();
  }
  fs::remove_all(folder);
}

// Starts the front-end script scripts/cgi-bin/<name> as a web server's CGI
// module does, with the upload and fax folders of the test; *body gets the
// write end of its standard input, the request body still coming until it
// is closed. The script's process, or -1.
pid_t StartFrontEnd(const std::string& name, const fs::path& uploads, const fs::path& faxOut, int* body) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin", "REQUEST_METHOD=POST", std::string("KOVA_CGI_BIN=") + KOVA_BIN_DIR,
      "CGI_UPLOADS=" + uploads.string(), "CGI_FAXOUT=" + faxOut.string(), "dest=" + (faxOut / "sound.pcm").string()};
  for (const char* variable : {"KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME"})
    if (const char* value = getenv(variable)) env.push_back(std::string(variable) + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string script = std::string(KOVA_SOURCE_DIR) + "/scripts/cgi-bin/" + name;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
    execve(script.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  *body = in[1];
  return pid;
}

// Whether folder is empty, waiting up to 5 s for it to become so.
bool EmptySoon(const fs::path& folder) {
  for (int i = 0; i < 100 && !fs::is_empty(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return fs::is_empty(folder);
}

// A front-end script stopped in the middle of its run leaves nothing that
// runs on and no stored upload: lighttpd stopped while docpost renders (the
// server ends its CGI programs with TERM), docpost killed outright, and each
// script ended by TERM while the request body is still coming in.
TEST_F(Docpost, AFrontEndScriptStoppedMidRunLeavesNoProcessAndNoUpload) {
  if (Shell("command -v lighttpd").empty()) GTEST_SKIP() << "lighttpd is not installed";
  const fs::path endless = Upload("endless.ps", kEndlessPostScript);
  const fs::path stored = site.temp / "stored";
  const fs::path out = site.temp / "frontend.out";
  enum How { kStopLighttpd, kKillRendering, kTermWhileUploading };
  const struct {
    const char* what;
    const char* script;
    How how;
  } cases[] = {
      {"lighttpd stopped while docpost renders", "docpost", kStopLighttpd},
      {"docpost killed outright while it renders", "docpost", kKillRendering},
      {"docpost's script ended by TERM during the upload", "docpost", kTermWhileUploading},
      {"soundpost's script ended by TERM during the upload", "soundpost", kTermWhileUploading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(stored);
    fs::create_directories(out);
    if (c.how == kStopLighttpd) {
      const fs::path root = site.scratch / "www";
      fs::create_directories(root);
      fs::create_directory_symlink(fs::path(KOVA_SOURCE_DIR) / "scripts/cgi-bin", root / "cgi-bin");
      WebServer server;
      ASSERT_TRUE(server.Start(
          site.scratch, root,
          std::string("setenv.add-environment = (\"KOVA_COMMON_APPDATA\" => \"") + getenv("KOVA_COMMON_APPDATA") +
              "\", \"TMPDIR\" => \"" + site.temp.string() + "\", \"HOME\" => \"" + getenv("HOME") +
              "\", \"KOVA_CGI_BIN\" => \"" + KOVA_BIN_DIR + "\", \"CGI_UPLOADS\" => \"" + stored.string() +
              "\", \"CGI_FAXOUT\" => \"" + out.string() + "\")\n"))
          << server.ErrorLog();
      std::thread client([&] {
        Shell("curl -s -S -m 100 -X POST -H 'Content-Type: application/postscript' --data-binary @" +
              Quote(endless.string()) + " " + Quote(server.Url("/cgi-bin/docpost")));
      });
      bool rendering = false;
      for (int i = 0; i < 4000 && !rendering; ++i) {
        rendering = Rendering(out);
        if (!rendering) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      server.Stop();
      client.join();
      fs::remove(root / "cgi-bin");
      EXPECT_TRUE(rendering) << server.ErrorLog();
    } else {
      int body = -1;
      const pid_t pid = StartFrontEnd(c.script, stored, out, &body);
      ASSERT_GT(pid, 0);
      if (c.how == kKillRendering) {
        const std::string bytes = ReadFileBytes(endless);
        EXPECT_EQ(write(body, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(body);
        bool rendering = false;
        for (int i = 0; i < 4000 && !rendering; ++i) {
          rendering = Rendering(out);
          if (!rendering) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(rendering);
        kill(pid, SIGKILL);
      } else {
        // Part of the body has arrived in the stored upload.
        EXPECT_EQ(write(body, "%!PS\n", 5), 5);
        bool arrived = false;
        for (int i = 0; i < 1000 && !arrived; ++i) {
          for (const auto& entry : fs::directory_iterator(stored)) arrived = fs::file_size(entry.path()) == 5;
          if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(arrived);
        kill(pid, SIGTERM);
        // The web server closes the request's pipe with the request.
        close(body);
      }
      int status = 0;
      waitpid(pid, &status, 0);
    }
    for (const char* name : {"docpost", "soundpost", "docpost-render", "gs", "cat", "flock"})
      EXPECT_TRUE(NoneLeft(name)) << name;
    EXPECT_TRUE(EmptySoon(stored)) << testing::PrintToString(AllBelow(stored));
    // A docpost killed outright leaves its work folder to the next run.
    if (c.how != kKillRendering) EXPECT_EQ(AllBelow(out), std::vector<std::string>{});
    StopRendering();
    for (const char* name : {"docpost", "flock", "cat"})
      for (pid_t pid : OurProcesses(name)) kill(pid, SIGKILL);
    fs::remove_all(stored);
    fs::remove_all(out);
  }
}

// A docpost killed outright (SIGKILL gives it no chance to clean up) leaves
// its work folder; the next run into that folder removes it. It leaves
// alone the work folder of a run still going (which holds its lock), names
// that only look alike, another program's work folder, and a link (not
// followed).
TEST_F(Docpost, TheNextRunRemovesTheWorkFolderOfAKilledRun) {
  const fs::path faxOut = site.temp / "killed.out";
  fs::create_directories(faxOut);
  struct RemoveAtEnd {
    fs::path folder;
    ~RemoveAtEnd() { fs::remove_all(folder); }
  } removeAtEnd{faxOut};
  CgiResult killed;
  ASSERT_TRUE(SignalWhileRendering(Upload("endless.ps", kEndlessPostScript), faxOut / "killed.tif", SIGKILL,
                                   &killed));
  EXPECT_EQ(killed.signal, SIGKILL);
  // Its renderer ends with it (what is stopped here is only what a fault
  // left running).
  StopRendering();
  ASSERT_TRUE(NoneLeft("gs"));
  const std::vector<std::string> left = Entries(faxOut);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".docpost-", 0), 0u) << left[0];

  fs::create_directories(faxOut / ".docpost-0000BEEF/out");
  const int live = open((faxOut / ".docpost-0000BEEF").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(flock(live, LOCK_EX), 0);
  fs::create_directories(faxOut / ".docpost-keep");
  fs::create_directories(faxOut / ".docpost-0000BEEF0");
  fs::create_directories(faxOut / ".soundpost-0000ABCD");
  fs::create_directories(site.scratch / "linked");
  std::ofstream(site.scratch / "linked/file") << "kept\n";
  fs::create_directory_symlink(site.scratch / "linked", faxOut / ".docpost-0000CAFE");

  const CgiResult r = Post(Upload("note.txt", "Text\n"), faxOut / "next.tif", "/r", "n=1");
  close(live);
  EXPECT_EQ(r.out, "status: 302 Found\r\nlocation: /r?n=1&pages=1\r\n\r\n") << r.err;
  EXPECT_EQ(Entries(faxOut), (std::vector<std::string>{".docpost-0000BEEF", ".docpost-0000BEEF0", ".docpost-0000CAFE",
                                                       ".docpost-keep", ".soundpost-0000ABCD", "next.pdf", "next.png",
                                                       "next.sff", "next.tif"}));
  EXPECT_EQ(ReadFileBytes(site.scratch / "linked/file"), "kept\n");
}

// A PDF uploaded through lighttpd: the web front end's upload handler (a
// small script) stores the request body in the upload folder and hands over
// to docpost; the server's settings name "dest" and "redir", the query text
// comes from the request's URL. A stale one-page TIFF from an earlier run
// waits at "dest".
TEST_F(Docpost, PdfUploadThroughLighttpd) {
  if (Shell("command -v lighttpd").empty()) GTEST_SKIP() << "lighttpd is not installed";
  site.WriteProfile("[cgi]\nfolders=upload;fax.out\n");
  const fs::path upload = site.product / "upload", out = site.product / "fax.out";
  fs::create_directories(upload);
  fs::create_directories(out);
  const fs::path dest = out / "job7.tif";
  Ghostscript("tiffg4", Upload("one.ps", PostScriptPages(1)), dest);
  MakeStale(dest);
  const fs::path pdf = site.scratch / "three.pdf";
  Ghostscript("pdfwrite", Upload("three.ps", PostScriptPages(3)), pdf);

  const fs::path root = site.scratch / "www";
  fs::create_directories(root / "cgi-bin");
  std::ofstream(root / "cgi-bin/docpost") << "#!/bin/sh\n"
      "file=$(mktemp \"$UPLOADS/upload-XXXXXX.pdf\") || exit 1\n"
      "cat > \"$file\"\n"
      "export file\n"
      "exec " << Quote(std::string(KOVA_BIN_DIR) + "/docpost") << "\n";
  fs::permissions(root / "cgi-bin/docpost", fs::perms::owner_all);
  WebServer server;
  const bool up = server.Start(
      site.scratch, root,
      std::string("setenv.add-environment = (\"KOVA_COMMON_APPDATA\" => \"") + getenv("KOVA_COMMON_APPDATA") +
          "\", \"TMPDIR\" => \"" + site.temp.string() + "\", \"HOME\" => \"" + getenv("HOME") +
          "\", \"UPLOADS\" => \"" + upload.string() + "\", \"dest\" => \"" + dest.string() +
          "\", \"redir\" => \"/done.html\")\n");
  std::string reply;
  if (up)
    reply = Shell("curl -s -S -i -X POST -H 'Content-Type: application/pdf' --data-binary @" +
                  Quote(pdf.string()) + " '" + server.Url("/cgi-bin/docpost?id=7") + "'");
  server.Stop();
  ASSERT_TRUE(up) << server.ErrorLog();

  EXPECT_EQ(reply.rfind("HTTP/1.1 302", 0), 0u) << reply << server.ErrorLog();
  EXPECT_TRUE(std::regex_search(reply, std::regex("\r\n[Ll]ocation: /done\\.html\\?id=7&pages=3\r\n")))
      << reply;
  ExpectFaxFiles(dest, 3);
}

}  // namespace
