// Event-log reporting: events of the source "KOVATEL" with the reporting
// process's user and one insertion string.
#pragma once
#include <cstdint>

// Reports one event (type 1 error, 2 warning, 4 information; category 1-4;
// the catalogue's event identifier) whose insertion string %1 is text, "?"
// for null. 1 when the event was written, else 0; the first failure of the
// process is logged, later ones are not. The sink is then rotated when it is
// past the log's size limit (LogRotate), so it stays as bounded as the text
// log.
int ReportSystemEvent(uint16_t type, uint16_t category, uint32_t eventId, const char* text);
// ReportSystemEvent with the text "<code> <system message text of code>".
int ReportSystemError(uint16_t type, uint16_t category, uint32_t eventId, uint32_t code);
// The security identifier of the process's user as a text ("S-1-22-1-<uid>"),
// a heap copy the caller releases with free(); null on failure.
char* ProcessUserSid();
