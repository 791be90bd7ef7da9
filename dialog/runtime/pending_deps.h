// TEMPORARY: the profile reader until the base library's profile lands.
// Remove this file (and pending_deps.cpp) then, and include its header.
#pragma once

char* ProfileGetString(const char* section, const char* key, char* buf, int size);
