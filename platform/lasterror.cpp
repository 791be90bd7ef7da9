/*
 * Keeps a per-thread last error code, turns errno values into Windows error codes and codes into
 * texts. WinErrorFromErrno maps known errno values and marks any other with kErrnoCodeBit;
 * WinErrorFromErrnoOr swaps such a marked code for a caller's fallback, and SetLastErrorFromErrno
 * stores the result. PlatformErrorText reverses the mark through strerror_r and otherwise looks
 * the code up in kTexts, first unwrapping a Win32 code that comes as an HRESULT.
 */
#include "lasterror.h"

#include <cerrno>
#include <cstring>

namespace {

// One slot per thread, zero until that thread first sets it, so threads never see each other's
// errors.
thread_local uint32_t t_lastError = 0;

struct ErrorText {
  uint32_t code;
  const char* text;
};

// Texts as the Windows message table words them.
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_INVALID_PRINTER_NAME, "The printer name is invalid."},
};

}  // namespace

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t code) { t_lastError = code; }

// Only a marked code falls back: errno 0 still gives ERROR_SUCCESS, and EACCES gives
// ERROR_ACCESS_DENIED whatever the fallback.
uint32_t WinErrorFromErrnoOr(int err, uint32_t fallback) {
  uint32_t code = WinErrorFromErrno(err);
  return code & kErrnoCodeBit ? fallback : code;
}

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Several errno values share one code, so a mapped code cannot be turned back into its errno.
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL:
    case ERANGE: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EBUSY:
    case ETXTBSY: return ERROR_BUSY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EIO: return ERROR_IO_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EFAULT: return ERROR_INVALID_PARAMETER;
    // Any other errno keeps its number under kErrnoCodeBit, which PlatformErrorText recognises to
    // give the system's own text.
    default: return kErrnoCodeBit | uint32_t(err);
  }
}

// Stores and returns the mapped code, so a caller can set the last error and return it in one
// step; a marked code is stored as it is, unlike in WinErrorFromErrnoOr.
uint32_t SetLastErrorFromErrno(int err) {
  uint32_t code = WinErrorFromErrno(err);
  t_lastError = code;
  return code;
}

const char* PlatformErrorText(uint32_t code) {
  // Example: 0x80070005 becomes 5 and is then looked up like a plain code.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;  // HRESULT of a Win32 code
  // A marked code holds the errno in its low 28 bits, which strerror_r gets back.
  if ((code & 0xF0000000u) == kErrnoCodeBit) {
    static thread_local char buf[128];
    // The GNU strerror_r returns a pointer that may be buf or a static text; buf is thread_local,
    // so the text stays valid until the same thread calls again.
    const char* s = strerror_r(int(code & 0x0FFFFFFFu), buf, sizeof buf);  // GNU form
    return s;
  }
  // A linear scan of the table; a code it does not list gives nullptr, so callers must handle a
  // missing text.
  for (const ErrorText& e : kTexts)
    if (e.code == code) return e.text;
  return nullptr;
}
