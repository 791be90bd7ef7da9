// The one way every log-like file of the system (text log, binary record log,
// event-log sink, snapshot comment) is opened, and the way the product's own
// files are opened for reading (a log being archived, a start-up batch, an
// upload). These files lie in the group-writable product folder, where
// another member of the group can plant a link, a FIFO or a device under
// their names. Also the one way every write of these logs (and of their
// archives) keeps a file size limit (RLIMIT_FSIZE) from ending the process.
#pragma once
#include <signal.h>

#include <cstddef>
#include <cstdint>

struct PlatformLockMemo;

// Opens path with access (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND...),
// creating it with mode (set exactly, whatever the umask) when it is missing
// and create is true. Only a regular file with a single name is taken, on the
// terms of the two below. The descriptor (close-on-exec, blocking as usual),
// or -1 with errno set.
int PlatformOpenOwnFile(const char* path, int access, bool create, unsigned mode);
// Opens path for appending, creating it with mode (set exactly, whatever the
// umask) when it is missing. Only a regular file is taken: a symlink at path
// is not followed (ELOOP), a FIFO or device planted there neither blocks
// the open, even for a caller that holds a lock others wait for, nor is
// written (ENXIO or EINVAL), and a file with a second name (a hard link to
// another file) is not written either (EMLINK). The descriptor
// (close-on-exec), or -1 with errno set.
int PlatformOpenLogFile(const char* path, unsigned mode);
// Opens path for reading on the same terms: a regular file with a single
// name only, never through a symlink at path, never waiting on a FIFO. The
// descriptor (close-on-exec, reads block as usual), or -1 with errno set:
// ELOOP for a symlink, EINVAL for a FIFO, device or folder, EMLINK for a
// second name.
int PlatformOpenPlainFile(const char* path);

// Opens the log file at path for appending as PlatformOpenLogFile does and
// takes its shared lock, waited for once per process and file (memo, see
// PlatformLockWaitOnce; *waitedInVainMs says when this call waited it out in
// vain, and the file is then taken without its lock). A log is rotated by a
// rename and zipped only once it can be locked exclusively: an open that
// finds its file renamed away by the time it holds the lock opens the name
// again, so that every line written through the descriptor is either in the
// log or in its archive. The descriptor, or -1 with errno set.
int PlatformOpenLockedLogFile(const char* path, unsigned mode, PlatformLockMemo* memo,
                              uint32_t* waitedInVainMs);

// The process's file size limit (RLIMIT_FSIZE); false when there is none.
bool PlatformFileSizeLimit(uint64_t* limit);

// While it lives, a SIGXFSZ that a write of the calling thread raises is taken
// back instead of ending the process (its default action), whatever the
// process does with the signal: such a write fails with EFBIG, as on a full
// disk. Every write of the product's logs, of their archives and of the
// snapshot runs under one. Only a write that starts at the limit raises it,
// but another process may fill a shared file between a check and the write,
// standard error may be a file at the limit, and an archive is written by a
// library that checks nothing. Nests.
class PlatformFileSizeSignalHeld {
 public:
  PlatformFileSizeSignalHeld();
  ~PlatformFileSizeSignalHeld();
  PlatformFileSizeSignalHeld(const PlatformFileSizeSignalHeld&) = delete;
  PlatformFileSizeSignalHeld& operator=(const PlatformFileSizeSignalHeld&) = delete;

 private:
  sigset_t set_, old_;
  bool pendingBefore_ = false;
};

// Appends size bytes of data to fd (a log file, or standard error), whole or
// not at all: under a SIGXFSZ hold, and refused (0, errno EFBIG) when they
// would take a regular file past the process's file size limit. 1 when all
// were written; 0 when refused so or when the write came back short (errno
// ENOSPC); -1 when it failed (errno from the write).
int PlatformWriteWhole(int fd, const void* data, size_t size);
