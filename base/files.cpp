/*
 * Wraps POSIX calls in small file helpers that report failure as 0 or null, several of them
 * recording errno through SetLastErrorFromErrno. Whole-file reads size a buffer from fstat, and
 * whole-file writes loop on write; both retry on EINTR. Temp-file names combine the calling
 * thread's identifier with a process-wide atomic counter, inside a folder that is computed once.
 * The executable's folder is cached the same way for StripExeFolder.
 */
#include "files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "appdata.h"
#include "clock.h"
#include "lasterror.h"
#include "sharedfile.h"
#include "osthread.h"
#include "strhelpers.h"
#include "systhread.h"

namespace {

std::atomic<uint32_t> g_tempCounter{0};

const std::string& TempFolder() {
  // Computed once. An empty PlatformTempDir result becomes "/", and any other result gains a
  // trailing slash when it lacks one.
  static const std::string folder = [] {
    std::string f = PlatformTempDir();
    if (f.empty() || f.back() != '/') f += '/';
    return f;
  }();
  return folder;
}

struct ExeFolder {
  char text[260];
  size_t len;
};

const ExeFolder& Exe() {
  static const ExeFolder folder = [] {
    ExeFolder f{};
    // When ModuleDir fails, len stays 0, so StripExeFolder returns every path unchanged.
    if (ModuleDir(nullptr, f.text, sizeof f.text)) f.len = strlen(f.text);
    return f;
  }();
  return folder;
}

}  // namespace

int FileExists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 ? 1 : 0;
}

uint32_t FileSize(const char* path) {
  if (!path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  return end < 0 ? 0 : uint32_t(end);
}

char* FileReadAll(const char* path, size_t* size) {
  if (!path) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st;
  char* buf = nullptr;
  // Requiring st_size below SIZE_MAX keeps len + 1 from overflowing. An empty file still returns a
  // one-byte buffer that holds only the 0.
  if (fstat(fd, &st) == 0 && uint64_t(st.st_size) < SIZE_MAX) {
    size_t len = size_t(st.st_size);
    buf = static_cast<char*>(malloc(len + 1));
    size_t got = 0;
    while (buf && got < len) {
      ssize_t n = read(fd, buf + got, len - got);
      if (n < 0 && errno == EINTR) continue;
      // Reaching end of file before len bytes (the file shrank) or a read error ends the loop. The
      // check below then frees the buffer and returns null.
      if (n <= 0) break;
      got += size_t(n);
    }
    if (buf && got == len) {
      buf[len] = 0;
      if (size) *size = len;
    } else {
      free(buf);
      buf = nullptr;
    }
  }
  close(fd);
  return buf;
}

int FileReadString(const std::string& path, std::string* out) {
  size_t size = 0;
  char* data = FileReadAll(path.c_str(), &size);
  if (!data) return 0;
  out->assign(data, size);
  free(data);
  return 1;
}

int FileWriteAll(const char* path, const void* data, size_t len) {
  if (!path || (!data && len)) return 0;
  int fd = PlatformCreateSharedFile(path, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      break;
    }
    done += size_t(n);
  }
  // A close failure is reported only when every byte was written, so an earlier write error stays
  // the recorded one.
  if (close(fd) != 0 && done == len) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  return done == len ? 1 : 0;
}

