// Thin operating-system wrappers the log and the modules above it need first:
// threads, the folder and file name of a module, the message text of a
// system error code, and the security attributes of shared files.
#pragma once
#include <cstddef>
#include <cstdint>

#include "osthread.h"

// Starts fn(param) at once on a new thread; *threadId (when given) receives
// its identifier. The handle, or null on failure.
ThreadHandle StartThread(ThreadFunction fn, void* param, uint32_t* threadId);
// Ending a thread from outside is not supported (it would leave its locks
// and memory behind): always 0.
int KillThread(ThreadHandle h);
// 1 when the thread has ended (at once when it already has), waiting up to
// ms milliseconds; 0 when it still runs or for a null handle.
int WaitThread(ThreadHandle h, uint32_t ms);
// Gives up the handle; a running thread runs on and cleans up when done.
void CloseThreadHandle(ThreadHandle h);

// A module is named by any address inside it (a function or object of the
// library); null names the process's executable.
typedef const void* ModuleHandle;

// The folder of the module's file with its trailing "/"; 1, or 0 when the
// path cannot be read or does not fit in size.
int ModuleDir(ModuleHandle module, char* buf, size_t size);
// The module's file name (after the last "/"); 1, or 0 when there is no path,
// no separator, or it does not fit.
int ModuleFileName(ModuleHandle module, char* buf, size_t size);
// The message text of a system error code, trimmed, into buf; buf stays as
// it was when the code has no text. Returns buf.
char* SystemErrorText(uint32_t code, char* buf, size_t size);

// What the security descriptor of the open security attributes stands for
// here: the modes of files and folders that every process of the product
// shares (the product's group reads and writes them, no one else gets in).
struct FileAccessPolicy {
  unsigned fileMode;    // 0660
  unsigned folderMode;  // 02770
};
struct SecurityAttributes {
  uint32_t length;             // 12
  void* securityDescriptor;    // a FileAccessPolicy
  int32_t inheritHandle;
};
// The process-wide open security attributes, built at the first call with
// that call's inherit flag.
SecurityAttributes* OpenSecurityAttributes(int inherit);
