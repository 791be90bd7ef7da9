// System and process helpers on Linux: /proc, /etc/os-release, the password
// database and the version notes our own files carry.
#include "sysinfo.h"

#include "clock.h"
#include "lasterror.h"
#include "log.h"
#include "strhelpers.h"
#include "systhread.h"

#include <cerrno>
#include <cpuid.h>
#include <dirent.h>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// Set by ReadVersionNote whenever an opened file yields no note, including a short or non-ELF
// file, instead of an errno code.
constexpr uint32_t kResourceTypeNotFound = 1813;  // the file has no version note
constexpr uint32_t kNoSuchPrivilege = 1313;
constexpr uint32_t kNotAllAssigned = 1300;

// Writes a description line as the three description functions do.
void Describe(FILE* file, char* buf, size_t size, const char* logFormat, const char* bufPrefix,
              const std::string& text) {
  // Output goes to the file or to the log, never both. The buffer copy is made either way, so a
  // caller may pass a file and a buffer together.
  if (file) {
    fprintf(file, "%s\n", text.c_str());
  } else {
    Log(logFormat, text.c_str());
  }
  // The buffer gets bufPrefix before the text, while the file and the log get the bare text;
  // StrLCopy limits the copy to size.
  if (buf && size) {
    std::string b = std::string(bufPrefix) + text;
    StrLCopy(buf, b.c_str(), size);
  }
}

// Trim and TrimCollapseBlanks work in place on a C string, so the text is copied into a
// NUL-terminated vector first. Returning b.data() ends the result at the first NUL.
std::string Trimmed(std::string s, bool collapse) {
  std::vector<char> b(s.begin(), s.end());
  b.push_back('\0');
  if (collapse) {
    TrimCollapseBlanks(b.data());
  } else {
    Trim(b.data());
  }
  return b.data();
}

// The value of "key: value" lines of /proc/cpuinfo.
std::string CpuInfoValue(const std::string& line) {
  // Returns everything after the first colon, leading blank included, which callers strip with
  // Trimmed. A line without a colon gives an empty string.
  size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

std::string UserName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // Looks up the effective user reentrantly into a 4096-byte buffer. A failed or empty lookup
  // gives the numeric user ID as text, e.g. "1000".
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
  return std::to_string(geteuid());
}

std::string ComputerName() {
  char host[256] = "";
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates it.
  if (gethostname(host, sizeof host - 1) != 0) return "localhost";
  std::string h = host;
  // Only the first label of a dotted name is kept, so "build7.example.org" becomes "build7".
  h = h.substr(0, h.find('.'));
  return h.substr(0, 15);  // a computer name has at most 15 characters
}

