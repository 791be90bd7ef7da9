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
// Creates one folder with the given mode (set exactly, not filtered by the
// umask); 1 when it was made or already is a folder, else 0 with the last
// error set.
int PlatformMakeFolder(const std::string& path, unsigned mode);
