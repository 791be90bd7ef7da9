// The stand-in for binding a system function by library and function name
// at run time (LoadLibrary and GetProcAddress), for functions that only some
// versions of the system carry.
//
// The libraries named are Windows system libraries ("User32.dll",
// "Dwmapi.dll", "UxTheme.dll", "ntdll.dll"); none of them exists here, so
// every look-up answers "missing" and the callers take their defined results
// for a missing function. Nothing is loaded by a bare library name.
#pragma once

// The function's address, or null with the last error 126 (library missing)
// or 127 (function missing).
void* PlatformSystemFunction(const char* library, const char* function);