// Reads count bytes at offset; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, void* buf, size_t count) {
  // pread may return fewer bytes than asked, so it repeats from the advanced offset. A return of 0
  // (end of file) or -1 gives false with buf partly filled.
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, count - done, off_t(offset + done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Looks for our version note in one note area; true with desc filled.
bool FindNoteIn(int fd, uint64_t offset, uint64_t size, uint32_t desc[4]) {
  // Areas over 1 MiB are refused before allocating, since the size comes from the file's own
  // headers.
  if (size > (1u << 20)) return false;
  std::vector<unsigned char> area(size);
  if (!ReadAt(fd, offset, area.data(), area.size())) return false;
  size_t pos = 0;
  // Each note is a 12-byte header (name size, descriptor size, type) followed by name and
  // descriptor, each padded to a multiple of 4. With namesz 5 and descsz 16, the name is at
  // pos+12, the descriptor at pos+20 and the next note at pos+36.
  while (pos + 12 <= area.size()) {
    uint32_t namesz, descsz, type;
    memcpy(&namesz, &area[pos], 4);
    memcpy(&descsz, &area[pos + 4], 4);
    memcpy(&type, &area[pos + 8], 4);
    size_t name = pos + 12;
    size_t data = name + ((uint64_t(namesz) + 3) & ~uint64_t(3));
    size_t next = data + ((uint64_t(descsz) + 3) & ~uint64_t(3));
    // A size field larger than the area, or a note running past its end, stops the scan before
    // anything outside area is read.
    if (namesz > area.size() || descsz > area.size() || next > area.size()) return false;
    // Matches only a 5-byte name equal to "KOVA" plus its NUL, type 1 and exactly 16 descriptor
    // bytes, which are taken as four 32-bit words.
    if (namesz == 5 && memcmp(&area[name], "KOVA", 5) == 0 && type == 1 && descsz == 16) {
      memcpy(desc, &area[data], 16);
      return true;
    }
    pos = next;
  }
  return false;
}

// Finds the version note of an ELF file through its note segments, or its
// note sections when it has no segments.
template <typename Ehdr, typename Phdr, typename Shdr>
bool FindNote(int fd, uint32_t desc[4]) {
  Ehdr eh;
  if (!ReadAt(fd, 0, &eh, sizeof eh)) return false;
  // Program headers are used when present with the expected entry size, and then sections are
  // never tried. Only a file without usable program headers is searched through its section
  // headers.
  if (eh.e_phnum && eh.e_phentsize == sizeof(Phdr)) {
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
      Phdr ph;
      if (!ReadAt(fd, eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph)) return false;
      if (ph.p_type == PT_NOTE && FindNoteIn(fd, ph.p_offset, ph.p_filesz, desc)) return true;
    }
    return false;
  }
  if (eh.e_shnum && eh.e_shentsize == sizeof(Shdr)) {
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Shdr sh;
      if (!ReadAt(fd, eh.e_shoff + uint64_t(i) * sizeof sh, &sh, sizeof sh)) return false;
      if (sh.sh_type == SHT_NOTE && FindNoteIn(fd, sh.sh_offset, sh.sh_size, desc)) return true;
    }
  }
  return false;
}

bool ReadVersionNote(const char* path, uint32_t desc[4]) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  unsigned char ident[EI_NIDENT];
  bool found = false;
  // Only little-endian files are searched, because note fields are copied without byte swapping. A
  // class other than 32 or 64 bits leaves found false.
  if (ReadAt(fd, 0, ident, sizeof ident) && memcmp(ident, ELFMAG, SELFMAG) == 0 &&
      ident[EI_DATA] == ELFDATA2LSB) {
    if (ident[EI_CLASS] == ELFCLASS32) found = FindNote<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, desc);
    if (ident[EI_CLASS] == ELFCLASS64) found = FindNote<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, desc);
  }
  close(fd);
  if (!found) SetLastError(kResourceTypeNotFound);
  return found;
}

struct Privilege {
  const char* name;
  int capability;
};
// The privilege names EnablePrivilege accepts, each mapped to one Linux capability and matched
// without regard to case.
const Privilege kPrivileges[] = {
    {"SeShutdownPrivilege", CAP_SYS_BOOT},
    {"SeDebugPrivilege", CAP_SYS_PTRACE},
    {"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {"SeTakeOwnershipPrivilege", CAP_FOWNER},
    {"SeSystemtimePrivilege", CAP_SYS_TIME},
    {"SeIncreaseBasePriorityPrivilege", CAP_SYS_NICE},
};

}  // namespace

void LogSystemError(const char* prefix, uint32_t code) {
  char text[512] = "";
  SystemErrorText(code, text, sizeof text);
  char line[640];
  // Codes above 0x80000000 appear as eight hex digits, all others in decimal, and a null prefix
  // counts as empty. Trim removes the blank left behind when the text is empty.
  snprintf(line, sizeof line, code > 0x80000000u ? "%s %08x %s" : "%s %u %s", prefix ? prefix : "",
           code, text);
  Trim(line);
  Log("%s", line);
}

