// Registry settings over the registry stand-in.
#include "registry.h"

#include "files.h"
#include "lasterror.h"
#include "scramble.h"
#include "strhelpers.h"
#include "systhread.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The limit for a joined "base\name" address (it must stay below 260), the size of the path text
// buffers, and the longest stored path (259 characters).
constexpr size_t kMaxPath = 260;
// Secret block layout: two random check bytes, their copy, then the text with its terminator; the
// rest is random filler. The text can therefore hold at most 63 characters (68 - 4 - 1).
constexpr size_t kSecretSize = 68;
constexpr uint32_t kVersion = 0x30018;  // 3.0.24

// Sets the last error and gives 1 for success, else 0.
int Result(uint32_t code) {
  // Every public call ends here, so the last error is always set, including ERROR_SUCCESS on
  // success.
  SetLastError(code);
  return code == ERROR_SUCCESS ? 1 : 0;
}

// Joins base and name as "base\name" and splits the text again at its last
// backslash into key and value name; false when it would not fit in 260.
bool Address(const char* base, const char* name, std::string* key, std::string* value) {
  // A name may itself contain backslashes; splitting at the last one moves its leading parts into
  // the key. For example, base "Software\X" and name "Sub\Val" give key "Software\X\Sub" and value
  // "Val".
  std::string all = std::string(base) + "\\" + name;
  if (all.size() >= kMaxPath) return false;
  // Never npos, since a backslash was always inserted between base and name.
  size_t slash = all.rfind('\\');
  *key = all.substr(0, slash);
  *value = all.substr(slash + 1);
  return true;
}

HKEY SettingsRoot(int perUser) { return perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// A read of the settings: the user root first, then the machine root.
int ReadSetting(const char* name, void* buf, uint32_t size, uint32_t* type) {
  // The machine root is read only when the user read fails, so a user value hides the machine
  // value of the same name. A failed read leaves the buffer zeroed for the second try.
  return RegistryRead(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, name, buf, size, type) ||
         RegistryRead(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, name, buf, size, type);
}

// Writes a setting, or deletes it when there is nothing to write.
int WriteSetting(int perUser, const char* name, const void* data, int size, uint32_t type) {
  // A null data pointer deletes the value; size and type are ignored then.
  if (!data) return RegistryDeleteValue(SettingsRoot(perUser), REGISTRY_BASE_KEY, name);
  return RegistryWrite(SettingsRoot(perUser), REGISTRY_BASE_KEY, name, data, size, type);
}

// Scrambles (unscramble 0) or unscrambles a secret block with the system's
// scrambling key.
void ScrambleBlock(void* data, size_t len, int unscramble) {
  uint8_t key[SCRAMBLE_KEY_SIZE];
  ScrambleKey(key);
  BlowfishCrypt(key, sizeof key, data, len, unscramble);
}

// The folder of the process's executable with its trailing "/", or "".
std::string ExecutableDir() {
  char dir[kMaxPath];
  return ModuleDir(nullptr, dir, sizeof dir) ? std::string(dir) : std::string();
}

// The full form of a path: relative paths count from base; "." and ".."
// parts are resolved by their text, as the system's full-path call does.
std::string FullPath(const std::string& path, const std::string& base) {
  // Example: path "../cfg/a.ini" with base "/opt/kova/bin/" joins to
  // "/opt/kova/bin//../cfg/a.ini". The parts are opt, kova, bin; ".." pops bin, then cfg and a.ini
  // are added, giving "/opt/kova/cfg/a.ini". Empty parts from doubled slashes are dropped, and a
  // ".." at the root does nothing.
  std::string all = !path.empty() && path[0] == '/' ? path : base + "/" + path;
  std::vector<std::string> parts;
  size_t start = 0;
  // The test uses <= so the part after the last slash is also handled, even when it is empty.
  while (start <= all.size()) {
    size_t end = all.find('/', start);
    if (end == std::string::npos) end = all.size();
    std::string part = all.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  // A trailing slash in the input is kept, so a folder stays in folder form; a bare "/" is not
  // doubled.
  if (all.size() > 1 && all.back() == '/' && out != "/") out += "/";
  return out;
}

}  // namespace

int RegistryWrite(HKEY root, const char* base, const char* name, const void* data, int size,
                  uint32_t type) {
  if (!base || !name) return Result(ERROR_INVALID_PARAMETER);
  // A negative size means text: its length plus the terminator is stored. This is allowed only for
  // REG_SZ and REG_EXPAND_SZ with non-null data.
  if (size < 0) {
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || !data) return Result(ERROR_INVALID_PARAMETER);
    size = int(strlen(static_cast<const char*>(data)) + 1);
  }
  std::string key, value;
  if (!Address(base, name, &key, &value)) return Result(ERROR_INVALID_PARAMETER);
  uint32_t e = RegStoreOpenKey(root, key.c_str());
  // A missing key is created; any other open error is returned unchanged.
  if (e == ERROR_FILE_NOT_FOUND) e = RegStoreCreateKey(root, key.c_str(), nullptr);
  if (e) return Result(e);
  return Result(RegStoreSetValue(root, key.c_str(), value.c_str(), type, data, uint32_t(size)));
}

