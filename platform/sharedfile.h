// Files and folders that the accounts running the product share. They
// belong to the product's group (the telephony service and the web server
// running the CGI programs): the group reads and writes them, every other
// user gets nothing, whatever the umask of the process that makes them.
// Also the one way a lock on such a file is waited for: anyone who may open
// a file may lock it, so no lock is waited for without end.
#pragma once
#include <atomic>
#include <cstdint>

// The mode of every folder the product makes for its data: the group's, with
// the group passed on to what is made inside (set-group-ID).
constexpr unsigned kSharedFolderMode = 02770;
// The mode of every file the product makes in its folders.
constexpr unsigned kSharedFileMode = 0660;

// Opens path for reading and writing (write 1) or reading only (0), creating
// it with kSharedFileMode (set exactly) when it is missing. Only a regular
// file with one name is taken: a link at path is not followed (ELOOP), a FIFO
// or device planted there neither blocks the open nor is taken (EINVAL), and
// a second name of another file is refused (EMLINK). The descriptor
// (close-on-exec, blocking again), or -1 with errno set.
int PlatformOpenSharedFile(const char* path, int write);

// Opens path for writing as a new, empty file of the product: a file it
// creates gets kSharedFileMode exactly, whatever the umask. With O_EXCL in
// extraFlags only a new file is taken (EEXIST); without it a file that exists
// is emptied and keeps its mode, but only when it is a regular file with one
// name: as for PlatformOpenSharedFile, a link at path is not followed (ELOOP),
// a FIFO or device neither blocks the open nor is written (ENXIO or EINVAL),
// and a second name of another file is neither emptied nor written (EMLINK).
// Other extra flags (O_APPEND) are passed on. The descriptor (close-on-exec),
// or -1 with errno set.
int PlatformCreateSharedFile(const char* path, int extraFlags);

// Kinds of lock for PlatformLockWait: flock(2) locks, and locks of the open
// file (fcntl F_OFD_SETLK) on the whole file.
enum PlatformLockKind {
  PLATFORM_LOCK_SHARED,     // flock LOCK_SH
  PLATFORM_LOCK_EXCLUSIVE,  // flock LOCK_EX
  PLATFORM_LOCK_OFD_READ,   // F_RDLCK
  PLATFORM_LOCK_OFD_WRITE,  // F_WRLCK
};

// The usual patience for a lock: long enough for every holder of the product
// that does its work under it, short enough for a CGI reply.
constexpr uint32_t kPlatformLockPatienceMs = 10000;

// Takes a lock of the given kind on fd, waiting for it at most patienceMs of
// real time (0: only tries once). 1 when held; 0 when another holder still
// had it when the patience ran out (errno EWOULDBLOCK); -1 when the lock
// cannot be taken at all (errno from the call, ENOLCK or EOPNOTSUPP where
// the file system has no locks).
int PlatformLockWait(int fd, int kind, uint32_t patienceMs);

// The file (device and inode) whose lock another process kept past the
// patience once: later takes of that file only try the lock, so that a lock
// held for good delays the process once, not at every take.
struct PlatformLockMemo {
  std::atomic<uint64_t> device{0};
  std::atomic<uint64_t> inode{0};
};

// PlatformLockWait with the usual patience, waited once per process and file
// (memo). Its results; *waitedInVainMs is the patience when this call waited
// it out in vain (the one time a caller says so), else 0.
int PlatformLockWaitOnce(int fd, int kind, PlatformLockMemo* memo, uint32_t* waitedInVainMs);
