/*
 * Thin wrappers for threads, module paths, error text and shared-file attributes. The thread calls
 * pass straight to the platform thread functions, except KillThread, which always fails. ModuleDir
 * and ModuleFileName both split the path that ModulePath finds at its last "/".
 */
#include "systhread.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "lasterror.h"
#include "sharedfile.h"
#include "strhelpers.h"

namespace {

std::string ModulePath(ModuleHandle module) {
  if (!module) {
    char path[PATH_MAX];
    // readlink does not terminate the path, so the returned length builds the string.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, size_t(n));
  }
  Dl_info info{};
  // dladdr names the file of the object containing the address. A relative name is resolved with
  // realpath and kept as it is when that fails.
  if (dladdr(module, &info) == 0 || !info.dli_fname) return {};
  std::string p = info.dli_fname;
  if (p.empty() || p[0] != '/') {
    char resolved[PATH_MAX];
    if (realpath(p.c_str(), resolved)) p = resolved;
  }
  return p;
}

}  // namespace

ThreadHandle StartThread(ThreadFunction fn, void* param, uint32_t* threadId) {
  return PlatformThreadStart(fn, param, threadId);
}

int KillThread(ThreadHandle) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

int WaitThread(ThreadHandle h, uint32_t ms) {
  if (!h) return 0;
  // A zero-wait poll answers at once for a thread that has already ended, before the timed wait.
  if (PlatformThreadWait(h, 0)) return 1;
  return PlatformThreadWait(h, ms);
}

void CloseThreadHandle(ThreadHandle h) { PlatformThreadClose(h); }

int ModuleDir(ModuleHandle module, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::string p = ModulePath(module);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return 0;
  p.resize(slash + 1);
  // "/usr/lib/x.so" gives "/usr/lib/", which must fit in size together with its NUL.
  if (p.size() >= size) return 0;
  StrLCopy(buf, p.c_str(), size);
  return 1;
}

int ModuleFileName(ModuleHandle module, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  std::string p = ModulePath(module);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return 0;
  if (p.size() - slash - 1 >= size) return 0;
  StrLCopy(buf, p.c_str() + slash + 1, size);
  return 1;
}

char* SystemErrorText(uint32_t code, char* buf, size_t size) {
  if (!buf) return nullptr;
  const char* text = PlatformErrorText(code);
  if (text && size > 0) {
    StrLCopy(buf, text, size);
    Trim(buf);
  }
  return buf;
}

SecurityAttributes* OpenSecurityAttributes(int inherit) {
  // Both statics are built on the first call, so later inherit flags are ignored.
  static FileAccessPolicy policy = {kSharedFileMode, kSharedFolderMode};
  static SecurityAttributes attrs = {12, &policy, inherit ? 1 : 0};
  return &attrs;
}