int RegistryRead(HKEY root, const char* base, const char* name, void* buf, uint32_t size,
                 uint32_t* type) {
  if (!base || !name || !buf) return Result(ERROR_INVALID_PARAMETER);
  std::string key, value;
  if (!Address(base, name, &key, &value)) return Result(ERROR_INVALID_PARAMETER);
  uint32_t e = RegStoreOpenKey(root, key.c_str());
  if (e) return Result(e);
  // got is passed in as the buffer size and used by the query as the count of bytes delivered.
  uint32_t got = size;
  e = RegStoreQueryValue(root, key.c_str(), value.c_str(), type, buf, &got);
  unsigned char* bytes = static_cast<unsigned char*>(buf);
  if (e == ERROR_SUCCESS) {
    // The bytes after the delivered value are zeroed, so a short value leaves no older bytes
    // behind. On failure the whole buffer is zeroed.
    memset(bytes + got, 0, size - got);
  } else {
    memset(bytes, 0, size);
  }
  return Result(e);
}

int RegistryDeleteValue(HKEY root, const char* base, const char* name) {
  if (!base || !name) return Result(ERROR_INVALID_PARAMETER);
  std::string key, value;
  if (!Address(base, name, &key, &value)) return Result(ERROR_INVALID_PARAMETER);
  return Result(RegStoreDeleteValue(root, key.c_str(), value.c_str()));
}

int RegistryCreateKey(HKEY root, const char* subkey) {
  if (!subkey) return Result(ERROR_INVALID_PARAMETER);
  return Result(RegStoreCreateKey(root, subkey, nullptr));
}

int RegistrySetDefault(HKEY root, const char* subkey, const char* text) {
  if (!subkey || !text) return Result(ERROR_INVALID_PARAMETER);
  uint32_t e = RegStoreCreateKey(root, subkey, nullptr);
  if (e) return Result(e);
  return Result(RegStoreSetValue(root, subkey, "", REG_SZ, text, uint32_t(strlen(text) + 1)));
}

int RegistryDeleteTree(HKEY root, const char* subkey) {
  // A subkey that names no key ("", "\\") would be the whole root, the event
  // source's registration and every other product's keys with it.
  if (!subkey || subkey[strspn(subkey, "\\")] == '\0' || RegStoreOpenKey(root, subkey) != ERROR_SUCCESS)
    return Result(ERROR_INVALID_PARAMETER);
  std::string child;
  for (;;) {
    // Always index 0: each child is deleted before the next enumeration, so the next child moves
    // up to the front. The loop ends on ERROR_NO_MORE_ITEMS.
    uint32_t e = RegStoreEnumKey(root, subkey, 0, &child);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e) return Result(e);
    std::string path = std::string(subkey) + "\\" + child;
    // Child paths are limited to 520 characters. Any failure deeper down stops the whole deletion,
    // leaving the keys already removed gone.
    if (path.size() >= 2 * kMaxPath || !RegistryDeleteTree(root, path.c_str())) return 0;
  }
  return Result(RegStoreDeleteKey(root, subkey));
}

int RegistryGetString(const char* name, char* buf, uint32_t size) {
  return ReadSetting(name, buf, size, nullptr);
}

int RegistryGetBinary(const char* name, void* buf, uint32_t size) {
  return ReadSetting(name, buf, size, nullptr);
}

int RegistrySetString(int perUser, const char* name, const char* text) {
  // Size -1 stores the text with its terminator; a null text deletes the setting.
  return WriteSetting(perUser, name, text, -1, REG_SZ);
}

