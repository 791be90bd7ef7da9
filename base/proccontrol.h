// Process control: starting the own program again, running a program or a
// start-up batch of commands, the administrator test, a forced reboot, a
// console and the clipboard.
//
// Command lines are split into arguments by the rules of Windows programs
// (blanks separate, double quotes group, backslashes escape only a quote) and
// run without a shell; a started program inherits the environment and the
// current folder but no descriptor beyond standard input, output and error.
#pragma once
#include <cstdint>

// Starts the own program again with the command line
//   "<program>" +r "<profile>"   (flag set; "-r" when not)
// where profile null means the profile in use. Logs "==> restarting %s" with
// the command line. The caller keeps running. Nonzero when the new process
// was started; 0 with the last error set when it could not be started, when
// the command line would not fit into 260 bytes (206) or when a path holds a
// double quote or ends in a backslash (87).
int RestartSelf(int flag, const char* profile);
// Starts the command line; with wait nonzero, waits up to seconds x 1000 ms
// for its end. 1, or 0 when it cannot be started, or the wait fails or runs
// out of time (last error 258; the program runs on).
int RunProgram(const char* commandLine, int wait, uint32_t seconds);
// Runs the commands of a batch file, one a line: "<seconds> <command line>".
// Blank lines and lines beginning with "#" or ";" are skipped, as are lines
// without a command and lines longer than 511 characters. A command with
// seconds above 0 is waited for that long. Logs "process startup batch <%s>",
// then "process <%s> OK" or "process <%s> FAILED: %u" for each command; with
// deleteFile set deletes the file ("process startup batch <%s> deleted").
// 1; 0 when the file cannot be opened, or when others than its owner may
// change it (writable by its group or by everybody) or its owner is neither
// this process's user nor the administrator.
int RunStartupBatch(const char* path, int deleteFile);
// Has the own program started again, from its own folder, with the
// administrator's rights and the given parameters, and ends this process
// (exit code 0) once it was started. No prompt can grant the rights here: a
// process without them gets 0 and the log line "RestartProcessElevated 50 ...".
// 0 on failure, with the code as the last error and logged.
int RestartProcessElevated(const char* parameters);
// The same without asking for the rights ("RestartProcess" in the log).
int RestartProcess(const char* parameters);
// The same, but this process keeps running: 1 when started, else 0
// ("RespawnProcess" in the log).
int RespawnProcess(const char* parameters);
// 1 when the process runs with the administrator's rights, else 0.
int IsProcessElevated();

// Flag 0 releases the process's console (1); otherwise creates one with
// standard output bound to it, which is not possible here (0).
int ShowConsole(int flag);
// Replaces the clipboard's contents with text; 0 for a null text or when the
// clipboard cannot be opened, which here it never can.
int CopyToClipboard(const char* text);
// Requests a reboot of the machine; when that request fails, enables the
// shutdown privilege and requests it once more. 1 when a request was
// accepted, else 0.
int RebootSystem();
