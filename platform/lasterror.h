// The calling thread's last system error, held as a Windows error number so
// that the codes in log lines ("error #%u") keep their meaning, and the
// English message texts for those numbers.
#pragma once
#include <cstdint>

// Windows error numbers the system meets.
enum : uint32_t {
  ERROR_SUCCESS = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_NOT_SAME_DEVICE = 17,
  ERROR_NO_MORE_FILES = 18,
  ERROR_WRITE_PROTECT = 19,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_DISK_FULL = 112,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_MORE_DATA = 234,
  ERROR_WAIT_TIMEOUT = 258,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_OPERATION_ABORTED = 995,
  ERROR_IO_DEVICE = 1117,
  ERROR_CANT_RESOLVE_FILENAME = 1921,
  ERROR_TIMEOUT = 1460,
  ERROR_PRIVILEGE_NOT_HELD = 1314,
  ERROR_INVALID_PRINTER_NAME = 1801,
};

// Codes for errno values that have no Windows counterpart carry the errno in
// the low bits with this bit set (the "customer" bit of Windows codes).
constexpr uint32_t kErrnoCodeBit = 0x20000000u;

// The calling thread's last error.
uint32_t GetLastError();
// Sets the calling thread's last error.
void SetLastError(uint32_t code);
// The Windows number for an errno value.
uint32_t WinErrorFromErrno(int err);
// The Windows number for an errno value, or fallback for an errno that has
// none (where a caller must report a plain Windows code).
uint32_t WinErrorFromErrnoOr(int err, uint32_t fallback);
// Sets the last error from an errno value and returns the Windows number.
uint32_t SetLastErrorFromErrno(int err);
// The English message text of a code (also of an HRESULT 0x8007xxxx made from
// one); null when there is none.
const char* PlatformErrorText(uint32_t code);
