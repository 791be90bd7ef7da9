#include "console.h"

#include "lasterror.h"

int PlatformConsoleCreate() {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}

int PlatformConsoleRelease() { return 1; }
