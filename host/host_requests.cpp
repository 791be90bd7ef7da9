#include "host_requests.h"

#include <cstdlib>

#include "host_dialog.h"
#include "log.h"

int HostSubmitRequest(const char* origin, const char* pluginFile, RequestPacket* packet) {
  Log("warning: kvhost: no request service, request for %s from %s refused",
      pluginFile ? pluginFile : "(null)", origin ? origin : "(null)");
  if (HostDialog* d = HostDialogCurrent())
    HostDialogNote(d, "submit %s refused", pluginFile ? pluginFile : "(null)");
  // The packet belongs to the host now; it came from HostAlloc.
  if (packet && HostMemoryDetach(packet)) std::free(packet);
  return 0;
}
