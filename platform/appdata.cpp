#include "appdata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lasterror.h"

namespace {

std::string EnvFolder(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return {};
  std::string s(v);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string HomeFolder() {
  std::string home = EnvFolder("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[1024];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return {};
}

// Creates path and its missing parents with mode.
bool MakeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), mode))
    return false;
  return PlatformMakeFolder(path, mode) == 1;
}

}  // namespace

std::string PlatformCommonAppData() {
  std::string s = EnvFolder("KOVA_COMMON_APPDATA");
  return s.empty() ? std::string("/var/lib") : s;
}

std::string PlatformUserAppData() {
  std::string s = EnvFolder("XDG_DATA_HOME");
  if (s.empty()) {
    std::string home = HomeFolder();
    if (home.empty()) return {};
    s = home + "/.local/share";
  }
  return MakeFolders(s, 0700) ? s : std::string();
}

std::string PlatformTempDir() {
  std::string s = EnvFolder("TMPDIR");
  return s.empty() ? std::string("/tmp") : s;
}

int PlatformFolderPrivate(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string PlatformOwnTempFolder() {
  const std::string path = PlatformTempDir() + "/KOVATEL-" + std::to_string(geteuid());
  if (mkdir(path.c_str(), 0700) == 0)
    chmod(path.c_str(), 0700);  // no umask takes the owner's own rights
  else if (errno != EEXIST)
    return {};
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return path;
}

int PlatformMakeFolder(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode & 07777) == 0) {
    chmod(path.c_str(), mode & 07777);  // the umask must not narrow a shared folder
    return 1;
  }
  int err = errno;
  struct stat st {};
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 1;
  SetLastErrorFromErrno(err == EEXIST ? ENOTDIR : err);
  return 0;
}
