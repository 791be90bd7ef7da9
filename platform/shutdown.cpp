/*
 * Runs /sbin/reboot and waits up to a minute for it; only a zero exit status counts as accepted.
 */
#include "shutdown.h"

#include "lasterror.h"
#include "process.h"

namespace {

constexpr const char* kReboot = "/sbin/reboot";
constexpr uint32_t kWaitMs = 60000;

}  // namespace

int PlatformRequestReboot() {
  ProcessHandle h = nullptr;
  if (!PlatformStartProcess({kReboot}, nullptr, &h)) return 0;
  uint32_t code = 1;
  int ended = PlatformWaitProcess(h, kWaitMs, &code);
  PlatformCloseProcess(h);
  // Still running after 60000 ms, the request counts as failed.
  if (!ended) return 0;
  if (code != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}
