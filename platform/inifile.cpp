#include "inifile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lasterror.h"
#include "sharedfile.h"

namespace {

std::atomic<IniLockNote> g_lockNote{nullptr};

// The folder whose lock another process kept past the patience: later
// changes there only try the lock once.
PlatformLockMemo g_stuckFolder;

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n" or "" (last line without one)
};

struct Parsed {
  std::vector<Line> lines;
};

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The section a line opens, or false.
bool SectionOf(const std::string& text, std::string* name) {
  std::string t = Trimmed(text);
  if (t.empty() || t[0] != '[') return false;
  size_t close = t.find(']');
  *name = Trimmed(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

// The key of a "key=value" line and its raw value, or false.
bool KeyOf(const std::string& text, std::string* key, std::string* value) {
  std::string t = Trimmed(text);
  if (t.empty() || t[0] == ';' || t[0] == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = Trimmed(t.substr(0, eq));
  if (value) *value = t.substr(eq + 1);
  return true;
}

std::string Unquoted(const std::string& raw) {
  std::string v = Trimmed(raw);
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    v = v.substr(1, v.size() - 2);
  return v;
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Reads the file whole; *exists false (and true returned) when it is
// missing. Only a regular file is read: a FIFO or device at the name is
// refused at once, never waited on.
bool Load(const std::string& path, Parsed* out, bool* exists) {
  *exists = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    close(fd);
    return false;
  }
  *exists = true;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastErrorFromErrno(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  close(fd);
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    Line line;
    if (nl == std::string::npos) {
      line.text = data.substr(start);
      start = data.size();
    } else {
      size_t end = nl;
      if (end > start && data[end - 1] == '\r') {
        end--;
        line.end = "\r\n";
      } else {
        line.end = "\n";
      }
      line.text = data.substr(start, end - start);
      start = nl + 1;
    }
    out->lines.push_back(std::move(line));
  }
  return true;
}

// Index range [first, last) of a section's body; false when missing.
bool FindSection(const Parsed& p, const char* section, size_t* first, size_t* last) {
  for (size_t i = 0; i < p.lines.size(); i++) {
    std::string name;
    if (SectionOf(p.lines[i].text, &name) && Same(name, section)) {
      size_t j = i + 1;
      std::string other;
      while (j < p.lines.size() && !SectionOf(p.lines[j].text, &other)) j++;
      *first = i + 1;
      *last = j;
      return true;
    }
  }
  return false;
}

// Index of the key's line in a section, or -1.
long FindKey(const Parsed& p, size_t first, size_t last, const char* key, std::string* value) {
  for (size_t i = first; i < last; i++) {
    std::string k;
    if (KeyOf(p.lines[i].text, &k, value) && Same(k, key)) return long(i);
  }
  return -1;
}

std::string Serialise(const Parsed& p) {
  std::string s;
  for (const Line& l : p.lines) s += l.text + l.end;
  return s;
}

// Applies a change to key; false when nothing changes.
bool Change(Parsed* p, const char* section, const char* key, const char* value, bool onlyMissing) {
  size_t first, last;
  if (!FindSection(*p, section, &first, &last)) {
    if (!value) return false;
    if (!p->lines.empty() && p->lines.back().end.empty()) p->lines.back().end = "\r\n";
    p->lines.push_back({"[" + std::string(section) + "]", "\r\n"});
    p->lines.push_back({std::string(key) + "=" + value, "\r\n"});
    return true;
  }
  std::string old;
  long at = FindKey(*p, first, last, key, &old);
  if (at >= 0) {
    if (onlyMissing) return false;
    if (!value) {
      p->lines.erase(p->lines.begin() + at);
      return true;
    }
    std::string storedKey;
    KeyOf(p->lines[size_t(at)].text, &storedKey, nullptr);
    std::string text = storedKey + "=" + value;
    if (text == p->lines[size_t(at)].text) return false;
    p->lines[size_t(at)].text = text;
    return true;
  }
  if (!value) return false;
  // behind the section's last non-blank line
  size_t pos = last;
  while (pos > first && Trimmed(p->lines[pos - 1].text).empty()) pos--;
  if (pos > 0 && p->lines[pos - 1].end.empty()) p->lines[pos - 1].end = "\r\n";
  p->lines.insert(p->lines.begin() + long(pos), Line{std::string(key) + "=" + value, "\r\n"});
  return true;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteFd(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetLastErrorFromErrno(n < 0 ? errno : ENOSPC);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// Replaces the file by data: a new file beside it, renamed over it.
bool Replace(const std::string& path, const std::string& data, bool existed) {
  struct stat st {};
  mode_t mode;
  if (existed && stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode = kSharedFileMode;  // whatever the umask
  }
  std::string tmpl = path + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    // A folder we may not create files in, but a file we may write: write
    // it in place (still under the lock).
    int err = errno;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
      SetLastErrorFromErrno(err);
      return false;
    }
    bool ok = WriteFd(fd, data);
    return close(fd) == 0 && ok;
  }
  fchmod(fd, mode);
  if (existed) (void)!fchown(fd, uid_t(-1), st.st_gid);
  bool ok = WriteFd(fd, data);
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    ok = false;
  }
  if (!ok) unlink(tmpl.c_str());
  return ok;
}

// Holds an exclusive lock on the file's folder while a change is made, so
// that read-modify-write cycles of several processes follow one another.
// A lock that stays taken for long (anyone who may read a shared folder may
// lock it) is given up on: the change is then made without it, which may
// lose a concurrent change but never leaves a broken file. That costs one
// wait per process and folder; later changes only try the lock once.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    const std::string folder = FolderOf(path);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    uint32_t waited;
    PlatformLockWaitOnce(fd_, PLATFORM_LOCK_EXCLUSIVE, &g_stuckFolder, &waited);
    if (waited == 0) return;
    if (IniLockNote note = g_lockNote.load()) note(folder.c_str(), waited);
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether the process may make a change at all (with its effective ids, as
// Replace will try): a new file in the folder, or else the file written in
// place.
bool MayWrite(const std::string& path) {
  if (faccessat(AT_FDCWD, FolderOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

int Modify(const std::string& path, const char* section, const char* key, const char* value,
           bool onlyMissing) {
  // A line break in a name or value would add lines of its own to the file.
  auto oneLine = [](const char* s) { return !s || !strpbrk(s, "\r\n"); };
  if (!section || !key || !*key || !oneLine(section) || !oneLine(key) || !oneLine(value)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A profile the process may not write (beside the programs, say) is never
  // changed: no wait for its folder's lock.
  if (!MayWrite(path)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  FolderLock lock(path);
  Parsed p;
  bool existed;
  if (!Load(path, &p, &existed)) return 0;
  if (!Change(&p, section, key, value, onlyMissing)) return 1;
  return Replace(path, Serialise(p), existed) ? 1 : 0;
}

}  // namespace

int IniRead(const std::string& path, const char* section, const char* key, std::string* value) {
  if (!section || !key) return 0;
  Parsed p;
  bool existed;
  if (!Load(path, &p, &existed) || !existed) return 0;
  size_t first, last;
  if (!FindSection(p, section, &first, &last)) return 0;
  std::string raw;
  if (FindKey(p, first, last, key, &raw) < 0) return 0;
  if (value) *value = Unquoted(raw);
  return 1;
}

int IniWrite(const std::string& path, const char* section, const char* key, const char* value) {
  return Modify(path, section, key, value, false);
}

int IniAddMissing(const std::string& path, const char* section, const char* key,
                  const char* value) {
  return Modify(path, section, key, value ? value : "", true);
}

std::vector<std::string> IniKeys(const std::string& path, const char* section) {
  std::vector<std::string> keys;
  Parsed p;
  bool existed;
  size_t first, last;
  if (!section || !Load(path, &p, &existed) || !FindSection(p, section, &first, &last))
    return keys;
  for (size_t i = first; i < last; i++) {
    std::string k;
    if (KeyOf(p.lines[i].text, &k, nullptr)) keys.push_back(k);
  }
  return keys;
}

int IniReadStruct(const std::string& path, const char* section, const char* key, void* data,
                  size_t size) {
  std::string v;
  if (!data || !IniRead(path, section, key, &v) || v.size() != 2 * size + 2) return 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes(size + 1);
  for (size_t i = 0; i <= size; i++) {
    int hi = hex(v[2 * i]), lo = hex(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    bytes[i] = uint8_t(hi * 16 + lo);
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < size; i++) sum = uint8_t(sum + bytes[i]);
  if (sum != bytes[size]) return 0;
  if (size) memcpy(data, bytes.data(), size);
  return 1;
}

int IniWriteStruct(const std::string& path, const char* section, const char* key,
                   const void* data, size_t size) {
  if (!data && size) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  uint8_t sum = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; i++) {
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
    sum = uint8_t(sum + p[i]);
  }
  text += kDigits[sum >> 4];
  text += kDigits[sum & 15];
  return IniWrite(path, section, key, text.c_str());
}

void IniSetLockNote(IniLockNote note) { g_lockNote.store(note); }
