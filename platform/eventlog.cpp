// The event-log stand-in over syslog(3) and a sink file.
#include "eventlog.h"

#include "appdata.h"
#include "lasterror.h"
#include "logopen.h"
#include "sharedfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

struct EventSource {
  std::string name;
  std::string sink;
};

namespace {

constexpr uint32_t kWriteFault = 29;

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

const char* TypeName(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    default: return nullptr;
  }
}

int SyslogPriority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// Creates the sink's folder when it is missing (shared with the product's
// group, like the log folders).
void MakeSinkFolder(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  std::string folder = file.substr(0, slash);
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i == folder.size() || folder[i] == '/') PlatformMakeFolder(folder.substr(0, i), kSharedFolderMode);
  }
}

// The sink whose shared lock another process kept past the patience once.
PlatformLockMemo g_unlockedSink;

// The sink is opened as the text log is (PlatformOpenLockedLogFile): only as
// a regular file, never through a link and without waiting on a FIFO
// (reports are written while the text log's lock is held), and with its
// shared lock, so that a line written while the sink is rotated ends up in
// the sink or in its archive.
int OpenSink(const std::string& file) {
  uint32_t waited = 0;
  int fd = PlatformOpenLockedLogFile(file.c_str(), kSharedFileMode, &g_unlockedSink, &waited);
  if (fd < 0 && errno == ENOENT) {
    MakeSinkFolder(file);
    fd = PlatformOpenLockedLogFile(file.c_str(), kSharedFileMode, &g_unlockedSink, &waited);
  }
  return fd;
}

}  // namespace

std::string EventLogSinkFile() {
  const char* f = getenv("KOVA_EVENTLOG_FILE");
  if (f && *f) return f;
  return PlatformCommonAppData() + "/KOVATEL/eventlog.txt";
}

uint32_t EventLogRegisterSource(const char* name, EventSource** source) {
  if (!source) return ERROR_INVALID_PARAMETER;
  *source = nullptr;
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::string sink = EventLogSinkFile();
  int fd = OpenSink(sink);
  if (fd < 0) return WinErrorFromErrnoOr(errno, kWriteFault);
  close(fd);
  static std::once_flag once;
  std::call_once(once, [] { openlog("KOVATEL", LOG_PID, LOG_USER); });
  *source = new EventSource{name, sink};
  return 0;
}

uint32_t EventLogReport(EventSource* source, uint16_t type, uint16_t category, uint32_t eventId,
                        const char* user, const char* localTime, const char* text) {
  if (!source) return ERROR_INVALID_HANDLE;
  const std::string message = Escape(text ? text : "");
  const char* typeName = TypeName(type);
  std::string typeText = typeName ? typeName : std::to_string(type);
  const char* who = user && *user ? user : "-";

  char head[160];
  snprintf(head, sizeof head, "\t%s\t%s\t%u\t0x%08X\t", source->name.c_str(), typeText.c_str(),
           unsigned(category), eventId);
  std::string line = Escape(localTime ? localTime : "");
  line += head;
  line += Escape(who);
  line += '\t' + std::to_string(getpid()) + '\t' + message + '\n';

  syslog(SyslogPriority(type), "%s event %u category %u user %s: %s", source->name.c_str(),
         eventId & 0xffff, unsigned(category), who, message.c_str());

  int fd = OpenSink(source->sink);
  if (fd < 0) return WinErrorFromErrnoOr(errno, kWriteFault);
  // The whole line or nothing, and never the end of the process at a file
  // size limit.
  const int written = PlatformWriteWhole(fd, line.data(), line.size());
  int e = errno;
  close(fd);
  if (written < 0) return WinErrorFromErrnoOr(e, kWriteFault);
  if (written == 0) return ERROR_DISK_FULL;
  return 0;
}

void EventLogDeregisterSource(EventSource* source) { delete source; }
