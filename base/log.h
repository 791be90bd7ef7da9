// Text log: one time-stamped line per call, appended to the log file named
// after the process's executable (srv -> srv.log) in the product's log
// folder, and echoed to standard error.
//
// A line is "[dd.mm.yyyy hh:mm:ss] message\r\n"; a message of 224 characters
// or more keeps 219 and ends in " ..."; control bytes become blanks. The first
// line of a process sets the log up once: it is switched off for the whole
// process when another process holds "MutexNoLog", and an over-grown file is
// rotated; later, a line that takes the file past its size limit has it
// rotated while the process runs. A log folder removed meanwhile is made
// again. Under a file size limit (RLIMIT_FSIZE) a line goes to the file
// whole or not at all, and no write of the log ends the process (SIGXFSZ).
//
// Where no folder of the product or beside the module can be had, the log
// lies in the account's own folder below the temp folder (never in the
// shared temp folder itself, where another user may plant the file or read
// it); without that, the lines reach only the event log's write-failure
// report.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "systhread.h"

// Log modes: where the log lies.
constexpr int LOG_MODE_COMMON = 1;  // common application data, KOVATEL/log/
constexpr int LOG_MODE_USER = 2;    // the user's application data, KOVATEL/log/
constexpr int LOG_MODE_MODULE = 3;  // the module's own folder
constexpr int LOG_MODE_OFF = 4;     // nothing is written
// Flags: bit 0, queued mode (lines wait in a queue for the writer thread or
// LogFlush).
constexpr int LOG_FLAG_QUEUED = 1;

// printf-style; writes one line; callable from any thread; never fails
// towards its caller.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sets the log mode; mode 4 also creates and holds the named mutex
// "MutexNoLog" until the process ends, which silences every process that
// starts its log meanwhile.
void LogSetMode(int mode);
// The log mode.
int LogGetMode();
// The product folder (KOVATEL/ below an application-data folder, created when
// missing) with its trailing "/": mode 0 the current log mode's, mode 2 the
// user's, any other the common one. 1, or 0 when buf or size is missing, the
// folder cannot be had or made, or it does not fit.
int AppDataDir(char* buf, size_t size, int mode);
// The product folder under the common application-data folder.
int CommonAppDataDir(char* buf, size_t size);
// Sets the module whose file name and folder the log uses (before the first
// line).
void LogSetModule(ModuleHandle module);
// Sets the flags word (LOG_FLAG_QUEUED).
void LogSetFlags(int flags);
// The log folder of the current mode with its trailing "/"; 1, or 0 when
// there is none or it does not fit in size (buf then empty).
int LogGetFolder(char* buf, size_t size);
// The log folder followed by name, or by the log file name for name null;
// copied into buf when buf is given and size is not 0. 1, or 0 when there
// is no log folder or it does not fit (buf then empty).
int LogGetFilePath(char* buf, size_t size, const char* name);
// Writes every queued line in the calling thread.
void LogFlush();
// One drain of the line queue in the calling thread.
void LogDrainQueue();
// Body of the writer thread: drains the queue every 100 ms, for ever.
uint32_t LogWriterThread(void* unused);
