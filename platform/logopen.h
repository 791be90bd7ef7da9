// The one way every log-like file of the system (text log, binary record log,
// event-log sink, snapshot comment) is opened, and the way the product's own
// files are opened for reading (a log being archived, a start-up batch, an
// upload). These files lie in the group-writable product folder, where
// another member of the group can plant a link, a FIFO or a device under
// their names.
#pragma once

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
