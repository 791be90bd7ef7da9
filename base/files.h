// Small file-system operations: existence, size, whole-file read and write,
// uniquely named temporary files, file-name parts, file times.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// A FILE that closes itself: FileHandle f(fopen(path, "rb")).
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// 1 when path names a file or a folder, else 0 (also for null).
int FileExists(const char* path);
// Size in bytes; 0 when the file cannot be opened.
uint32_t FileSize(const char* path);
// The whole file in a malloc'ed buffer of size + 1 bytes ending in a 0 byte;
// *size (when given) receives the size. Null when the file cannot be opened
// or read whole, or memory runs out. The caller frees.
char* FileReadAll(const char* path, size_t* size);
// The whole file into *out, as FileReadAll reads it; 1, or 0 (*out
// untouched) when it cannot be read whole (a folder among those).
int FileReadString(const std::string& path, std::string* out);
// Creates or empties the file and writes len bytes; 1 when all were written.
// A new file is made for the product's group (0660, whatever the umask).
int FileWriteAll(const char* path, const void* data, size_t len);
// Creates a new file "kova<thread><counter>.<ext>" in the temp folder, only
// for this user (0600), and returns it open for binary writing; ext null
// means "tmp", a leading "." is skipped. The name goes into out (bounded by
// size) when out is given, also when the file cannot be created. Null on
// failure, and when the name would not fit in out. The caller closes and
// deletes the file.
FILE* CreateTempFile(char* out, size_t size, const char* ext);
// The part of path after its last "/" or "\"; path itself when it has none.
char* BaseName(const char* path);
// The part after the last "." of the file name (after the last separator);
// null when the name has none.
char* FileExtension(const char* path);
// Renames the file to the same path with its extension replaced; refuses to
// replace an existing file. The rename's success (1 / 0).
int RenameExtension(const char* path, const char* ext);
// Renames from to to unless to exists (also where the file system has no
// no-replace rename). 1 when it did, else 0 with errno set.
int FileRenameNoReplace(const char* from, const char* to);
// Ends the writing of a file opened for writing at path: flushes and closes
// f and, when writing went wrong before (ok false) or the flush or close
// fails, removes the partial file (unless path names no regular file: a
// device given as the output stays). True when everything was written.
bool FileCloseWritten(FILE* f, const char* path, bool ok);
// Local last-write time in Unix seconds (the local clock reading at that
// moment); 0 when the file is missing.
uint32_t FileTimeLocal(const char* path);
// Unix seconds of a file time (100 ns units since 1601), no zone conversion.
uint32_t FileTimeToUnix(uint64_t fileTime);
// 0-9 for "0"-"9", 10-15 for "a"-"f" and "A"-"F", else -1.
int HexDigitValue(int ch);
// path without the executable's folder when it begins with it, else path.
// Compared with case: on this system "/Opt/x" and "/opt/x" are two folders.
const char* StripExeFolder(const char* path);
// Waits until *flag is nonzero (untilSet 1) or zero (untilSet 0), testing
// every 10 ms; 1 when it holds (at once or within timeoutMs), 0 when
// timeoutMs have passed.
int WaitForFlag(const volatile int32_t* flag, int untilSet, uint32_t timeoutMs);
// Fills len bytes from the system's random source; returns buf.
void* RandomBytes(void* buf, size_t len);
