/*
 * Maps job status codes to German texts and English phrases through one table searched in order,
 * sorts codes into retry classes, names request services, hands out request ids from a wrapping
 * counter, appends timestamped lines to jobwire.log and replaces apostrophes in request texts. The
 * log path and the id lock are function-local statics, each built once on first use; the other
 * functions keep no state. Status lookups fall back to fixed texts for unknown codes and for table
 * rows that lack the asked-for text.
 */
#include "jobwire_util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clock.h"
#include "critsec.h"
#include "log.h"
#include "logopen.h"
#include "systhread.h"
#include "tracedlock.h"
#include "request_packet.h"

namespace {

struct StatusEntry {
  int32_t code;
  const char* phrase;  // nullptr: "Unknown"
  const char* text;    // nullptr: "Unbekannt"
};

// German texts are ISO-8859-1 bytes; a hex escape is closed by splitting the
// literal so that a following letter is not read as a further digit.
const StatusEntry kStatus[] = {
    {100, "Continue", nullptr},
    {101, "Dialing", "Nummer wird gew\xE4" "hlt"},
    {102, "Answered", "Gegenstelle antwortet"},
    {103, "Transmitting", "Daten werden \xFC" "bertragen"},
    {104, "Receiving", "Daten werden empfangen"},
    {105, "Proceeding", "Anruf wird signalisiert"},
    {106, "Preparing", "Anruf wird vorbereitet"},
    {107, "Calling", "Anruf wird durchgef\xFC" "hrt"},
    {108, "Connecting", "Verbindung wird aufgebaut"},
    {120, "Sending", "Wird versandt"},
    {200, "OK", "Vorgang erfolgreich"},
    {201, "User abort", "Vorgang abgebrochen"},
    {202, nullptr, "Inaktiv"},
    {210, "Job queued", "Auftrag in Warteschlange \xFC" "bernommen"},
    {211, "Job info", "Warteschlangenabfrage"},
    {212, "Job cancellation requested", "Auftrag abgebrochen"},
    {220, nullptr, "Der Auftrag wurde weitergereicht"},
    {304, "Not Modified", nullptr},
    {400, "Bad Request", "Fehlerhafte Anfrage"},
    {401, "Authorization required", "Benutzername oder Passwort falsch"},
    {403, "Forbidden", "Zugriff nicht erlaubt"},
    {404, "Not found", "Funktion nicht verf\xFC" "gbar"},
    {405, "Method not allowed", nullptr},
    {406, "Not acceptable", nullptr},
    {408, "Request timeout", "Timeout"},
    {500, "Internal Server Error", "Server-Fehler"},
    {501, "Not Implemented", "Anfrage wird nicht unterst\xFC" "tzt"},
    {503, "Service Unavailable", "Service nicht verf\xFC" "gbar"},
    {505, "Version Not Supported", "Clientversion wird nicht unterst\xFC" "tzt"},
    {600, "Call error", "Verbindungsfehler"},
    {601, "Line unavailable", "Keine Leitung frei"},
    {602, "Busy", "Gegenstelle besetzt"},
    {603, "No answer", "Gegenstelle antwortet nicht"},
    {604, "Bad address", "Nummer falsch"},
    {605, "No dialtone", "Kein Freizeichen"},
    {606, "Disconnected", "Gegenstelle hat aufgelegt"},
    {607, "Destination not compatible", "Gegenstelle ist nicht kompatibel"},
    {608, "Not connected", "Gegenstelle ist nicht verbunden"},
    {609, nullptr, "Serververbindungfehler"},
    {610, nullptr, "R\xFC" "ckrufnummer nicht konfiguriert"},
    {611, nullptr, "Eingangsdaten fehlerhaft"},
    {612, nullptr, "Abbruch w\xE4" "hrend der \xDC" "bertragung"},
    {613, nullptr, "Fehler bei der Auftragsweitergabe"},
};

// Linear scan in table order; a code not listed, such as 300, gives nullptr.
const StatusEntry* FindStatus(int32_t code) {
  for (const StatusEntry& e : kStatus)
    if (e.code == code) return &e;
  return nullptr;
}

// Replaces apostrophes in at most width bytes, stopping at the first zero.
void QuoteBounded(char* text, size_t width) {
  // The width bound keeps the scan inside a fixed-size field that may fill its whole width with no
  // terminating zero.
  for (size_t i = 0; i < width && text[i]; ++i)
    if (text[i] == '\'') text[i] = '`';
}

// Path of jobwire.log in the log folder, built once per process.
const std::string& JobwireLogPath() {
  // Built once under the language's thread-safe static initialisation; when LogGetFilePath fails
  // the path stays empty and JobwireLog writes nothing.
  static const std::string path = [] {
    char buf[1024];
    return LogGetFilePath(buf, sizeof buf, "jobwire.log") ? std::string(buf) : std::string();
  }();
  return path;
}

// The lock of the request-id counter, initialised on first use.
CriticalSection* IdLock() {
  // The lambda runs once, so CritSecInit is called a single time even when several threads ask for
  // the lock at the same moment.
  static CriticalSection* lock = [] {
    static CriticalSection cs;
    CritSecInit(&cs);
    return &cs;
  }();
  return lock;
}

constexpr const char* kSourceName = ".\\jobwire_util";

}  // namespace

