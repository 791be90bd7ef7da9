#include "partialfile.h"

#include <sys/stat.h>
#include <unistd.h>

void RemovePartialFile(const char* path) {
  struct stat st;
  if (path && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) unlink(path);
}
