// Clean-up of output files that could not be written whole.
#pragma once

// Removes path when it is a regular file (a writer's half-written output);
// anything else (a device such as /dev/full, a folder) is left alone.
void RemovePartialFile(const char* path);
