// TEMPORARY: see pagejobs_standin.h.
#include "pagejobs_standin.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

size_t PagejobsStrLCopy(char* dst, const char* src, size_t size) {
  const size_t len = strlen(src);
  if (size == 0) return len;
  // Copies at most size - 1 bytes so the terminator always fits, but returns the whole length: src
  // "abcdef" with size 4 gives "abc" and 6, so a result >= size shows the copy was cut.
  const size_t n = len < size - 1 ? len : size - 1;
  memcpy(dst, src, n);
  dst[n] = 0;
  return len;
}

char* PagejobsResolveVirtualPath(char* out, size_t size, const char* vpath) {
  static const char kPrefix[] = "/fax.out/";
  if (!out || !vpath || strncasecmp(vpath, kPrefix, sizeof kPrefix - 1) != 0) return nullptr;
  const char* rest = vpath + sizeof kPrefix - 1;
  // Any ".." anywhere in the rest is refused, even inside a file name.
  if (strstr(rest, "..")) return nullptr;
  const char* common = getenv("KOVA_COMMON_APPDATA");
  const std::string path =
      std::string(common && *common ? common : "/var/lib") + "/KOVATEL/fax.out/" + rest;
  // The buffer must also hold the terminating zero, or nothing is written.
  if (path.size() + 1 > size) return nullptr;
  memcpy(out, path.c_str(), path.size() + 1);
  return out;
}
