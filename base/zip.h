// Zip archives: whole files packed one by one with deflate at level 9,
// through minizip.
#pragma once
#include <cstdint>

struct ZipArchive;

// Opens an archive for writing: a new file when append is 0 (an existing
// file of that name is never overwritten), entries added to an existing
// archive otherwise. No global comment. Null on failure.
ZipArchive* ZipCreate(const char* path, int append);
// The same; a new archive file is created with the given mode (0600: only
// for its owner) instead of 0664, both narrowed by the umask.
ZipArchive* ZipCreateMode(const char* path, int append, unsigned mode);
// Adds the file fileName as one entry stored under exactly that name, with
// the file's last-write time; 1 when the entry was written and closed
// completely, else 0. Only a regular file with a single name is read, never
// through a symlink or from a FIFO (PlatformOpenPlainFile): any other, like
// a missing file, leaves the archive untouched.
int ZipAddFile(ZipArchive* archive, const char* fileName);
// The same, with the entry stored under entryName instead of the file's path.
int ZipAddFileAs(ZipArchive* archive, const char* fileName, const char* entryName);
// The same for a file already open (fd, readable, a regular file), read from
// its start whatever its offset: a caller that checked the file it opened
// archives exactly that file, whatever its name leads to meanwhile.
int ZipAddOpenFile(ZipArchive* archive, int fd, const char* entryName);
// Writes the central directory, closes the archive and frees the holder; 1
// when that succeeded, 0 on failure or for null.
int ZipClose(ZipArchive* archive);
// The local last-write time of a file as a DOS stamp (date << 16 | time); 0
// when the file can't be found or its year lies outside 1980-2107.
uint32_t FileDosTime(const char* path);
