// TEMPORARY stand-ins for two base helpers that are not in the base library
// yet (bounded copy and virtual-path resolution). Removed as soon as the base
// library has StrLCopy and ResolveVirtualPath.
#pragma once
#include <cstddef>

// Copies at most size - 1 bytes of src and terminates; returns strlen(src).
size_t PagejobsStrLCopy(char* dst, const char* src, size_t size);

// "/fax.out/<rest>" -> $KOVA_COMMON_APPDATA/KOVATEL/fax.out/<rest>; NULL for
// any other prefix, a rest holding "..", or a path that does not fit size.
char* PagejobsResolveVirtualPath(char* out, size_t size, const char* vpath);