void LogCpuDescription(FILE* file, char* buf, size_t size) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name, fallback;
  int count = 0;
  // Each "processor" line counts one logical processor. name and fallback keep the value from the
  // last matching line.
  while (std::getline(in, line)) {
    if (line.rfind("processor", 0) == 0) {
      ++count;
      fallback = Trimmed(CpuInfoValue(line), true);
    } else if (line.rfind("model name", 0) == 0) {
      name = Trimmed(CpuInfoValue(line), true);
    }
  }
  // An unreadable cpuinfo, or one listing no processor, writes nothing, not even to buf.
  if (count == 0) return;
  // Without a "model name" line, uname's machine name is used. The last processor line's value is
  // used only when uname fails.
  if (name.empty()) {
    struct utsname u;
    name = uname(&u) == 0 ? u.machine : fallback;
  }
  char text[128];
  if (count == 1) {
    snprintf(text, sizeof text, "CPU: %s", name.c_str());
  } else {
    snprintf(text, sizeof text, "CPU: %d x %s", count, name.c_str());
  }
  if (CpuIsVirtualized()) StrLCat(text, " (virtualized)", sizeof text);
  Describe(file, buf, size, "%s", "", text);
}

void LogWindowsDescription(FILE* file, char* buf, size_t size) {
  std::ifstream in("/etc/os-release");
  std::string line, pretty, name;
  while (std::getline(in, line)) {
    // PRETTY_NAME is tested first, so such a line is never taken as NAME. A later line with the
    // same key overwrites an earlier one.
    std::string* target = line.rfind("PRETTY_NAME=", 0) == 0 ? &pretty
                          : line.rfind("NAME=", 0) == 0      ? &name
                                                             : nullptr;
    if (!target) continue;
    std::string v = line.substr(line.find('=') + 1);
    // Quotes are removed only when the first and last characters are the same quote sign, so
    // PRETTY_NAME="Example OS" gives Example OS.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    *target = v;
  }
  std::string product = Trimmed(pretty.empty() ? name : pretty, false);
  if (product.empty()) return;
  product = product.substr(0, 255);
  struct utsname u;
  // The kernel's sysname and release are appended in parentheses, capped at 127 characters. If
  // uname fails, the product name stands alone.
  if (uname(&u) == 0) {
    std::string release = Trimmed(std::string(u.sysname) + " " + u.release, false);
    product += " (" + release.substr(0, 127) + ")";
  }
  Describe(file, buf, size, "running on %s", "", product);
}

void LogUserDescription(FILE* file, char* buf, size_t size) {
  // Unlike GetSamUserName, the computer name keeps its case here and the user name is capped at
  // 127 characters.
  std::string text = ComputerName() + "\\" + UserName().substr(0, 127);
  Describe(file, buf, size, "logged in as %s", "User: ", text);
}

int FileVersion(const char* path, uint32_t* fileHigh, uint32_t* productHigh) {
  uint32_t desc[4];
  if (!ReadVersionNote(path, desc)) return 0;
  if (fileHigh) *fileHigh = desc[0];
  if (productHigh) *productHigh = desc[2];
  return 1;
}

int FileVersionFull(const char* path, uint32_t* fileHigh, uint32_t* fileLow, uint32_t* productHigh,
                    uint32_t* productLow) {
  uint32_t desc[4];
  if (!ReadVersionNote(path, desc)) return 0;
  if (fileHigh) *fileHigh = desc[0];
  if (fileLow) *fileLow = desc[1];
  if (productHigh) *productHigh = desc[2];
  if (productLow) *productLow = desc[3];
  return 1;
}

