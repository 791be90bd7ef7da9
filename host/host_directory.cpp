#include "host_directory.h"

int HostDirOpen(DialogContext* ctx) { return -1; }

int HostDirGetAttribute(DialogContext* ctx, const char* sid, const char* attribute, char* out,
                        int outSize) {
  if (out && outSize > 0) out[0] = 0;
  return 0;
}

int HostDirSearch(DialogContext* ctx, char* slots, int mostSlots, const char* attribute,
                  const char* value) {
  return 0;
}
