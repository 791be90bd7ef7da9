// The one way every log-like file of the system (text log, binary record log,
// event-log sink, snapshot comment) is opened. These files lie in the
// group-writable product folder, where another member of the group can plant
// a link, a FIFO or a device under their names.
#pragma once

// Opens path for appending, creating it with mode (set exactly, whatever the
// umask) when it is missing. Only a regular file is taken: a symlink at path
// is not followed (ELOOP), and a FIFO or device planted there neither blocks
// the open, even for a caller that holds a lock others wait for, nor is
// written (ENXIO or EINVAL). The descriptor (close-on-exec), or -1 with
// errno set.
int PlatformOpenLogFile(const char* path, unsigned mode);