// Statics hold the previous reading, so all threads share one baseline and each call moves it
// forward.
uint32_t ProcessCpuPercent() {
  // Times in 100-nanosecond units. Only differences between calls count, so
  // the age is taken from the clock's present time.
  static uint64_t lastAge = 0, lastUsed = 0;
  static uint32_t lastResult = 0;
  static bool first = true;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return lastResult;
  uint64_t used = (uint64_t(ru.ru_utime.tv_sec) + uint64_t(ru.ru_stime.tv_sec)) * 10000000u +
                  (uint64_t(ru.ru_utime.tv_usec) + uint64_t(ru.ru_stime.tv_usec)) * 10u;
  // Milliseconds times 10,000 gives the unit of used. For example, 5,000,000 units of processor
  // time over 10,000,000 units of clock time gives 50. More than one busy processor is capped at
  // 99.
  uint64_t age = uint64_t(ClockNowMs()) * 10000u;
  uint32_t result = 0;
  if (first) {
    first = false;
  } else if (age == lastAge) {
    result = lastResult;
  } else {
    uint64_t percent = (used - lastUsed) * 100 / (age - lastAge);
    result = uint32_t(percent > 99 ? 99 : percent);
  }
  lastAge = age;
  lastUsed = used;
  lastResult = result;
  return result;
}

size_t ProcessWorkingSet() {
  std::ifstream in("/proc/self/statm");
  unsigned long long total = 0, resident = 0;
  // statm's first two fields are total and resident size in pages. 2,500 resident pages of 4,096
  // bytes give 10,240,000.
  if (!(in >> total >> resident)) return 0;
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? size_t(resident * uint64_t(page)) : 0;
}

// The offset in seconds is negated and turned into minutes, so +3,600 gives -60.
int32_t TimeZoneBias() { return -ClockLocalTime(ClockNowSeconds()).utcOffset / 60; }

uint32_t WindowsVersion() {
  // Computed on the first call only. A release "5.15.0" gives 5 × 256 + 15 = 1295, and an
  // unparsable one gives 0.
  static uint32_t version = [] {
    struct utsname u;
    unsigned major = 0, minor = 0;
    if (uname(&u) == 0) sscanf(u.release, "%u.%u", &major, &minor);
    return uint32_t(major << 8 | (minor & 0xff));
  }();
  return version;
}

