// Running a CGI program as the web server does: a process of its own with
// the CGI environment, the request body on standard input, the reply read
// from standard output. Also the profile and spool folders the programs
// read, and the sox and shell calls the checks use.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace fs = std::filesystem;

struct CgiResult {
  int exitCode = -1;  // -1 when it did not end normally
  int signal = 0;     // the signal that ended it, 0 when it ended normally
  std::string out;    // standard output, byte for byte
  std::string err;    // standard error
};

using CgiParams = std::vector<std::pair<std::string, std::string>>;

// Runs bin/<program> with the CGI variables of a POST request, the test
// process's own folder variables and params; body goes to standard input.
// A program still running after limitSeconds is ended by SIGALRM (exit code
// -1), so that a program that hangs fails its test. whileRunning, when
// given, is called with the program's process once the body is written,
// before its reply is read (to stop it from outside, say).
CgiResult RunCgi(const std::string& program, const CgiParams& params,
                 const std::string& body = "", unsigned limitSeconds = 100,
                 const std::function<void(pid_t)>& whileRunning = {});

// The test's own product folder ($KOVA_COMMON_APPDATA/KOVATEL, in a new
// scratch folder that the product's folder variables point at while the
// site lives), made with the spool folders voice.in, voice.out and record,
// and the profile kova.kvp in it: main.basedir the product folder, the spool
// keys, and extra lines (section headers and keys) at its end.
struct CgiSite {
  testkit::OwnProductFolders folders{"cgi"};
  fs::path product;
  fs::path voiceIn, voiceOut, record;
  fs::path temp;  // $TMPDIR
  fs::path scratch;  // a folder outside every allowed one: "outside", next to "common"
  CgiSite();
  void WriteProfile(const std::string& extra) const;
};

// Output of a shell command (standard error too); *status gets the exit code.
std::string Shell(const std::string& command, int* status = nullptr);
std::string Quote(const std::string& text);
std::string ReadFileBytes(const fs::path& path);

// What "sox ... -n stat" says of a raw 8 kHz 16-bit mono file (or of any
// file sox reads by itself when raw is false).
struct SoxStat {
  double seconds = -1;
  double rms = -1;
  double frequency = -1;
};
SoxStat SoxStatOf(const fs::path& file, bool raw = true);

// lighttpd on 127.0.0.1 running the files below /cgi-bin/ of its document
// root as CGI programs (mod_cgi, with mod_setenv for their environment);
// stopped with the object.
class WebServer {
 public:
  WebServer() = default;
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  ~WebServer() { Stop(); }

  // Writes folder/lighttpd.conf (the document root, a free port, the error
  // log folder/lighttpd.log, then the extra settings lines) and starts the
  // server; whether it accepts connections within 10 s.
  bool Start(const fs::path& folder, const fs::path& root, const std::string& extra);
  void Stop();
  int port() const { return port_; }
  // http://127.0.0.1:<port><path>
  std::string Url(const std::string& path) const;
  std::string ErrorLog() const;

 private:
  fs::path log_;
  int port_ = -1;
  pid_t pid_ = -1;
};
