// INI files as the private-profile functions keep them: "[section]" lines
// and "key=value" lines, names compared without case, values trimmed and
// stripped of one pair of enclosing quotes, line ends kept as they are (new
// lines end in CRLF). Every change rewrites the file whole under a lock and
// replaces it in one rename, so readers and writers in many processes at
// once always see a complete file.
//
// A change is made only when the process may write the file: a profile that
// is read-only for it is left alone at once. The lock is taken on the
// file's folder, which anyone who may read the folder can lock too: a lock
// that another process keeps past the patience is waited for once per
// process and folder, reported through the lock note, and the change is
// made without it; later changes there only try the lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 1 and *value when the key exists; 0 when the file, section or key is
// missing.
int IniRead(const std::string& path, const char* section, const char* key, std::string* value);
// Sets key=value, creating file, section and key as needed; a null value
// deletes the key. 1 on success (also when nothing had to change), 0 with
// the last error set (ERROR_ACCESS_DENIED at once, without a wait, when the
// process may neither make a new file in the folder nor write the file).
int IniWrite(const std::string& path, const char* section, const char* key, const char* value);
// Creates key=value only when the key is missing (decided under the lock).
int IniAddMissing(const std::string& path, const char* section, const char* key,
                  const char* value);
// The key names of a section in file order; empty when missing.
std::vector<std::string> IniKeys(const std::string& path, const char* section);
// Reads size bytes kept as hexadecimal digits with a checksum byte; 1 when
// present with the right length and checksum.
int IniReadStruct(const std::string& path, const char* section, const char* key, void* data,
                  size_t size);
// Writes size bytes as hexadecimal digits with a checksum byte.
int IniWriteStruct(const std::string& path, const char* section, const char* key,
                   const void* data, size_t size);
// Called when another process kept the lock of a file's folder past the
// patience (the change then went on without it): the folder and the time
// waited. Once per process and folder.
using IniLockNote = void (*)(const char* folder, uint32_t waitedMs);
// Sets the lock note; null for none.
void IniSetLockNote(IniLockNote note);