// A missing row and a row with a null text both give the fallback: 202 gives Inaktiv, 300 gives
// Unbekannt.
const char* JobwireStatusText(JobwireStatus code) {
  const StatusEntry* e = FindStatus(code);
  return e && e->text ? e->text : "Unbekannt";
}

// 220 has a row but no phrase, so it gives Unknown, as an unlisted code does.
const char* JobwireStatusPhrase(JobwireStatus code) {
  const StatusEntry* e = FindStatus(code);
  return e && e->phrase ? e->phrase : "Unknown";
}

int JobwireStatusIsRetryable(JobwireStatus code) {
  switch (code) {
    case 503: case 600: case 601: case 602: case 603: case 606: case 609:
      return 1;
    default:
      return 0;
  }
}

// Both codes are also in the retryable set, so every no-line code is retryable too.
int JobwireStatusIsNoLine(JobwireStatus code) { return code == 601 || code == 503 ? 1 : 0; }

const char* JobwireServiceName(int kind) {
  switch (kind) {
    case 0: return "";
    case 1: return "Statusabfrage";
    case 100: return "Unbekannter Dienst";
    case 101: return "Faxversand";
    case 102: return "Redialer";
    default: return "Unbekannt";
  }
}

// Ids run from 0x10000 to 0x1FFFF and repeat after 65536 calls; the counter is read and advanced
// only while the lock is held.
uint32_t JobwireNextId() {
  static uint32_t next = 0x10000;
  // MutexLock gives up after 30000 ms; the fallback then blocks without limit and sets the owner
  // record itself before going on.
  if (!MutexLock(IdLock(), 30000, kSourceName, 120)) {
    // The long wait has been logged; two callers must still never get one
    // id, so wait on.
    CritSecEnter(IdLock());
    MutexSetOwner(IdLock(), kSourceName, 120);
  }
  const uint32_t id = next;
  // Id 0x1FFFF makes id + 1 equal 0x20000, so the next call returns 0x10000 again.
  next = id + 1 >= 0x20000 ? 0x10000 : id + 1;
  MutexUnlock(IdLock(), kSourceName, 126);
  return id;
}

void JobwireLog(const char* format, ...) {
  char message[1023];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the message to 1022 bytes plus the terminator.
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  const ClockLocal t = ClockLocalTime(ClockNowSeconds());
  char line[1100];
  // The 22-byte time prefix, a full message and the newline fit in 1100 bytes; n is the length
  // snprintf wanted, and the write caps it at sizeof line - 1.
  const int n = snprintf(line, sizeof line, "[%02d.%02d.%04d %02d:%02d:%02d] %s\n", t.day, t.month,
                         t.year, t.hour, t.minute, t.second, message);
  // The line is already formatted here; without a path nothing is written.
  if (JobwireLogPath().empty()) return;
  // Opened as every log file is: a link, FIFO or second name planted in the
  // shared log folder is neither followed, waited on nor written.
  const auto* policy = static_cast<const FileAccessPolicy*>(OpenSecurityAttributes(0)->securityDescriptor);
  const int fd = PlatformOpenLogFile(JobwireLogPath().c_str(), policy->fileMode);
  // A refused or failed open drops the line silently.
  if (fd < 0) return;
  // One write per line, so concurrent writers in append mode do not mix.
  ssize_t ignored = write(fd, line, n < static_cast<int>(sizeof line) ? n : sizeof line - 1);
  (void)ignored;
  close(fd);
}

void JobwireQuoteFields(RequestPacket* p) {
  // A null packet is ignored; each field is scanned only up to its declared array width.
  if (!p) return;
  QuoteBounded(p->ContentType, sizeof p->ContentType);
  QuoteBounded(p->SourceId, sizeof p->SourceId);
  QuoteBounded(p->TargetId, sizeof p->TargetId);
  QuoteBounded(p->User, sizeof p->User);
  QuoteBounded(p->Password, sizeof p->Password);
  QuoteBounded(p->Email, sizeof p->Email);
  QuoteBounded(p->Client, sizeof p->Client);
  QuoteBounded(p->ClientId, sizeof p->ClientId);
  QuoteBounded(p->SourceName, sizeof p->SourceName);
  QuoteBounded(p->TargetName, sizeof p->TargetName);
  QuoteBounded(p->Guid, sizeof p->Guid);
  QuoteBounded(p->Tsid, sizeof p->Tsid);
  QuoteBounded(p->IwaName, sizeof p->IwaName);
  QuoteBounded(p->IwaDomain, sizeof p->IwaDomain);
  QuoteBounded(p->IwaSid, sizeof p->IwaSid);
}

// The pointer is advanced, so the caller gets the end of the text, not its start; null stays null.
char* JobwireQuoteText(char* text) {
  if (!text) return nullptr;
  for (; *text; ++text)
    if (*text == '\'') *text = '`';
  return text;
}
