// Placeholder until rotation and event-log reports are in place.
#include "logrotate.h"

int LogRotate(const char*) { return 0; }
void LogReportFileError(uint32_t) {}
