#include "proccontrol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clipboard.h"
#include "console.h"
#include "lasterror.h"
#include "log.h"
#include "logopen.h"
#include "process.h"
#include "profile.h"
#include "shell.h"
#include "shutdown.h"
#include "strhelpers.h"
#include "sysinfo.h"

namespace {

constexpr size_t kCommandLineSize = 260;
constexpr size_t kBatchLineSize = 512;

// Starts a command line and hands back the process; 0 with the last error.
int Start(const char* commandLine, ProcessHandle* h) {
  std::vector<std::string> args = PlatformSplitCommandLine(commandLine);
  if (args.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return PlatformStartProcess(args, nullptr, h);
}

// Starts a command line and, for waitMs above 0, waits that long for its end.
int StartAndWait(const char* commandLine, bool wait, uint32_t waitMs) {
  ProcessHandle h = nullptr;
  if (!Start(commandLine, &h)) return 0;
  int ok = wait ? PlatformWaitProcess(h, waitMs, nullptr) : 1;
  uint32_t code = GetLastError();
  PlatformCloseProcess(h);
  SetLastError(code);
  return ok;
}

uint32_t SecondsToMs(uint64_t seconds) {
  uint64_t ms = seconds * 1000u;
  return ms >= PROCESS_WAIT_INFINITE ? PROCESS_WAIT_INFINITE - 1 : uint32_t(ms);
}

// The wait time of a batch line: a decimal number, anything else 0.
uint32_t WaitSeconds(const std::string& token) {
  if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return 0;
  if (token.size() > 9) return 999999999;
  return uint32_t(strtoul(token.c_str(), nullptr, 10));
}

// A batch file runs its commands with this process's rights: it must not be
// one that others may have changed, neither everybody nor the members of its
// group (the product folder is group-writable).
bool TrustedBatch(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return st.st_uid == geteuid() || st.st_uid == 0;
}

// Shell-started copy of the own program, from its own folder.
int ShellRestart(const char* verb, const char* parameters, const char* prefix, bool endProcess) {
  std::string exe = PlatformExecutablePath();
  std::string folder = exe.substr(0, exe.rfind('/') + 1);
  uint32_t result = exe.empty() ? uint32_t(ERROR_FILE_NOT_FOUND)
                                : PlatformShellExecute(verb, exe.c_str(), parameters,
                                                       folder.c_str());
  if (result > 32) {
    if (!endProcess) return 1;
    LogFlush();
    fflush(nullptr);
    exit(0);
  }
  uint32_t code = result == 0 ? uint32_t(ERROR_NOT_ENOUGH_MEMORY) : result;
  LogSystemError(prefix, code);
  SetLastError(code);
  return 0;
}

}  // namespace

int RestartSelf(int flag, const char* profile) {
  std::string exe = PlatformExecutablePath();
  std::string prof = profile ? profile : ProfileFileName();
  if (exe.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A quote inside a path would end its quoting early and change the
  // command; so would a backslash at a path's end, which makes the closing
  // quote a quote inside the argument.
  auto breaksQuoting = [](const std::string& path) {
    return path.find('"') != std::string::npos || (!path.empty() && path.back() == '\\');
  };
  if (breaksQuoting(exe) || breaksQuoting(prof)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string line = "\"" + exe + "\" " + (flag ? "+r" : "-r") + " \"" + prof + "\"";
  if (line.size() >= kCommandLineSize) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  Log("==> restarting %s", line.c_str());
  return StartAndWait(line.c_str(), false, 0);
}

int RunProgram(const char* commandLine, int wait, uint32_t seconds) {
  if (!commandLine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return StartAndWait(commandLine, wait != 0, SecondsToMs(seconds));
}

int RunStartupBatch(const char* path, int deleteFile) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only a regular file of a single name, not through a link and without
  // waiting on a FIFO: the batch lies in the product folder, where others of
  // the group may plant a name.
  int fd = PlatformOpenPlainFile(path);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == EINVAL || err == EMLINK) {
      Log("process startup batch <%s> refused: not a plain file of its own", path);
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastErrorFromErrno(err);
    }
    return 0;
  }
  if (!TrustedBatch(fd)) {
    close(fd);
    Log("process startup batch <%s> refused: others may change it", path);
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  FILE* in = fdopen(fd, "r");
  if (!in) {
    close(fd);
    return 0;
  }
  Log("process startup batch <%s>", path);

  char buf[kBatchLineSize];
  while (fgets(buf, sizeof buf, in)) {
    size_t len = strlen(buf);
    if (len == sizeof buf - 1 && buf[len - 1] != '\n') {
      int c = fgetc(in);
      if (c != EOF && c != '\n') {
        // Too long for one read: skip the whole line, never run a piece of it.
        while ((c = fgetc(in)) != EOF && c != '\n') {
        }
        Log("process startup batch <%s>: line too long, skipped", path);
        continue;
      }
    }
    Trim(buf);
    if (!buf[0] || buf[0] == '#' || buf[0] == ';') continue;
    char* sep = strpbrk(buf, " \t");
    if (!sep || !sep[1]) continue;
    uint32_t seconds = WaitSeconds(std::string(buf, size_t(sep - buf)));
    const char* command = sep + 1;
    if (StartAndWait(command, seconds > 0, SecondsToMs(seconds)))
      Log("process <%s> OK", command);
    else
      Log("process <%s> FAILED: %u", command, GetLastError());
  }
  fclose(in);
  if (deleteFile && unlink(path) == 0) Log("process startup batch <%s> deleted", path);
  return 1;
}

int RestartProcessElevated(const char* parameters) {
  return ShellRestart("runas", parameters, "RestartProcessElevated", true);
}

int RestartProcess(const char* parameters) {
  return ShellRestart("open", parameters, "RestartProcess", true);
}

int RespawnProcess(const char* parameters) {
  return ShellRestart("open", parameters, "RespawnProcess", false);
}

int IsProcessElevated() { return PlatformProcessElevated(); }

int ShowConsole(int flag) {
  if (!flag) return PlatformConsoleRelease();
  if (!PlatformConsoleCreate()) return 0;
  static char buffer[8192];
  setvbuf(stdout, buffer, _IOLBF, sizeof buffer);
  return 1;
}

int CopyToClipboard(const char* text) {
  if (!text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return PlatformClipboardSetText(text);
}

int RebootSystem() {
  if (PlatformRequestReboot()) return 1;
  EnablePrivilege("SeShutdownPrivilege", 1);
  return PlatformRequestReboot();
}
