// System and process helpers: system error log lines, description lines of
// the machine for the log, file versions, process and system figures, the
// user name, privileges and a file access check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Logs "<prefix> <code> <system text>" ("%08x" for codes above 0x80000000).
void LogSystemError(const char* prefix, uint32_t code);

// Description lines: each writes its line to file ("%s\n") when one is given,
// else to the log, and also into buf when buf and size are given.
// "CPU: <name>" or "CPU: <n> x <name>", " (virtualized)" under a hypervisor.
void LogCpuDescription(FILE* file, char* buf, size_t size);
// The operating system's name and release ("running on %s" in the log).
void LogWindowsDescription(FILE* file, char* buf, size_t size);
// computer\user ("logged in as %s\%s" in the log, "User: %s\%s" in buf).
void LogUserDescription(FILE* file, char* buf, size_t size);

// The high 32 bits of the file version and of the product version from the
// version note of a library or program; 1, or 0 with the outputs untouched
// when the file has none. Either output may be null.
int FileVersion(const char* path, uint32_t* fileHigh, uint32_t* productHigh);
// All four halves of both versions.
int FileVersionFull(const char* path, uint32_t* fileHigh, uint32_t* fileLow, uint32_t* productHigh,
                    uint32_t* productLow);

// Processor use of the own process since the previous call, 0-99 (of one
// processor); 0 at the first call, the previous result again when no time
// has passed.
uint32_t ProcessCpuPercent();
// Resident size of the own process in bytes; 0 when it can't be read.
size_t ProcessWorkingSet();
// Minutes to add to local time to get UTC, at the present moment.
int32_t TimeZoneBias();
// Major version x 256 + minor version of the running system's kernel.
uint32_t WindowsVersion();
// Processor architecture code of the machine: 0 x86, 9 x64, 5 ARM, 12 ARM64.
uint32_t NativeProcessorArchitecture();
// 1 when the processor reports a hypervisor, else 0.
int CpuIsVirtualized();

// The process user's name as computer\user; buf is emptied first. 1 / 0.
int GetSamUserName(char* buf, size_t size);
int GetSamUserNameW(char16_t* buf, size_t size);

// Enables or disables a privilege ("SeShutdownPrivilege" ...) of the whole
// process; 1 when every thread of the process then has it as asked. 0 with
// 1313 for an unknown name, 1300 when the process does not hold the right,
// and 50 when other threads would have to change too: a thread can change
// only its own capabilities, so the change is made only while the caller is
// the process's only thread (or every thread is already as asked).
int EnablePrivilege(const char* name, int enable);
// 1 when the process may access path as the access mask asks (generic or
// file rights), else 0 with the last error set (5 when denied).
int CheckFileAccess(const char* path, uint32_t desiredAccess);