FILE* CreateTempFile(char* out, size_t size, const char* ext) {
  if (!ext) ext = "tmp";
  if (*ext == '.') ext++;
  const std::string& folder = TempFolder();
  uint32_t tid = PlatformThreadId();
  // The name holds the thread's identifier, so threads never race for one;
  // O_EXCL makes sure no file that appeared meanwhile is taken over.
  for (int tries = 0; tries < 100000; tries++) {
    uint32_t n = g_tempCounter.fetch_add(1);
    char name[1024];
    int len = snprintf(name, sizeof name, "%s/kova%08x%08x.%s", folder.c_str(), tid, n, ext);
    // This check runs before any file is created, so a name too long for out leaves nothing on
    // disk.
    if (len < 0 || size_t(len) >= sizeof name || (out && size_t(len) >= size)) {
      if (out && size) out[0] = 0;
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A taken name moves on to the next counter value. After 100000 taken names the call fails
    // with ERROR_FILE_EXISTS.
    if (fd < 0 && errno == EEXIST) continue;
    if (out) StrLCopy(out, name, size);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) close(fd);
    return f;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return nullptr;
}

char* BaseName(const char* path) {
  if (!path) return nullptr;
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  // The later of the two separators wins: "a/b\c.txt" gives "c.txt".
  const char* last = slash > back ? slash : back;
  return const_cast<char*>(last ? last + 1 : path);
}

char* FileExtension(const char* path) {
  if (!path) return nullptr;
  // Searching only the base name keeps a folder's dot out: "dir.x/file" has no extension.
  const char* dot = strrchr(BaseName(path), '.');
  return dot ? const_cast<char*>(dot + 1) : nullptr;
}

int RenameExtension(const char* path, const char* ext) {
  if (!path) return 0;
  char target[260];
  if (StrLCopy(target, path, sizeof target) >= sizeof target ||
      !ReplaceExtension(target, sizeof target, ext)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (FileRenameNoReplace(path, target)) return 1;
  SetLastErrorFromErrno(errno);
  return 0;
}

int FileRenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 1;
  // EINVAL and ENOSYS mean the flag or the call itself is unsupported. Any other error, EEXIST
  // among them, is final.
  if (errno != EINVAL && errno != ENOSYS) return 0;
  // A file system without the no-replace rename: a hard link refuses an
  // existing name just as well.
  if (link(from, to) != 0) return 0;
  // link has already refused an existing to with EEXIST. With both names now present, removing
  // from completes the move.
  unlink(from);
  return 1;
}

bool FileCloseWritten(FILE* f, const char* path, bool ok) {
  struct stat st;
  // Taken before fclose, while the descriptor still exists, so a device or pipe given as path is
  // never unlinked.
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  // ok stands to the right of &&, so fflush and fclose run even when ok is already false.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok && regular) unlink(path);
  return ok;
}

uint32_t FileTimeLocal(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  int64_t t = int64_t(st.st_mtim.tv_sec);
  // Adds the zone offset in force at the write time: an mtime of 1000 with an offset of 3600 gives
  // 4600.
  return uint32_t(t + ClockLocalTime(t).utcOffset);
}

uint32_t FileTimeToUnix(uint64_t fileTime) {
  constexpr uint64_t kSpan1601To1970 = 116444736000000000ull;
  // Example: 116444736000000000 + 10000000, one second past 1970, gives 1.
  return uint32_t((fileTime - kSpan1601To1970) / 10000000ull);
}

int HexDigitValue(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

const char* StripExeFolder(const char* path) {
  if (!path) return path;
  const ExeFolder& exe = Exe();
  if (exe.len && strncmp(path, exe.text, exe.len) == 0) return path + exe.len;
  return path;
}

int WaitForFlag(const volatile int32_t* flag, int untilSet, uint32_t timeoutMs) {
  if (!flag) return 0;
  auto holds = [&] { return untilSet ? *flag != 0 : *flag == 0; };
  if (holds()) return 1;
  uint32_t start = ClockTickCount();
  // Unsigned subtraction survives the tick count wrapping: start 0xFFFFFFF0 and now 0x10 give 32
  // ms elapsed.
  while (uint32_t(ClockTickCount() - start) < timeoutMs) {
    ClockSleep(10);
    if (holds()) return 1;
  }
  return 0;
}

void* RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (p && done < len) {
    // getrandom may return fewer bytes than asked, so the loop resumes at done. An error other
    // than EINTR stops it and leaves the rest of buf as it was.
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += size_t(n);
  }
  return buf;
}
