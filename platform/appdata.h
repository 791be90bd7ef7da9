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
// The running account's own folder below the temp folder, for what must not
// go into a folder that others share: "KOVATEL-<uid>" of the effective user,
// made (0700) when missing. Empty unless it is a folder (not a link) that
// belongs to that user and that no other user may enter, list or change;
// one that another user planted there is never taken.
std::string PlatformOwnTempFolder();
// Creates one folder with the given mode (set exactly, not filtered by the
// umask); 1 when it was made or already is a folder, else 0 with the last
// error set.
int PlatformMakeFolder(const std::string& path, unsigned mode);
