#include "clipboard.h"

#include "lasterror.h"

int PlatformClipboardSetText(const char*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
