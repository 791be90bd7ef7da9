// Event-log reporting over the event-log stand-in.
#include "eventlog.h"

#include "../platform/eventlog.h"  // the stand-in, not this module's header
#include "clock.h"
#include "log.h"
#include "logrotate.h"
#include "message_table.h"
#include "systhread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Set once a failure has been logged; stays set for the life of the process.
std::atomic<bool> failureLogged{false};

void LogFailureOnce(const char* format, uint32_t code) {
  if (failureLogged.exchange(true)) return;
  Log(format, code);
}

std::string Utf16ToText(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out += *s < 0x100 ? char(*s) : '?';
  return out;
}

// The message text of an event as the sink writes it: the catalogue's English
// text without its line end, %1 replaced by the insertion string.
std::string FormatMessage(uint32_t eventId, const std::string& insertion) {
  const char16_t* message = NotecatFindMessage(eventId, NOTECAT_LANG_ENGLISH);
  if (!message) {
    return "The description for event " + std::to_string(eventId & 0xffff) +
           " from source KOVATEL cannot be found: " + insertion;
  }
  std::string t = Utf16ToText(message);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 1 < t.size() && t[i + 1] == '1') {
      out += insertion;
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// The local time of the clock service as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText() {
  const ClockLocal t = ClockLocalTime(ClockNowSeconds());
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return text;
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
  const std::string message = FormatMessage(eventId, text ? text : "?");
  e = EventLogReport(source, type, category, eventId, sid, LocalTimeText().c_str(),
                     message.c_str());
  if (e) LogFailureOnce("notecat.dll: error reporting event (error %u)", e);
  EventLogDeregisterSource(source);
  free(sid);
  // The sink is bounded as the text log is: past the log's size limit it is
  // rotated into a zip archive beside it.
  LogRotate(EventLogSinkFile().c_str());
  return e ? 0 : 1;
}

int ReportSystemError(uint16_t type, uint16_t category, uint32_t eventId, uint32_t code) {
  char text[4096];
  int n = snprintf(text, sizeof text, "%u ", code);
  SystemErrorText(code, text + n, sizeof text - size_t(n));
  return ReportSystemEvent(type, category, eventId, text);
}
