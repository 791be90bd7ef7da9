// The host's directory behind DialogContext.DirOpen, DirGetAttribute and
// DirSearch, served from the table directory of the dialog's database (one
// row per attribute of an object named by its SID text).
#pragma once
#include "host_interface.h"

// -1 without a database, 0 when the directory table cannot be read, else 1.
int HostDirOpen(DialogContext* ctx);
// 1 and the value (cut to outSize - 1) when the object has the attribute,
// else 0 and an empty out; "objectSid" gives the SID of any object that has
// a row.
int HostDirGetAttribute(DialogContext* ctx, const char* sid, const char* attribute, char* out,
                        int outSize);
// Number of objects whose attribute equals value (at most mostSlots); their
// SIDs go into 84-byte zero-terminated slots.
int HostDirSearch(DialogContext* ctx, char* slots, int mostSlots, const char* attribute,
                  const char* value);
