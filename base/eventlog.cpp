// Event-log reporting over the event-log stand-in.
#include "eventlog.h"

#include "../platform/eventlog.h"  // the stand-in, not this module's header
#include "log.h"
#include "systhread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Set once a failure has been logged; stays set for the life of the process.
std::atomic<bool> failureLogged{false};

void LogFailureOnce(const char* format, uint32_t code) {
  if (failureLogged.exchange(true)) return;
  Log(format, code);
}

}  // namespace

char* ProcessUserSid() {
  char text[48];
  snprintf(text, sizeof text, "S-1-22-1-%u", unsigned(getuid()));
  return strdup(text);
}

int ReportSystemEvent(uint16_t type, uint16_t category, uint32_t eventId, const char* text) {
  EventSource* source = nullptr;
  uint32_t e = EventLogRegisterSource("KOVATEL", &source);
  if (e) {
    LogFailureOnce("notecat.dll: cannot register the event source (error %u)", e);
    return 0;
  }
  char* sid = ProcessUserSid();  // an event without a user when this fails
  e = EventLogReport(source, type, category, eventId, sid, text ? text : "?");
  if (e) LogFailureOnce("notecat.dll: error reporting event (error %u)", e);
  EventLogDeregisterSource(source);
  free(sid);
  return e ? 0 : 1;
}

int ReportSystemError(uint16_t type, uint16_t category, uint32_t eventId, uint32_t code) {
  char text[4096];
  int n = snprintf(text, sizeof text, "%u ", code);
  SystemErrorText(code, text + n, sizeof text - size_t(n));
  return ReportSystemEvent(type, category, eventId, text);
}