uint32_t NativeProcessorArchitecture() {
  struct utsname u;
  if (uname(&u) != 0) return 0;
  std::string m = u.machine;
  // "arm64" is tested before the "arm" prefix so it gets 12. Any machine not listed gives 0.
  if (m == "x86_64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m.rfind("arm", 0) == 0) return 5;
  if (m == "ia64") return 6;
  return 0;
}

int CpuIsVirtualized() {
  unsigned a, b, c, d;
  // CPUID leaf 1 reports the hypervisor-present flag in bit 31 of ECX. A processor without that
  // leaf gives 0.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  return (c >> 31) & 1;
}

int GetSamUserName(char* buf, size_t size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buf[0] = '\0';
  std::string computer = ComputerName();
  // The computer name is upper-cased and the user name is not capped. size must hold the whole
  // name plus its NUL, else ERROR_MORE_DATA with buf empty.
  for (auto& ch : computer) ch = char(toupper(static_cast<unsigned char>(ch)));
  std::string name = computer + "\\" + UserName();
  if (name.size() + 1 > size) {
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  return 1;
}

int GetSamUserNameW(char16_t* buf, size_t size) {
  if (!buf || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buf[0] = 0;
  char name[512];
  if (!GetSamUserName(name, sizeof name)) return 0;
  if (strlen(name) + 1 > size) {
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  // Each byte becomes the char16_t of the same value, and the loop copies the terminating NUL too.
  for (size_t i = 0;; ++i) {
    buf[i] = char16_t(static_cast<unsigned char>(name[i]));
    if (!name[i]) break;
  }
  return 1;
}

namespace {

// The effective capability sets of every thread of the process, from
// /proc/self/task/*/status; false when they cannot be read.
bool ThreadCapabilities(std::vector<std::pair<pid_t, uint64_t>>* out) {
  out->clear();
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool ok = true;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    if (!status) continue;  // the thread ended meanwhile
    bool found = false;
    for (std::string line; std::getline(status, line);) {
      if (line.compare(0, 7, "CapEff:") != 0) continue;
      out->emplace_back(pid_t(atoi(e->d_name)), strtoull(line.c_str() + 7, nullptr, 16));
      found = true;
      break;
    }
    // A thread whose status lacks CapEff makes the result false, while a thread that vanished does
    // not.
    ok = ok && found;
  }
  closedir(dir);
  return ok && !out->empty();
}

}  // namespace

int EnablePrivilege(const char* name, int enable) {
  const Privilege* p = nullptr;
  for (const auto& k : kPrivileges)
    if (name && strcasecmp(k.name, name) == 0) p = &k;
  if (!p) {
    SetLastError(kNoSuchPrivilege);
    return 0;
  }
  // Version 3 with pid 0 reads the calling thread's sets as two 32-bit words.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  // For example, capability 19 is word 0, bit 1 << 19, and capability 33 would be word 1, bit 1 <<
  // 1.
  unsigned word = unsigned(p->capability) / 32, bit = 1u << (unsigned(p->capability) % 32);
  // Enabling needs the capability in the permitted set; disabling does not.
  if (enable && !(data[word].permitted & bit)) {
    SetLastError(kNotAllAssigned);
    return 0;
  }
  // Capabilities belong to each thread, and a thread can change only its
  // own. The privilege is the process's: the change is made only when the
  // calling thread is the process's only thread, or when every thread is
  // already as asked; otherwise nothing changes and the call fails (50).
  std::vector<std::pair<pid_t, uint64_t>> threads;
  if (!ThreadCapabilities(&threads)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const uint64_t mask = uint64_t(1) << unsigned(p->capability);
  bool everyThreadAsAsked = true;
  for (const auto& t : threads) everyThreadAsAsked = everyThreadAsAsked && ((t.second & mask) != 0) == (enable != 0);
  // When every thread already matches the request, success is reported without calling capset.
  if (everyThreadAsAsked) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  if (threads.size() != 1 || threads[0].first != pid_t(syscall(SYS_gettid))) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Only the effective set changes. Permitted and inheritable go back to capset exactly as capget
  // returned them.
  if (enable)
    data[word].effective |= bit;
  else
    data[word].effective &= ~bit;
  if (syscall(SYS_capset, &header, data) != 0) {
    SetLastErrorFromErrno(errno);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

int CheckFileAccess(const char* path, uint32_t desiredAccess) {
  struct stat st;
  // stat runs first so that a missing path reports its own errno-derived error rather than
  // ERROR_ACCESS_DENIED.
  if (!path || stat(path, &st) != 0) {
    uint32_t e = path ? WinErrorFromErrno(errno) : ERROR_INVALID_PARAMETER;
    Log("GetFileSecurity(1) error");
    SetLastError(e);
    return 0;
  }
  // Generic rights map onto the file rights, the file rights onto the
  // permission bits.
  constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u,
                     kGenericExecute = 0x20000000u, kGenericAll = 0x10000000u;
  constexpr uint32_t kReadRights = 0x0001 | 0x0008 | 0x0080;   // data, EA, attributes
  constexpr uint32_t kWriteRights = 0x0002 | 0x0004 | 0x0010 | 0x0100;
  constexpr uint32_t kExecuteRights = 0x0020;
  // Any bit of a group adds that mode: 0x80000000 alone asks only R_OK, and kGenericAll asks all
  // three.
  int mode = 0;
  if (desiredAccess & (kGenericRead | kGenericAll | kReadRights)) mode |= R_OK;
  if (desiredAccess & (kGenericWrite | kGenericAll | kWriteRights)) mode |= W_OK;
  if (desiredAccess & (kGenericExecute | kGenericAll | kExecuteRights)) mode |= X_OK;
  // A mask with none of these bits only checks existence. AT_EACCESS tests with the effective user
  // and group IDs.
  if (faccessat(AT_FDCWD, path, mode ? mode : F_OK, AT_EACCESS) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}
