// Output files written whole or not at all.
#pragma once
#include <cstddef>
#include <string>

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

// A file written in parts and put in place whole, the way WriteWholeFile
// writes: under a temporary name beside the target, renamed over it once
// complete; anything other than a regular file at the target is written
// directly and never removed.
struct PartialFile {
  std::string target;
  std::string temp;  // empty when written directly
  bool existed = false;
};
// Opens the file to write (read and write where it may); the descriptor, or
// -1 when it cannot be created.
int PartialFileOpen(PartialFile* file, const char* path);
// What a writer does when the file or its handle cannot be had: closes fd
// (when 0 or more), logs "file write error: can't open <path>" (with the
// system's reason when the file could not be made, fd -1) and removes
// the temporary file.
void PartialFileOpenFailed(PartialFile* file, const char* path, int fd);
// The opening sequence of a writer: the file opened as PartialFileOpen opens
// it and its descriptor handed to open(fd), which makes the writer's handle
// of it (a FILE*, a TIFF*) or NULL. NULL when either fails (handled as
// PartialFileOpenFailed says).
template <class Open>
auto PartialFileOpenWith(PartialFile* file, const char* path, Open open) -> decltype(open(0)) {
  const int fd = PartialFileOpen(file, path);
  decltype(open(0)) handle = fd >= 0 ? open(fd) : nullptr;
  if (!handle) PartialFileOpenFailed(file, path, fd);
  return handle;
}
// After the caller has closed the descriptor: puts the file in place when ok
// (1), else removes the temporary file (0; a file that was at the target
// stays as it was).
int PartialFileFinish(PartialFile* file, bool ok);
