// Thin wrappers over system functions that exist only on some versions of
// the system, bound by library and function name at their first use. Each
// has a defined result for a missing function; on this platform every one
// of them is missing (platform/latebind.h), so the wrappers give those.
#pragma once
#include <cstdint>

#include "com.h"

typedef void* WindowHandle;
typedef void* SectionHandle;

// Lets a window (or, without a window or the per-window function, the whole
// process) receive a message from less trusted processes (action 1 allow,
// 2 disallow). The function's result; 0 when neither function exists.
int AllowWindowMessage(WindowHandle window, uint32_t message, uint32_t action);
// Sets the reason (ISO-8859-1, at most 256 characters taken) that the window
// shows when the system shuts down, or removes it for reason null. The
// function's result; 0 when it is missing.
int ShutdownBlockReason(WindowHandle window, const char* reason);
// 1 when desktop composition is on; 0 when it is off, the query fails or the
// function is missing.
int IsCompositionEnabled();
// Sets the visual style of a window. The function's HRESULT; E_ACCESSDENIED
// when it is missing.
HRESULT SetWindowThemeLate(WindowHandle window, const char16_t* appName, const char16_t* idList);
// The low 32 bits of a memory section's maximum size; 0 when the query fails
// or the function is missing (looked up again at the next call).
uint32_t SectionSize(SectionHandle section);
