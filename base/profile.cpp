#include "profile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "appdata.h"
#include "files.h"
#include "inifile.h"
#include "log.h"
#include "scramble.h"
#include "strhelpers.h"
#include "systhread.h"

namespace {

constexpr const char* kDefaultName = "kova.kvp";
constexpr size_t kSecretBlock = 32;

// Made on first use and never destroyed: a library's start-up code may read
// the profile before its static objects exist, and a log writer may still
// read it while they are being torn down.
std::string& FoundPath() {
  static std::string* path = new std::string;
  return *path;
}
std::string& CachedBaseFolder() {
  static std::string* folder = new std::string;
  return *folder;
}

std::once_flag g_found;
std::mutex g_baseGuard;

const char* Section(const char* section) { return section ? section : "main"; }

// A lock on the profile's folder that another process kept past the
// patience: said once per process and folder.
void NoteLockedFolder(const char* folder, uint32_t waitedMs) {
  Log("warning: profile: the folder %s stayed locked by another process for %u ms; "
      "writing without its lock", folder, unsigned(waitedMs));
}

const std::string& Path() {
  ProfileInit(nullptr);
  return FoundPath();
}

// Reads a value with the reader's width; a missing key is written back empty.
std::string ReadValue(const char* section, const char* key, size_t width) {
  section = Section(section);
  std::string value;
  if (!key || Path().empty()) return value;
  if (!IniRead(Path(), section, key, &value)) IniAddMissing(Path(), section, key, "");
  if (width > 0 && value.size() > width - 1) value.resize(width - 1);
  return value;
}

bool IsAbsolute(const std::string& v) {
  if (v.empty()) return false;
  if (v[0] == '/' || v[0] == '\\') return true;
  unsigned char c = static_cast<unsigned char>(v[0]);
  return v.size() >= 2 && v[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

std::string BaseFolder() {
  std::lock_guard<std::mutex> g(g_baseGuard);
  if (CachedBaseFolder().empty()) CachedBaseFolder() = ReadValue("main", "basedir", 260);
  return CachedBaseFolder();
}

bool ParseInteger(const std::string& text, long long* out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (v > (LLONG_MAX - (*p - '0')) / 10) overflow = true;
    if (!overflow) v = v * 10 + (*p - '0');
  }
  if (overflow) v = LLONG_MAX;
  *out = negative ? -v : v;
  return true;
}

long long ReadInteger(const char* section, const char* key, size_t width) {
  std::string text = ReadValue(section, key, width);
  long long v = 0;
  ParseInteger(text, &v);
  if (v == 0 && !text.empty() && text != "0")
    Log("error: config: %s.%s is not a number", Section(section), key ? key : "");
  return v;
}

void Copy(const std::string& value, char* buf, size_t size) {
  if (buf && size) StrLCopy(buf, value.c_str(), size);
}

}  // namespace

int ProfileInit(const char* name) {
  std::call_once(g_found, [name] {
    IniSetLockNote(NoteLockedFolder);
    std::string file = name ? name : kDefaultName;
    std::string candidates[5];
    char dir[260];
    if (ModuleDir(nullptr, dir, sizeof dir)) {
      candidates[0] = std::string(dir) + file;
      candidates[1] = std::string(dir) + "../" + file;
      candidates[2] = std::string(dir) + "../../" + file;
    }
    char product[260];
    if (AppDataDir(product, sizeof product, LOG_MODE_COMMON)) candidates[3] = product + file;
    // The last place is a folder of this user's own, which nobody else can
    // plant a profile in: the temp folder when it is private (TMPDIR set to
    // a folder of the user's), else the user's application-data folder.
    // The shared temp folder is never searched. Without either there is no
    // profile: every value reads empty and nothing is written.
    std::string own = PlatformTempDir();
    if (!PlatformFolderPrivate(own)) own = PlatformUserAppData();
    if (PlatformFolderPrivate(own)) candidates[4] = own + (own.back() == '/' ? "" : "/") + file;
    FoundPath() = candidates[4];
    for (const std::string& c : candidates) {
      if (!c.empty() && FileExists(c.c_str())) {
        FoundPath() = c;
        break;
      }
    }
  });
  return 1;
}

const char* ProfileFileName() { return Path().c_str(); }

char* ProfileGetString(const char* section, const char* key, char* buf, size_t size) {
  Copy(ReadValue(section, key, size), buf, size);
  return buf;
}

namespace {

// A folder with its final separator: "/srv/kova" and "/srv/kova/" are one
// folder, and names are appended to it. Empty stays empty.
std::string WithFinalSeparator(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The value of a path key as a full path (see ProfileGetPath), uncut;
// asFolder adds the final separator.
std::string FullPath(const char* section, const char* key, bool asFolder) {
  std::string value = ReadValue(section, key, 0);
  if (value.size() > 259) return std::string(size_t(PATH_MAX), 'x');  // refused below, never cut
  std::string path;
  if (value.empty() || IsAbsolute(value)) {
    path = value;
  } else {
    std::string base = BaseFolder();
    if (!base.empty()) {
      path = WithFinalSeparator(base) + value;
    } else {
      char cwd[PATH_MAX];
      path = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + value : value;
    }
    for (char& c : path)
      if (c == '\\') c = '/';
  }
  return asFolder ? WithFinalSeparator(path) : path;
}

// Copies a path of a key into buf; one longer than 259 characters, or than
// buf takes, gives the empty text with a log line.
char* CopyPath(const char* section, const char* key, std::string path, char* buf, size_t size) {
  if (path.size() > 259 || (buf && size && path.size() >= size)) {
    Log("error: config: %s.%s gives a path longer than %u characters", Section(section),
        key ? key : "", unsigned((size && size < 260 ? size : 260) - 1));
    path.clear();
  }
  Copy(path, buf, size);
  return buf;
}

}  // namespace

char* ProfileGetPath(const char* section, const char* key, char* buf, size_t size) {
  return CopyPath(section, key, FullPath(section, key, false), buf, size);
}

char* ProfileGetFolder(const char* section, const char* key, char* buf, size_t size) {
  return CopyPath(section, key, FullPath(section, key, true), buf, size);
}

int ProfileGetBool(const char* section, const char* key) {
  std::string v = ReadValue(section, key, 16);
  if (strcasecmp(v.c_str(), "yes") == 0) return 1;
  if (v.empty() || strcasecmp(v.c_str(), "no") == 0) return 0;
  Log("error: config: %s.%s is not 'yes', 'no' or empty", Section(section), key ? key : "");
  return 0;
}

int ProfileGetInt(const char* section, const char* key) {
  long long v = ReadInteger(section, key, 16);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

int64_t ProfileGetInt64(const char* section, const char* key) {
  return int64_t(ReadInteger(section, key, 64));
}

char* ProfileGetSecret(const char* section, const char* key, char* buf, size_t size) {
  section = Section(section);
  uint8_t keyBytes[SCRAMBLE_KEY_SIZE];
  ScrambleKey(keyBytes);
  char block[kSecretBlock];
  if (Path().empty()) key = nullptr;  // no profile: the empty text
  if (key && IniReadStruct(Path(), section, key, block, sizeof block)) {
    BlowfishCrypt(keyBytes, sizeof keyBytes, block, sizeof block, 1);
  } else {
    std::string plain;
    if (key && IniRead(Path(), section, key, &plain)) {
      if (plain.size() > kSecretBlock - 1) {
        // Storing it scrambled would cut it: the file keeps it as it is.
        Log("error: config: %s.%s is longer than %u characters", section, key,
            unsigned(kSecretBlock - 1));
      } else if (!plain.empty()) {
        RandomBytes(block, sizeof block);
        memcpy(block, plain.c_str(), plain.size() + 1);
        char scrambled[kSecretBlock];
        memcpy(scrambled, block, sizeof block);
        BlowfishCrypt(keyBytes, sizeof keyBytes, scrambled, sizeof scrambled, 0);
        IniWriteStruct(Path(), section, key, scrambled, sizeof scrambled);
        memset(scrambled, 0, sizeof scrambled);
      }
    } else if (key) {
      IniAddMissing(Path(), section, key, "");
    }
    memset(block, 0, sizeof block);
    StrLCopy(block, plain.c_str(), sizeof block);
  }
  block[kSecretBlock - 1] = 0;
  Copy(block, buf, size);
  memset(block, 0, sizeof block);
  memset(keyBytes, 0, sizeof keyBytes);
  return buf;
}

int ProfileGetStruct(const char* section, const char* key, void* data, size_t size) {
  if (!key) return 0;
  return !Path().empty() && IniReadStruct(Path(), Section(section), key, data, size);
}

void ProfileSetString(const char* section, const char* key, const char* value) {
  if (key && !Path().empty()) IniWrite(Path(), Section(section), key, value ? value : "");
}

void ProfileSetBool(const char* section, const char* key, int flag) {
  ProfileSetString(section, key, flag ? "yes" : "no");
}

void ProfileSetInt(const char* section, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  ProfileSetString(section, key, text);
}

void ProfileSetUInt64(const char* section, const char* key, uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  ProfileSetString(section, key, text);
}

void ProfileSetPath(const char* section, const char* key, const char* path) {
  if (!path) path = "";
  std::string base = WithFinalSeparator(BaseFolder());
  if (base.empty()) {
    char dir[260];
    if (ModuleDir(nullptr, dir, sizeof dir)) base = WithFinalSeparator(dir);
  }
  const char* rest = path;
  // Compared with case: another spelling is another folder here.
  if (!base.empty() && strncmp(path, base.c_str(), base.size()) == 0) rest += base.size();
  if (strlen(rest) > 259) {
    Log("error: config: %s.%s: path longer than 259 characters not written", Section(section),
        key ? key : "");
    return;
  }
  ProfileSetString(section, key, rest);
}

void ProfileSetSecret(const char* section, const char* key, const char* value) {
  if (!key || Path().empty()) return;
  if (!value || !*value) {
    ProfileSetString(section, key, "");
    return;
  }
  char block[kSecretBlock];
  RandomBytes(block, sizeof block);
  StrLCopy(block, value, sizeof block);
  uint8_t keyBytes[SCRAMBLE_KEY_SIZE];
  ScrambleKey(keyBytes);
  BlowfishCrypt(keyBytes, sizeof keyBytes, block, sizeof block, 0);
  IniWriteStruct(Path(), Section(section), key, block, sizeof block);
  memset(keyBytes, 0, sizeof keyBytes);
}

int ProfileSetStruct(const char* section, const char* key, const void* data, size_t size) {
  if (!key || Path().empty()) return 0;
  return IniWriteStruct(Path(), Section(section), key, data, size);
}

void ProfileRemoveEmptyKeys(const char* section) {
  section = Section(section);
  if (Path().empty()) return;
  for (const std::string& key : IniKeys(Path(), section)) {
    if (ReadValue(section, key.c_str(), 260).empty())
      IniWrite(Path(), section, key.c_str(), nullptr);
  }
}

const char* ProfileReadName(const char* file) {
  thread_local char name[128];
  name[0] = 0;
  if (!file) return name;
  IniSetLockNote(NoteLockedFolder);
  std::string value;
  if (!IniRead(file, "main", "name", &value)) IniAddMissing(file, "main", "name", "");
  StrLCopy(name, value.c_str(), sizeof name);
  return name;
}

void ProfileAppendFileName(char* buf, size_t size, const char* name) {
  StrLCat(buf, name ? name : kDefaultName, size);
}
