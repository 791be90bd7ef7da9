// Where the application-data and temp folders lie.
//
// KOVA_COMMON_APPDATA names the common application-data folder (default
// /var/lib), XDG_DATA_HOME the current user's (default ~/.local/share), TMPDIR
// the temp folder (default /tmp). Texts come without a trailing separator.
#pragma once
#include <string>

// The common application-data folder of all users; empty when unknown.
std::string PlatformCommonAppData();
// The current user's application-data folder, created (0700) when missing;
// empty when it cannot be had.
std::string PlatformUserAppData();
// The temp folder.
std::string PlatformTempDir();
// 1 when path is a folder that only the running user (and the system's
// administrator) can change: it belongs to the effective user and neither
// its group nor others may write to it. The shared temp folder (/tmp) is no
// such folder, whoever owns it.
int PlatformFolderPrivate(const std::string& path);
// Creates one folder with the given mode (set exactly, not filtered by the
// umask); 1 when it was made or already is a folder, else 0 with the last
// error set.
int PlatformMakeFolder(const std::string& path, unsigned mode);
