// The converter library: starts the renderer program beside it, without a
// shell and with standard input and output on /dev/null (a CGI program's
// output is its reply), and waits for it at most kWallLimitMs, keeping the
// last line of its standard error (the page that failed) for
// pdf2tiff_message.
#include "pdf2tiff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr long kWallLimitMs = 180000;
// What is kept of the renderer's standard error.
constexpr size_t kMessageBytes = 1024;

thread_local std::string t_message;

// Takes what the renderer wrote so far from the pipe (non-blocking) into
// the kept text: its first kMessageBytes bytes.
void Drain(int fd, std::string* text) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text->append(buf, size_t(std::min<ssize_t>(n, ssize_t(kMessageBytes - std::min(kMessageBytes, text->size())))));
  }
}

// The last non-empty line of text.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The renderer beside this library.
std::string RendererPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&pdf2tiff), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1) + "pdf2tiff-render";
}

long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pdf2tiff(const char* tifOut, const char* pdfIn,
                                                                int resolution) {
  t_message.clear();
  if (!tifOut || !pdfIn || !*tifOut || !*pdfIn || resolution < 50 || resolution > 600) return PDF2TIFF_BAD_ARGUMENT;
  std::string renderer = RendererPath();
  if (renderer.empty() || access(renderer.c_str(), X_OK) != 0) return PDF2TIFF_NO_RENDERER;
  char res[16];
  snprintf(res, sizeof res, "%d", resolution);
  std::string out = tifOut, in = pdfIn;
  char* argv[] = {renderer.data(), out.data(), in.data(), res, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return PDF2TIFF_NO_RENDERER;
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, renderer.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(errPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    return PDF2TIFF_NO_RENDERER;
  }
  std::string said;
  long deadline = NowMs() + kWallLimitMs;
  int status = 0;
  for (;;) {
    Drain(errPipe[0], &said);
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      close(errPipe[0]);
      return PDF2TIFF_LIMIT;
    }
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      close(errPipe[0]);
      t_message = "the document takes more than " + std::to_string(kWallLimitMs / 1000) + " s to draw";
      return PDF2TIFF_LIMIT;
    }
    usleep(5000);
  }
  Drain(errPipe[0], &said);
  close(errPipe[0]);
  t_message = LastLine(said);
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code <= PDF2TIFF_TOO_LONG ? code : PDF2TIFF_LIMIT;
  }
  // Killed at its hard limit or crashed: what it said last, or how it ended.
  if (t_message.empty() && WIFSIGNALED(status))
    t_message = std::string("the renderer ended on signal ") + std::to_string(WTERMSIG(status));
  return PDF2TIFF_LIMIT;
}

extern "C" __attribute__((visibility("default"))) int pdf2tiff_message(char* out, int size) {
  if (!out || size <= 0) return 0;
  const size_t n = std::min(t_message.size(), size_t(size) - 1);
  memcpy(out, t_message.data(), n);
  out[n] = 0;
  return int(n);
}
