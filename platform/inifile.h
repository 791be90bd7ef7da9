// INI files as the private-profile functions keep them: "[section]" lines
// and "key=value" lines, names compared without case, values trimmed and
// stripped of one pair of enclosing quotes, line ends kept as they are (new
// lines end in CRLF). Every change rewrites the file whole under a lock and
// replaces it in one rename, so readers and writers in many processes at
// once always see a complete file.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// 1 and *value when the key exists; 0 when the file, section or key is
// missing.
int IniRead(const std::string& path, const char* section, const char* key, std::string* value);
// Sets key=value, creating file, section and key as needed; a null value
// deletes the key. 1 on success (also when nothing had to change), 0 with
// the last error set.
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
