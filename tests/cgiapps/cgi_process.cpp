/*
 * Runs a test's CGI program as a child process with a CGI environment. The request body goes in on
 * one pipe, the reply comes back on another, and standard error goes to an unlinked temporary
 * file. RunCgi keeps a fixed order: write and close the body, call the callback, read standard
 * output to its end, reap the child, then rewind and read standard error. The rest builds the
 * product folder and its profile, wraps shell, file and sox calls, and starts and stops lighttpd
 * on a free local port.
 */
#include "cgi_process.h"

#include <signal.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "loopback.h"
#include "run_command.h"

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read cut short by a signal is retried; end of file or any other error ends the loop and
    // returns what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

}  // namespace

CgiResult RunCgi(const std::string& program, const CgiParams& params, const std::string& body,
                 unsigned limitSeconds, const std::function<void(pid_t)>& whileRunning) {
  std::vector<std::string> env = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_SOFTWARE=test",
      "SERVER_NAME=127.0.0.1",
      "SERVER_PORT=80",
      "REQUEST_METHOD=POST",
      "SCRIPT_NAME=/cgi-bin/" + program,
      "REMOTE_ADDR=127.0.0.1",
      "CONTENT_TYPE=application/x-www-form-urlencoded",
      "CONTENT_LENGTH=" + std::to_string(body.size()),
      "PATH=/usr/bin:/bin",
  };
  // A parameter of the same name takes the place of the test's own value.
  auto given = [&](const char* name) {
    for (const auto& param : params)
      if (param.first == name) return true;
    return false;
  };
  // Inherited variables are copied only when set and not given in params; params are appended
  // after them.
  for (const char* name : {"KOVA_COMMON_APPDATA", "XDG_DATA_HOME", "TMPDIR", "HOME",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (getenv(name) && !given(name)) env.push_back(std::string(name) + "=" + Env(name));
  for (const auto& [name, value] : params) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change from here until execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = std::string(KOVA_BIN_DIR) + "/" + program;

  // Close on exec: a program started meanwhile by another thread must not
  // hold this request's pipes open.
  int in[2], out[2];
  std::string errName = Env("TMPDIR") + "/cgi-stderr-XXXXXX";
  // Standard error goes to a file rather than a third pipe, so a child writing much of it cannot
  // block while only standard output is drained; it is read only after the child has ended.
  int errFd = mkostemp(errName.data(), O_CLOEXEC);
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || errFd < 0) return {};
  // The open descriptor keeps the unlinked file alive, so nothing stays in TMPDIR.
  unlink(errName.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(errFd, 2);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(errFd);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    // With limitSeconds 0, alarm sets no limit; otherwise SIGALRM ends the program, giving signal
    // SIGALRM and exitCode -1.
    alarm(limitSeconds);  // kept across execve
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The programs read the whole body before they answer, so writing it all
  // first cannot block for good.
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(in[1], body.data() + done, body.size() - done);
    // A failed write, such as when the child has closed its input, stops sending and the rest of
    // the body is dropped.
    if (n <= 0) break;
    done += size_t(n);
  }
  // Closing the write end gives the child end of file on its standard input.
  close(in[1]);
  if (whileRunning) whileRunning(pid);
  CgiResult result;
  // Reading comes before waitpid, so a child blocked on a full output pipe can still finish; this
  // returns only when every holder of the write end has closed it.
  result.out = ReadAll(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // The child's writes moved the shared file offset to the end, so it is reset before reading.
  lseek(errFd, 0, SEEK_SET);
  result.err = ReadAll(errFd);
  close(errFd);
  return result;
}

CgiSite::CgiSite() {
  product = fs::path(Env("KOVA_COMMON_APPDATA")) / "KOVATEL";
  voiceIn = product / "voice.in";
  voiceOut = product / "voice.out";
  record = product / "record";
  temp = Env("TMPDIR");
  scratch = fs::path(folders.dir()) / "outside";
  for (const fs::path& dir : {voiceIn, voiceOut, record, temp, scratch}) fs::create_directories(dir);
}

void CgiSite::WriteProfile(const std::string& extra) const {
  std::ofstream kvp(product / "kova.kvp", std::ios::trunc);
  // Every folder value ends with "/", and extra is written as given after the spool and tts
  // sections.
  kvp << "[main]\nbasedir=" << product.string() << "/\n"
      << "[spool]\nvoice.in=" << voiceIn.string() << "/\nvoice.out=" << voiceOut.string()
      << "/\n[tts]\npcm_record=" << record.string() << "/\n"
      << extra;
}

std::string Shell(const std::string& command, int* status) { return testkit::RunCommand(command + " 2>&1", status); }

std::string Quote(const std::string& text) { return testkit::ShellQuote(text); }

std::string ReadFileBytes(const fs::path& path) {
  // read(2), not a stream: a /proc file of a process that ends meanwhile
  // fails its read, which a file stream throws out of.
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
  close(fd);
  return bytes;
}

SoxStat SoxStatOf(const fs::path& file, bool raw) {
  const std::string format = raw ? "-t raw -r 8000 -e signed -b 16 -c 1 " : "";
  const std::string text = Shell("sox " + format + Quote(file.string()) + " -n stat");
  SoxStat stat;
  auto number = [&](const char* label) {
    std::smatch m;
    // Labels arrive already regex-escaped; for "Length (seconds):    1.500000" this gives 1.5, and
    // a missing label gives -1.
    const std::regex re(std::string(label) + R"(:\s+(-?[0-9.]+))");
    return std::regex_search(text, m, re) ? std::stod(m[1]) : -1.0;
  };
  stat.seconds = number("Length \\(seconds\\)");
  stat.rms = number("RMS\\s+amplitude");
  stat.frequency = number("Rough\\s+frequency");
  return stat;
}

bool WebServer::Start(const fs::path& folder, const fs::path& root, const std::string& extra) {
  port_ = testkit::FreePort();
  log_ = folder / "lighttpd.log";
  const std::string conf = (folder / "lighttpd.conf").string();
  std::ofstream(conf) << "server.document-root = \"" << root.string() << "\"\n"
                      << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
                      << "server.modules = (\"mod_cgi\", \"mod_setenv\")\n"
                      << "server.errorlog = \"" << log_.string() << "\"\n"
                      << "$HTTP[\"url\"] =~ \"^/cgi-bin/\" { cgi.assign = (\"\" => \"\") }\n"
                      << extra;
  pid_ = fork();
  if (pid_ == 0) {
    // -D keeps lighttpd in the foreground, so pid_ is the server itself and Stop can signal and
    // reap it.
    execlp("lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid_ > 0 && testkit::WaitForPort(port_, pid_);
}

void WebServer::Stop() {
  // The reset to -1 makes a second Stop, such as the one in the destructor, do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string WebServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string WebServer::ErrorLog() const { return ReadFileBytes(log_); }
