// The stand-in for the desktop's clipboard.
//
// A service process has no desktop session here, and the system brings no
// clipboard of its own: the clipboard can never be opened.
#pragma once

// Would replace the clipboard's contents with text; 0 with the last error
// 50, the clipboard cannot be opened.
int PlatformClipboardSetText(const char* text);