int RegistryGetMultiString(const char* name, char* buf, uint32_t size) {
  uint32_t type = REG_NONE;
  if (!ReadSetting(name, buf, size, &type)) return 0;
  // A single text is turned into a one-entry list by adding a second zero. Example: "abc" needs 5
  // bytes; a size of 4 gives ERROR_MORE_DATA. Other value types are returned unchecked with 1.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    size_t len = strnlen(buf, size);
    if (len + 2 > size) return Result(ERROR_MORE_DATA);
    buf[len + 1] = '\0';
  } else if (type == REG_MULTI_SZ) {
    // The list must end with two zeros within the buffer (or be one empty text).
    bool ended = size >= 1 && buf[0] == '\0';
    for (uint32_t i = 1; i < size && !ended; ++i) ended = buf[i] == '\0' && buf[i - 1] == '\0';
    if (!ended) return Result(ERROR_MORE_DATA);
  }
  return 1;
}

int RegistrySetMultiString(int perUser, const char* name, const char* list, uint32_t size) {
  // WriteSetting takes the size as an int, so larger sizes are refused.
  if (size > 0x7fffffffu) return Result(ERROR_INVALID_PARAMETER);
  return WriteSetting(perUser, name, list, int(size), REG_MULTI_SZ);
}

uint32_t RegistryGetDword(const char* name) {
  uint32_t value = 0;
  // A missing value and a stored 0 both give 0.
  return ReadSetting(name, &value, sizeof value, nullptr) ? value : 0;
}

int RegistrySetDword(int perUser, const char* name, uint32_t value) {
  return WriteSetting(perUser, name, &value, sizeof value, REG_DWORD);
}

int RegistryGetPath(const char* name, char* buf, uint32_t size) {
  char text[kMaxPath];
  if (!buf) return Result(ERROR_INVALID_PARAMETER);
  if (!ReadSetting(name, text, sizeof text, nullptr)) return 0;
  // The terminator is forced at the buffer's end, so an overlong stored value is cut there.
  text[kMaxPath - 1] = '\0';
  if (!text[0]) return Result(ERROR_INVALID_NAME);
  for (char* c = text; *c; ++c)
    if (*c == '\\') *c = '/';  // a value written in the system's own form
  std::string base = ExecutableDir();
  // A relative value counts from the executable's folder; "." is used when that folder is unknown.
  std::string full = FullPath(text, base.empty() ? std::string(".") : base);
  // full.size() + 1 bytes are needed, including the terminator.
  if (full.size() + 1 > size) return Result(ERROR_INSUFFICIENT_BUFFER);
  memcpy(buf, full.c_str(), full.size() + 1);
  return Result(ERROR_SUCCESS);
}

int RegistrySetPath(int perUser, const char* name, const char* path) {
  if (!path) return WriteSetting(perUser, name, nullptr, 0, REG_SZ);
  // The text StripExeFolder gives is both the one checked for length and the one stored.
  const char* stored = StripExeFolder(path);
  // A path that would be cut names another file: refused.
  if (strlen(stored) > kMaxPath - 1) return Result(ERROR_FILENAME_EXCED_RANGE);
  return WriteSetting(perUser, name, stored, -1, REG_SZ);
}

int RegistrySetBinary(int perUser, const char* name, const void* data, uint32_t size) {
  if (size > 0x7fffffffu) return Result(ERROR_INVALID_PARAMETER);
  return WriteSetting(perUser, name, data, int(size), REG_BINARY);
}

int RegistryGetSecret(const char* name, char* out, uint32_t size) {
  unsigned char block[kSecretSize];
  uint32_t type = REG_NONE;
  int ok = ReadSetting(name, block, sizeof block, &type);
  // A plain REG_SZ value is returned as it is and is not rewritten in scrambled form.
  if (ok && type == REG_SZ) {
    block[kSecretSize - 1] = 0;
    if (out && size) StrLCopy(out, reinterpret_cast<char*>(block), size);
    return 1;
  }
  if (ok && type == REG_BINARY) {
    ScrambleBlock(block, sizeof block, 1);
    // After unscrambling, bytes 0 and 1 must match bytes 2 and 3 as RegistrySetSecret wrote them.
    // A mismatch (wrong scrambling key or damaged block) gives ERROR_INVALID_DATA.
    if (block[0] == block[2] && block[1] == block[3]) {
      block[kSecretSize - 1] = 0;
      if (out && size) StrLCopy(out, reinterpret_cast<char*>(block + 4), size);
      return 1;
    }
    SetLastError(ERROR_INVALID_DATA);
  } else if (ok) {
    SetLastError(ERROR_INVALID_DATA);
  }
  // On every failure, out is emptied when it can take text.
  if (out && size) out[0] = '\0';
  return 0;
}

