// The stand-in for the process's console window (AllocConsole, FreeConsole).
//
// A Linux program has no console window of its own: its standard streams
// lead wherever its caller bound them. So no console can be created, and
// releasing one leaves nothing to do.
#pragma once

// 0 with the last error 50: no console can be created here.
int PlatformConsoleCreate();
// 1: the process holds no console (any more).
int PlatformConsoleRelease();
