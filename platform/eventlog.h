// The event-log stand-in: events of a source go to syslog(3) under the ident
// "KOVATEL" and, one line each, to a sink file that ordinary tools and tests
// can read.
//
// The sink is $KOVA_EVENTLOG_FILE when set, else "eventlog.txt" in the common
// product folder ($KOVA_COMMON_APPDATA/KOVATEL/). A sink line holds, separated
// by tabs: the local time "YYYY-MM-DD hh:mm:ss", the source, the type
// ("error", "warning", "information" or the number), the category, the event
// identifier as "0x%08X", the user ("-" for none), the process id and the
// message text. In the text a backslash, tab, CR and LF are written as \\,
// \t, \r and \n, other control bytes as \xHH. The stand-in owns no catalogue
// and no clock of the system: the reporting layer brings the message text,
// formatted from its catalogue, and the event's local time from its clock.
// A line is written whole or not at all (never past the process's file size
// limit), through a descriptor that holds the sink's shared lock, as a text
// log's lines are (PlatformOpenLockedLogFile): the sink can be rotated as a
// log is.
//
// Results are Windows error codes (0 success).
#pragma once
#include <cstdint>
#include <string>

constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

struct EventSource;

// Opens the source for reporting: checks the name and that the sink can take
// lines. *source is null on failure.
uint32_t EventLogRegisterSource(const char* name, EventSource** source);
// Writes one event: its message text (null counts as empty), its local time
// as "YYYY-MM-DD hh:mm:ss" and the reporting user's identifier (null for
// none).
uint32_t EventLogReport(EventSource* source, uint16_t type, uint16_t category, uint32_t eventId,
                        const char* user, const char* localTime, const char* message);
// Closes a source opened by EventLogRegisterSource (null is ignored).
void EventLogDeregisterSource(EventSource* source);
// The sink file in use.
std::string EventLogSinkFile();
