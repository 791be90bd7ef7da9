// The converter library: starts the renderer program beside it, without a
// shell and with standard input and output on /dev/null (a CGI program's
// output is its reply), and waits for it at most kWallLimitMs.
#include "pdf2tiff.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr long kWallLimitMs = 180000;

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
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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
  if (rc != 0) return PDF2TIFF_NO_RENDERER;
  long deadline = NowMs() + kWallLimitMs;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return PDF2TIFF_LIMIT;
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return PDF2TIFF_LIMIT;
    }
    usleep(5000);
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code <= PDF2TIFF_LIMIT ? code : PDF2TIFF_LIMIT;
  }
  return PDF2TIFF_LIMIT;
}
