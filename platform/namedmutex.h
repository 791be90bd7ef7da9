// Named mutexes shared between processes: a lock file "<name>.lock" in a
// folder that every process of the product sees. A mutex "exists" while a
// live process holds it (a read lock of the open file on the lock file); it
// vanishes with the last holder, also when that process dies. The file
// itself stays: a lock file without a holder is no mutex.
#pragma once
#include <string>

// Creates (or opens) the named mutex in folder and holds it until
// PlatformNamedMutexClose or the end of the process. The lock file is made
// for the product's group alone. The result is a handle (>= 0), or -1 with
// the last error set (ERROR_TIMEOUT when a write lock on the file kept the
// mutex away for longer than the usual lock patience).
int PlatformNamedMutexCreate(const std::string& folder, const char* name);
// 1 when a live process (this one included) holds the named mutex, else 0.
int PlatformNamedMutexExists(const std::string& folder, const char* name);
// Gives up a handle from PlatformNamedMutexCreate.
void PlatformNamedMutexClose(int handle);
