/*
 * Every look-up fails: 126 with both names given, else 87.
 */
#include "latebind.h"

#include "lasterror.h"

void* PlatformSystemFunction(const char* library, const char* function) {
  SetLastError(library && function ? ERROR_MOD_NOT_FOUND : ERROR_INVALID_PARAMETER);
  return nullptr;
}
