#include "cgiinput.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "appdata.h"
#include "profile.h"
#include "strhelpers.h"

extern char** environ;

namespace {

// The spool folders of the virtual paths that CGI programs may use; the
// cgi-bin folder holds programs and stays out.
constexpr const char* kSpoolKeys[][2] = {
    {"spool", "voice.in"}, {"spool", "voice.out"}, {"spool", "mail.in"}, {"spool", "mail.out"},
    {"spool", "fax.in"},   {"spool", "fax.out"},   {"tts", "pcm_record"},
};

// The real path of an existing file or folder; empty when it has none.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), resolved)) return "";
  return resolved;
}

// The allowed folders as real paths (those that do not exist are left out).
std::vector<std::string> AllowedFolders() {
  std::vector<std::string> folders;
  char list[4096];
  ProfileGetString("cgi", "folders", list, sizeof list);
  if (*list) {
    char base[PATH_MAX];
    ProfileGetString("main", "basedir", base, sizeof base);
    std::string rest = list;
    for (size_t at = 0; at <= rest.size();) {
      size_t end = rest.find(';', at);
      if (end == std::string::npos) end = rest.size();
      char entry[PATH_MAX];
      StrLCopy(entry, rest.substr(at, end - at).c_str(), sizeof entry);
      Trim(entry);
      at = end + 1;
      if (!*entry) continue;
      // A relative entry lies below main.basedir; without one it names nothing.
      if (*entry == '/')
        folders.push_back(RealPath(entry));
      else if (*base == '/')
        folders.push_back(RealPath(std::string(base) + "/" + entry));
    }
  } else {
    for (const auto& key : kSpoolKeys) {
      char path[PATH_MAX];
      ProfileGetPath(key[0], key[1], path, sizeof path);
      folders.push_back(RealPath(path));
    }
    folders.push_back(RealPath(PlatformTempDir()));
  }
  std::vector<std::string> found;
  for (std::string& folder : folders) {
    struct stat st;
    if (!folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      found.push_back(std::move(folder));
  }
  return found;
}

bool Below(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

}  // namespace

void CgiDrainInput() {
  char block[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

int CgiReadParam(const char* name, char* buf, size_t size) {
  if (!buf || size == 0) return CGI_PARAM_MISSING;
  buf[0] = 0;
  if (!name) return CGI_PARAM_MISSING;
  const char* value = getenv(name);
  if (!value) {
    const size_t len = strlen(name);
    for (char** entry = environ; entry && *entry; ++entry) {
      if (strncasecmp(*entry, name, len) == 0 && (*entry)[len] == '=') {
        value = *entry + len + 1;
        break;
      }
    }
  }
  if (!value || !*value) return CGI_PARAM_MISSING;
  return StrLCopy(buf, value, size) >= size ? CGI_PARAM_TOO_LONG : CGI_PARAM_OK;
}

int CgiPathAllowed(const char* path) {
  if (!path || !*path) return 0;
  std::string target = path;
  struct stat st;
  std::string resolved;
  if (lstat(target.c_str(), &st) == 0) {
    resolved = RealPath(target);
    if (resolved.empty() || stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  } else {
    // A file yet to be made: its folder must exist and lie inside, and its
    // name must be a plain one.
    const size_t slash = target.rfind('/');
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return 0;
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    if (folder.empty()) folder = "/";
    resolved = RealPath(folder);
    if (resolved.empty()) return 0;
    resolved += (resolved == "/" ? "" : "/") + name;
  }
  for (const std::string& folder : AllowedFolders())
    if (Below(resolved, folder) && resolved != folder) return 1;
  return 0;
}
