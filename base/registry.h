// Registry settings: a general layer over the registry stand-in (values
// addressed as a base key plus a name that may carry subkeys), and typed
// settings under the system's own key, read per user first and machine-wide
// second.
//
// Every function leaves the error code of its last step as the thread's last
// error: 87 for a missing argument, 234 when a buffer or list has no room,
// otherwise the store's own result (2 not found, 5 access denied, 259 no more
// items ...).
#pragma once
#include <cstddef>
#include <cstdint>

#include "registry_store.h"

// The system's own key below both roots.
constexpr const char* REGISTRY_BASE_KEY = "SOFTWARE\\ORLIAN SYSTEMA\\KOVARX";

// Writes a value root\base\name (name may be "subkey\value"), creating its key
// when needed. A negative size with REG_SZ or REG_EXPAND_SZ means the text's
// length plus its terminating zero. 1 / 0.
int RegistryWrite(HKEY root, const char* base, const char* name, const void* data, int size,
                  uint32_t type);
// Reads a value into buf; the bytes of buf behind the value are zeroed, a
// failed read zeroes all of buf (a missing key leaves it untouched). type may
// be null. 1 / 0.
int RegistryRead(HKEY root, const char* base, const char* name, void* buf, uint32_t size,
                 uint32_t* type);
// Deletes a value. 1 / 0.
int RegistryDeleteValue(HKEY root, const char* base, const char* name);
// Creates a key. 1 / 0.
int RegistryCreateKey(HKEY root, const char* subkey);
// Sets the default value of a key to a text, creating the key. 1 / 0.
int RegistrySetDefault(HKEY root, const char* subkey, const char* text);
// Deletes a key with all its subkeys and values. 1 / 0; a NULL subkey or one
// that names no key ("" or only separators) is refused (87): the root itself
// is never emptied.
int RegistryDeleteTree(HKEY root, const char* subkey);

// Settings under REGISTRY_BASE_KEY. Getters read the user root first, then
// the machine root; setters write the user root when perUser is nonzero, else
// the machine root, and delete the value when given no text, list or data.

// The raw bytes of a value, whatever its kind. 1 / 0.
int RegistryGetString(const char* name, char* buf, uint32_t size);
int RegistryGetBinary(const char* name, void* buf, uint32_t size);
// Stores a text (REG_SZ with its terminating zero). 1 / 0.
int RegistrySetString(int perUser, const char* name, const char* text);
// A list of texts, each ending with a zero, the list with a second one; a
// REG_SZ value reads as a list of one. 0 with 234 when the final zero has no
// room.
int RegistryGetMultiString(const char* name, char* buf, uint32_t size);
// Stores a list of size bytes as REG_MULTI_SZ. 1 / 0.
int RegistrySetMultiString(int perUser, const char* name, const char* list, uint32_t size);
// A 32-bit number; 0 when found in neither root.
uint32_t RegistryGetDword(const char* name);
int RegistrySetDword(int perUser, const char* name, uint32_t value);
// A path in its full form; a relative value counts from the folder of the
// process's executable. buf is untouched when the value is missing. 1 / 0.
int RegistryGetPath(const char* name, char* buf, uint32_t size);
// Stores a path of at most 259 characters, relative when it lies below the
// folder of the process's executable. 1 / 0.
int RegistrySetPath(int perUser, const char* name, const char* path);
int RegistrySetBinary(int perUser, const char* name, const void* data, uint32_t size);
// The text of a secret stored by RegistrySetSecret (a REG_SZ value is taken
// as plain text); out becomes "" on failure. 1 / 0.
int RegistryGetSecret(const char* name, char* out, uint32_t size);
// Stores a text of at most 63 characters as a scrambled 68-byte block. 1 / 0.
int RegistrySetSecret(int perUser, const char* name, const char* text);
// The index-th subkey name of the base key (sub null or "") or of its subkey
// sub, in name order, from the user root when the key is there, else the
// machine root. 0 with 259 after the last one.
int RegistryEnumSubkey(const char* sub, uint32_t index, char* name, uint32_t size);
// Sets the default value of the base key: "KOVA Dialogmanager" in the machine
// root and "KOVA Client" in the user root (the client half alone). The last
// error holds the outcome.
void RegistryInitKeys();
void RegistryInitClientKey();
// Registers the file types .kva, .kvd and .kvp, the base key's default values
// and the environment value KOVAPATH, and stores the version 0x30018. Nonzero
// when the stored version is current or was written.
uint32_t RegisterFileTypes();
