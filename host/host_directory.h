// The host's directory behind DialogContext.DirOpen, DirGetAttribute and
// DirSearch. For now a host without a directory profile: DirOpen gives -1
// and nothing is found.
#pragma once
#include "host_interface.h"

int HostDirOpen(DialogContext* ctx);
int HostDirGetAttribute(DialogContext* ctx, const char* sid, const char* attribute, char* out,
                        int outSize);
int HostDirSearch(DialogContext* ctx, char* slots, int mostSlots, const char* attribute,
                  const char* value);
