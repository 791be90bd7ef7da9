#include "shell.h"

#include <strings.h>

#include <string>
#include <vector>

#include "lasterror.h"
#include "process.h"

namespace {

// What ShellExecute gives for a started program.
constexpr uint32_t kStarted = 42;

}  // namespace

uint32_t PlatformShellExecute(const char* verb, const char* file, const char* parameters,
                              const char* folder) {
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  bool open = !verb || !*verb || strcasecmp(verb, "open") == 0;
  bool runas = verb && strcasecmp(verb, "runas") == 0;
  if (!open && !(runas && PlatformProcessElevated())) return ERROR_NOT_SUPPORTED;

  // The parameters follow the program name as they would on its command line.
  std::vector<std::string> args = PlatformSplitCommandLine(
      (std::string("x ") + (parameters ? parameters : "")).c_str());
  args[0] = file;
  ProcessHandle h = nullptr;
  if (!PlatformStartProcess(args, folder, &h)) {
    // A code above 32 would read as success: those become "general failure".
    uint32_t code = GetLastError();
    return code > 32 || code == 0 ? uint32_t(ERROR_GEN_FAILURE) : code;
  }
  PlatformCloseProcess(h);
  return kStarted;
}
