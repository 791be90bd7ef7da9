// docpost-render DEST FILE: the renderer of the fax-service stand-in. Renders
// the document FILE into a TIFF of fax pages (204 x 196 dpi, 1728 pixels
// wide) and puts it at DEST: it writes a temporary file in DEST's folder and
// renames it to DEST only when it is complete, so that a reader never sees a
// half-written TIFF. PDF and PostScript go through Ghostscript, office
// documents through LibreOffice to PDF first, pictures and plain text are
// drawn here. Limits its own processor time, memory and file size first;
// the programs it starts inherit them. Exit status 0 when DEST was written;
// a failure leaves DEST as it was. SIGTERM (the service stopping the job)
// kills the program it runs and removes the temporary file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.h"
#include "convert.h"
#include "doctype.h"
#include "faxpage.h"
#include "log.h"
#include "process.h"
#include "renderpages.h"
#include "sharedfile.h"
#include "tiffpage.h"

namespace {

constexpr rlim_t kCpuSeconds = 120;
constexpr rlim_t kFileBytes = rlim_t(1024) << 20;
constexpr uint32_t kToolWallMs = 150000;

enum RenderExit { kRenderOk = 0, kRenderBadArguments = 1, kRenderUnknownType = 2, kRenderFailed = 3,
                  kRenderCantWrite = 4 };

// What the SIGTERM handler cleans up: the process group of the program
// running (0: none) and the temporary file (empty: none yet).
volatile sig_atomic_t g_toolGroup = 0;
char g_tempPath[4096];

void OnTerm(int) {
  if (g_toolGroup > 0) kill(-pid_t(g_toolGroup), SIGKILL);
  if (g_tempPath[0]) unlink(g_tempPath);
  _exit(kRenderFailed);
}

// Blocks (1) or unblocks (0) SIGTERM, so that a program started is known to
// the handler before it can run.
void HoldTerm(int hold) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void Limit(int resource, rlim_t value) {
  rlimit r{value, value};
  setrlimit(resource, &r);
}

// Runs a program (absolute path, no shell) in a process group of its own
// with standard input and output on /dev/null; kills the group after
// kToolWallMs. The program is killed too when the renderer dies (killed
// outright, by its own limits, or with docpost). Its exit code, or -1 when
// it could not start or was killed.
int RunTool(const std::vector<std::string>& args) {
  PlatformSpawnOptions options;
  options.nullStdio = true;
  options.ownGroup = true;
  options.parentDeathSignal = SIGKILL;
  pid_t pid = -1;
  HoldTerm(1);
  const int rc = PlatformSpawn(args, options, &pid);
  if (rc == 0) g_toolGroup = pid;
  HoldTerm(0);
  if (rc != 0) {
    Log("render: can't start '%s' (errno %d)", args[0].c_str(), rc);
    return -1;
  }
  struct ToolDone {
    ~ToolDone() { g_toolGroup = 0; }
  } forget;
  const uint32_t start = ClockRealTickCount();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (uint32_t(ClockRealTickCount() - start) > kToolWallMs) {
      Log("render: '%s' takes too long, stopped", args[0].c_str());
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    ClockRealSleep(20);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ghostscript takes "%" in an output name as a page-number format.
std::string GsOutputName(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// PDF or PostScript at file to Group 4 fax pages at tifOut, every page
// fitted to A4 at 204 x 196 dpi.
int RenderWithGhostscript(const std::string& file, const std::string& tifOut) {
  const std::string gs = DocGhostscriptPath();
  if (gs.empty()) return kRenderUnknownType;
  // One page past the budget at most is drawn: a longer document is
  // refused, and is not drawn whole first.
  const int rc = RunTool({gs, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-sDEVICE=tiffg4",
                          "-r204x196", "-g1728x2292", "-dFIXEDMEDIA", "-dFitPage", "-dPDFFitPage",
                          "-dLastPage=" + std::to_string(kFaxMaxPages + 1),
                          "-sOutputFile=" + GsOutputName(tifOut), "-f", file});
  const int pages = rc == 0 ? TIFFPageCount(tifOut.c_str()) : 0;
  if (pages > kFaxMaxPages) {
    Log("render: <%s> has more than %d pages", file.c_str(), kFaxMaxPages);
    return kRenderFailed;
  }
  if (rc != 0 || pages <= 0) {
    Log("render: ghostscript failed on <%s> (%d)", file.c_str(), rc);
    return kRenderFailed;
  }
  return kRenderOk;
}

// An office document through LibreOffice to PDF, then Ghostscript. Each run
// has a user profile of its own in a private folder, so runs at the same
// time do not lock each other out.
int RenderWithOffice(const std::string& file, const std::string& tifOut) {
  const std::string soffice = DocOfficePath();
  if (soffice.empty()) return kRenderUnknownType;
  char dir[4096];
  if (!FaxMakePrivateTempDir(dir, sizeof dir)) return kRenderFailed;
  const std::string folder = dir;
  // LibreOffice names its output after the input; a copy with a fixed name
  // keeps that name known.
  std::string ext = std::filesystem::path(file).extension().string();
  if (ext.empty() || ext.size() > 8) ext = ".doc";
  const std::string input = folder + "document" + ext;
  std::error_code ec;
  std::filesystem::copy_file(file, input, ec);
  int result = kRenderFailed;
  if (!ec) {
    const int rc = RunTool({soffice, "--headless", "--norestore", "--nolockcheck",
                            "-env:UserInstallation=file://" + folder + "profile", "--convert-to",
                            "pdf", "--outdir", folder, input});
    const std::string pdf = folder + "document.pdf";
    if (rc == 0 && access(pdf.c_str(), R_OK) == 0)
      result = RenderWithGhostscript(pdf, tifOut);
    else
      Log("render: libreoffice failed on <%s> (%d)", file.c_str(), rc);
  }
  FaxRemovePrivateTempDir(dir);
  return result;
}

int Render(int argc, char** argv) {
  if (argc != 3 || !*argv[1] || !*argv[2]) return kRenderBadArguments;
  Limit(RLIMIT_CPU, kCpuSeconds);
#if !defined(KOVA_SANITIZED)
  // (A sanitizer build maps terabytes of shadow memory: no address-space
  // limit there.)
  Limit(RLIMIT_AS, rlim_t(kRenderMemoryBytes));
#endif
  Limit(RLIMIT_FSIZE, kFileBytes);
  Limit(RLIMIT_CORE, 0);
  const std::string dest = argv[1];
  const std::string file = argv[2];
  const DocType type = DocTypeOf(file.c_str());

  // The temporary file lies beside dest, so that the rename stays on one
  // file system; made with O_EXCL, only for this user until it is complete.
  const size_t slash = dest.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  std::string temp = folder + ".docpost-XXXXXX.tif";
  HoldTerm(1);
  const int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd >= 0 && temp.size() < sizeof g_tempPath) memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
  signal(SIGTERM, OnTerm);
  HoldTerm(0);
  if (fd < 0) {
    Log("render: can't create a temporary file beside <%s>", dest.c_str());
    return kRenderCantWrite;
  }
  close(fd);

  int result = kRenderUnknownType;
  switch (type) {
    case DocType::Pdf:
    case DocType::PostScript: result = RenderWithGhostscript(file, temp); break;
    case DocType::Office: result = RenderWithOffice(file, temp); break;
    case DocType::Tiff:
    case DocType::Png:
    case DocType::Jpeg: result = RenderImageFile(file.c_str(), type, temp.c_str()) > 0 ? kRenderOk : kRenderFailed; break;
    case DocType::Text: result = RenderTextFile(file.c_str(), temp.c_str()) > 0 ? kRenderOk : kRenderFailed; break;
    case DocType::Unknown: Log("render: no renderer for <%s>", file.c_str()); break;
  }
  if (result == kRenderOk) {
    // The finished file is the product's group's, whatever the umask.
    if (chmod(temp.c_str(), kSharedFileMode) != 0 || rename(temp.c_str(), dest.c_str()) != 0) {
      Log("render: can't put the pages at <%s> (errno %d)", dest.c_str(), errno);
      result = kRenderCantWrite;
    }
  }
  HoldTerm(1);
  if (result != kRenderOk) unlink(temp.c_str());
  g_tempPath[0] = 0;
  HoldTerm(0);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = Render(argc, argv);
  LogFlush();
  return rc;
}
