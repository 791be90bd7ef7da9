// Work folders: a private folder (mode 0700) that one run of a program makes
// for its files, named by the program's prefix and eight hexadecimal digits,
// and holds locked (flock) from its making until it is removed. A run that
// ends without cleaning up (killed outright) leaves its folder, but the
// kernel lets go of its lock with it: a later run of the same program finds
// the folder's lock free and removes it. A folder whose lock is held belongs
// to a run that is alive and is left alone; so are other accounts' folders,
// links and names that only look alike.
#pragma once
#include <string>

struct PlatformWorkFolder {
  int fd = -1;       // the folder, open (close-on-exec) and locked
  std::string name;  // its name inside the folder it was made in
};

// Makes a work folder "<prefix>XXXXXXXX" in the open folder parent and takes
// its lock. 1, or 0 with errno set (the folder cannot be made there).
int PlatformWorkFolderMake(int parent, const char* prefix, PlatformWorkFolder* out);

// Removes everything inside the open folder fd (not the folder itself),
// never following a link, up to depth folders deep. System calls only, with
// no memory taken: a signal handler may call it.
void PlatformFolderEmpty(int fd, int depth);

// Removes, with their contents up to depth folders deep, the work folders of
// prefix in the open folder parent whose lock is free, except the one named
// own: only this account's folders, none through a link.
void PlatformWorkFoldersRemoveStale(int parent, const char* prefix, const std::string& own, int depth);