int RegistrySetSecret(int perUser, const char* name, const char* text) {
  if (!text) return WriteSetting(perUser, name, nullptr, 0, REG_BINARY);
  // A longer secret would be stored cut and never match again: refused.
  size_t len = strlen(text);
  // At most 63 characters: the 68-byte block minus the 4 check bytes and the terminator.
  if (len > kSecretSize - 5) return Result(ERROR_INVALID_PARAMETER);
  unsigned char block[kSecretSize];
  // The block is filled with random bytes first, so the bytes after the terminator are not
  // predictable. The text is then copied over them.
  RandomBytes(block + 4, kSecretSize - 4);
  memcpy(block + 4, text, len + 1);
  RandomBytes(block, 2);
  block[2] = block[0];
  block[3] = block[1];
  ScrambleBlock(block, sizeof block, 0);
  return WriteSetting(perUser, name, block, int(sizeof block), REG_BINARY);
}

int RegistryEnumSubkey(const char* sub, uint32_t index, char* name, uint32_t size) {
  if (!name || size == 0) return Result(ERROR_INVALID_PARAMETER);
  std::string key = REGISTRY_BASE_KEY;
  if (sub && *sub) key += std::string("\\") + sub;
  // Only one root is listed: the user root when its key opens, else the machine root. The two are
  // never merged.
  HKEY root = RegStoreOpenKey(HKEY_CURRENT_USER, key.c_str()) == ERROR_SUCCESS ? HKEY_CURRENT_USER
                                                                              : HKEY_LOCAL_MACHINE;
  std::string child;
  uint32_t e = RegStoreEnumKey(root, key.c_str(), index, &child);
  if (e) return Result(e);
  if (child.size() + 1 > size) return Result(ERROR_MORE_DATA);
  memcpy(name, child.c_str(), child.size() + 1);
  return Result(ERROR_SUCCESS);
}

void RegistryInitClientKey() { RegistrySetDefault(HKEY_CURRENT_USER, REGISTRY_BASE_KEY, "KOVA Client"); }

void RegistryInitKeys() {
  RegistrySetDefault(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "KOVA Dialogmanager");
  RegistryInitClientKey();
}

uint32_t RegisterFileTypes() {
  uint32_t version = 0;
  // A missing or unreadable version counts as 0, so a first run writes the current version.
  if (!RegistryRead(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Version", &version, sizeof version, nullptr))
    version = 0;

  std::string dir = ExecutableDir();
  char file[kMaxPath] = "";
  ModuleFileName(nullptr, file, sizeof file);
  // The icon is the executable's folder joined with the text ModuleFileName gives, followed by
  // ",0". The results of these writes are not checked.
  std::string icon = dir + file + ",0";
  const char* classes[][2] = {
      {".kva", "KOVA.Adapter"},   {"KOVA.Adapter", "KOVA Adapter"},
      {"KOVA.Adapter\\DefaultIcon", icon.c_str()},
      {".kvd", "KOVA.Dialog"},    {"KOVA.Dialog", "KOVA Dialog"},
      {"KOVA.Dialog\\DefaultIcon", icon.c_str()},
      {".kvp", "KOVA.Profil"},    {"KOVA.Profil", "KOVA Profil"},
      {"KOVA.Profil\\DefaultIcon", icon.c_str()},
  };
  // Each extension is mapped to its class, and each class gets a display name and a default icon
  // under HKEY_CLASSES_ROOT.
  for (const auto& c : classes) RegistrySetDefault(HKEY_CLASSES_ROOT, c[0], c[1]);
  RegistryInitKeys();
  RegistryWrite(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                "KOVAPATH", dir.c_str(), -1, REG_SZ);
  // When the stored version differs, the new one is written and the result is 1 or 0 from that
  // write. Otherwise the stored version number itself is returned.
  if (version != kVersion) {
    uint32_t v = kVersion;
    return uint32_t(RegistryWrite(HKEY_LOCAL_MACHINE, REGISTRY_BASE_KEY, "Version", &v, sizeof v, REG_DWORD));
  }
  return version;
}
