// Minimal log until the full text log is in place: lines go to standard error.
#include "log.h"

#include <cstdio>

void Log(const char* format, ...) {
  char msg[224];
  va_list ap;
  va_start(ap, format);
  vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  fprintf(stderr, "%s\r\n", msg);
}
