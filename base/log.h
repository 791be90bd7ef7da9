// Text log: one time-stamped line per call in the process's log file.
#pragma once
#include <cstdarg>

// printf-style; writes one line; never fails towards its caller.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
