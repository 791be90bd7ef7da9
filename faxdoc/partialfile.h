// Output files written whole or not at all.
#pragma once
#include <cstddef>

// Removes path when it is a regular file (a writer's half-written output);
// anything else (a device such as /dev/full, a folder) is left alone.
void RemovePartialFile(const char* path);

// Writes len bytes of data as the whole file at path. A new file, or an
// existing regular one, is written under a temporary name beside it and
// renamed over path only once complete (an existing file keeps its mode), so
// a failure leaves no partial file and an existing file as it was. Anything
// else that exists at path (a device such as /dev/full, a symbolic link) is
// opened and written directly, and never removed. 1 done, 0 failed.
int WriteWholeFile(const char* path, const void* data, size_t len);
