// The stand-in for the shell's execute function (ShellExecute): runs a
// program with a verb, a parameter text and a working folder.
//
// "open" starts the program. "runas" asks for the administrator's rights; no
// prompt can grant them here, so it starts the program only when the calling
// process has them already, and otherwise refuses. The parameter text is
// split as a command line (PlatformSplitCommandLine). The program runs on by
// itself; nothing waits for it.
#pragma once
#include <cstdint>

// Above 32 when the program was started; otherwise a Windows error code:
// 2 program not found, 5 access denied, 50 the verb is not supported (also
// "runas" without the rights), 87 no program named.
uint32_t PlatformShellExecute(const char* verb, const char* file, const char* parameters,
                              const char* folder);
