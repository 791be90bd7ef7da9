// The profile "kova.kvp": the local INI configuration file, found once per
// process (beside the executable, one or two folders above it, in the
// product folder, else in a folder private to the user: the temp folder when
// only the user may write to it, else the user's application-data folder;
// never the shared temp folder, where anyone could plant one). Every reader writes a missing
// key back with an empty value when the process may write the profile, so
// that after a first run the file lists every key the system asks for; a
// value already in the file is never changed by a read. A lock on the
// profile's folder that another process keeps costs one bounded wait per
// process, with a warning in the log. A null section means "main".
#pragma once
#include <cstddef>
#include <cstdint>

// Finds the profile once per process; name null means "kova.kvp". Later
// calls change nothing. Always 1.
int ProfileInit(const char* name);
// The profile path, finding the profile first when needed; empty when there
// is none (no profile found and no private folder to make one in).
const char* ProfileFileName();

// The value (cut to size - 1), or the empty text; returns buf.
char* ProfileGetString(const char* section, const char* key, char* buf, size_t size);
// The value as a full path: empty stays empty; an absolute value stays as it
// is; a relative one is put behind the folder main.basedir (written with or
// without its final "/"; the current folder when it is empty) with every "\"
// made "/". A path that does not fit in size gives the empty text (logged).
// Returns buf.
char* ProfileGetPath(const char* section, const char* key, char* buf, size_t size);
// The value as a folder: ProfileGetPath's full path, ending with "/" whether
// or not the value does ("/srv/kova" and "/srv/kova/" name one folder), so
// that a file name can be appended. Empty stays empty. Every folder setting
// is read with it; main.basedir is taken the same way.
char* ProfileGetFolder(const char* section, const char* key, char* buf, size_t size);
// 1 for "yes", 0 for "no" or empty (any case); any other value is logged and
// gives 0.
int ProfileGetBool(const char* section, const char* key);
// The decimal value (leading blanks and a sign allowed, stopping at the first
// non-digit); a text that gives 0 without being empty or "0" is logged.
int ProfileGetInt(const char* section, const char* key);
int64_t ProfileGetInt64(const char* section, const char* key);
// A secret kept scrambled in the file; a plain value found there is
// replaced by its scrambled form. Returns buf.
char* ProfileGetSecret(const char* section, const char* key, char* buf, size_t size);
// size bytes kept as hexadecimal digits with a checksum; 1 when present and
// intact. No write-back.
int ProfileGetStruct(const char* section, const char* key, void* data, size_t size);

void ProfileSetString(const char* section, const char* key, const char* value);
// Writes "yes" for a nonzero flag, else "no".
void ProfileSetBool(const char* section, const char* key, int flag);
void ProfileSetInt(const char* section, const char* key, int value);
void ProfileSetUInt64(const char* section, const char* key, uint64_t value);
// Writes a path, relative to main.basedir (else the executable's folder)
// when it lies below it.
void ProfileSetPath(const char* section, const char* key, const char* path);
// Writes a value (at most 31 characters) scrambled; an empty value as empty.
void ProfileSetSecret(const char* section, const char* key, const char* value);
// Writes size bytes as hexadecimal digits with a checksum; 1 on success.
int ProfileSetStruct(const char* section, const char* key, const void* data, size_t size);
// Deletes every key of the section whose value is empty.
void ProfileRemoveEmptyKeys(const char* section);
// main.name of the given profile file (127 characters at most), written
// back there when missing; the text stays valid until the calling thread's
// next call.
const char* ProfileReadName(const char* file);
// Appends name, or "kova.kvp" for null, to the text in buf.
void ProfileAppendFileName(char* buf, size_t size, const char* name);
