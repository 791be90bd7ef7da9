// The registry stand-in: a persistent store of keys and typed values with a
// machine root and a user root, one SQLite file each.
//
// The machine root lives in the common product folder
// ($KOVA_COMMON_APPDATA/KOVATEL/, default /var/lib/KOVATEL/), the user root
// in the per-user one ($XDG_DATA_HOME/KOVATEL/, default
// ~/.local/share/KOVATEL/); tests point both variables at folders of their
// own. HKEY_CLASSES_ROOT is kept in the machine root below "SOFTWARE\Classes".
//
// Key paths are separated by backslashes; key and value names compare without
// regard to case (ASCII), subkeys enumerate in name order. Every write is one
// transaction, so several processes can share a store. Results are Windows
// error codes (0 success, 2 not found, 5 access denied, 234 more data,
// 259 no more items, 1016 store I/O failed ...), as the registry calls give.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;

// 0 when the key root\subkey exists (a null or empty subkey is the root),
// 2 when it does not.
uint32_t RegStoreOpenKey(HKEY root, const char* subkey);
// Creates root\subkey with every missing key above it; *created (when not
// null) tells whether the key was new.
uint32_t RegStoreCreateKey(HKEY root, const char* subkey, bool* created);
// One value of RegStoreCreateKeyWithValues.
struct RegStoreValue {
  const char* name;
  uint32_t type;
  const void* data;
  uint32_t size;
};
// Creates root\subkey together with its values in one transaction, unless
// the key exists already (then nothing changes and *created is false). A
// failure leaves no trace of the key.
uint32_t RegStoreCreateKeyWithValues(HKEY root, const char* subkey, const RegStoreValue* values,
                                     size_t count, bool* created);
// Sets a value (name null or "" is the key's default value) of an existing key.
uint32_t RegStoreSetValue(HKEY root, const char* subkey, const char* name, uint32_t type,
                          const void* data, uint32_t size);
// Reads a value. *size holds the room of buf on entry and the value's size on
// return; 234 when buf is too small (buf is then unchanged), a null buf only
// asks for the size and kind. type may be null.
uint32_t RegStoreQueryValue(HKEY root, const char* subkey, const char* name, uint32_t* type,
                            void* buf, uint32_t* size);
// Deletes one value of a key.
uint32_t RegStoreDeleteValue(HKEY root, const char* subkey, const char* name);
// The index-th subkey name of root\subkey in name order; 259 past the last.
uint32_t RegStoreEnumKey(HKEY root, const char* subkey, uint32_t index, std::string* name);
// The index-th value name of root\subkey in name order ("" is the default
// value) and its kind (type may be null); 259 past the last.
uint32_t RegStoreEnumValue(HKEY root, const char* subkey, uint32_t index, std::string* name,
                           uint32_t* type);
// Deletes a key without subkeys together with its values; 5 when it still
// has subkeys or is a root.
uint32_t RegStoreDeleteKey(HKEY root, const char* subkey);
// The file that holds a root ("" for an unknown root).
std::string RegStoreFile(HKEY root);
