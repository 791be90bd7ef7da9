// Programs started from a command line, the stand-in for CreateProcess and
// the process handles of Windows.
//
// A command line is split into arguments by the rules a Windows program's
// start-up code applies to its own command line (blanks and tabs separate,
// double quotes group, backslashes escape only a following quote), so that
// command lines written for those rules keep their meaning. No shell runs: a
// program name without a "/" is looked up in PATH. The new process inherits
// the environment and, unless a folder is given, the current folder, but no
// descriptor beyond standard input, output and error, and starts with the
// default signal dispositions and an empty signal mask. A process that nobody
// waits for to its end is collected when it ends, so none stays a zombie.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ProcessRecord;
typedef ProcessRecord* ProcessHandle;

// The wait value "no time limit".
constexpr uint32_t PROCESS_WAIT_INFINITE = 0xFFFFFFFFu;

// How PlatformSpawn starts a child.
struct PlatformSpawnOptions {
  const char* folder = nullptr;  // the child's current folder; null: the caller's
  bool nullStdio = false;        // standard input, output and error on /dev/null
  bool ownGroup = false;         // a process group of its own (a signal to the
                                 // caller's group does not reach it)
  bool searchPath = false;       // a program name without "/" is looked up in PATH
  char* const* envp = nullptr;   // the environment; null: the caller's
  int parentDeathSignal = 0;     // sent to the child when the thread that started
                                 // it ends (with the caller killed outright too);
                                 // 0: none. Start such a child from a thread that
                                 // lives as long as the process.
};
// Starts args[0] with the arguments args, no shell: the child keeps no
// descriptor beyond standard input, output and error, and starts with the
// default signal dispositions and an empty signal mask. 0 with *pid set, or
// the errno value of the failure (the program's exec failure included). The
// caller collects the child (or leaves it to outlive the caller, unless it
// asked for a parent-death signal).
int PlatformSpawn(const std::vector<std::string>& args, const PlatformSpawnOptions& options,
                  pid_t* pid);
// Splits a command line into its arguments, the program name first. The
// program name ends at the first blank or tab, or, when it begins with a
// double quote, at the next one; it takes no escapes.
std::vector<std::string> PlatformSplitCommandLine(const char* commandLine);
// Starts the program of args[0] with the arguments args, in folder (null: the
// caller's current folder). 1 with *handle set, or 0 with the last error set
// (2 program not found, 5 not executable, 87 no program named).
int PlatformStartProcess(const std::vector<std::string>& args, const char* folder,
                         ProcessHandle* handle);
// Waits up to ms milliseconds of real time (PROCESS_WAIT_INFINITE: no limit)
// for the process to end. 1 when it has ended, with its exit code in
// *exitCode when given (128 + the signal number for a process killed by a
// signal); 0 when the time ran out (last error 258) or the wait failed.
int PlatformWaitProcess(ProcessHandle handle, uint32_t ms, uint32_t* exitCode);
// Gives up the handle; a process still running is collected when it ends.
void PlatformCloseProcess(ProcessHandle handle);
// The process's identifier.
int PlatformProcessId(ProcessHandle handle);
// The full path of the running program; empty when it cannot be read.
std::string PlatformExecutablePath();
// 1 when the process runs with the rights of the system's administrator
// (effective user root), else 0.
int PlatformProcessElevated();
