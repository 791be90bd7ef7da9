// Rotation of an over-grown log file into a zip archive, and reports of
// failures to write the log to the event log.
#pragma once
#include <cstdint>

// Archives and removes the file at path when it is larger than the limit;
// 1 when it did, else 0. Called once by the log's set-up.
int LogRotate(const char* path);
// Reports a failed open or write of the log file, once per distinct code.
void LogReportFileError(uint32_t code);
