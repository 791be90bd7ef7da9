// Rotation of an over-grown log file into a zip archive, and reports of
// failures to write the log to the event log.
#pragma once
#include <cstdint>

// Archives and removes the file at path when it is larger than the limit
// (LogRotateLimit); 1 when it did, else 0.
int LogRotate(const char* path);
// The size limit of the log in bytes from main.maxlogfilesize (0, missing or
// not a number: 2 MiB), or -1 when the log is never rotated.
int64_t LogRotateLimit();
// LogRotate against a limit read before (LogRotateLimit): the log's set-up
// reads it once, and rotates at start-up and whenever a line takes the log
// past it.
int LogRotateAt(const char* path, int64_t limit);
// Reports a failed open or write of the log file, once per distinct code.
void LogReportFileError(uint32_t code);
