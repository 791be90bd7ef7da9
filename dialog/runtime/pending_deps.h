// TEMPORARY: declarations of database-settings, record, profile and
// job-status helpers that other modules of the runtime and base provide once
// they land. Remove this file (and pending_deps.cpp) when they are on main,
// and include their own headers instead.
#pragma once
#include <cstdint>

#include "host_interface.h"

int ConfigGetInt(DialogContext* ctx, const char* label);
int ConfigGetBool(DialogContext* ctx, const char* label);
void ConfigGetString(DialogContext* ctx, char* out, int size, const char* label);
void CopyDbField(char* out, int size, const char* value);
int IsYesText(const char* value);
char* ProfileGetString(const char* section, const char* key, char* buf, int size);
const char* JobwireStatusText(int code);

// The request packet fields the notification mail reads.
struct RequestPacket {
  uint32_t Version;        // 0
  uint8_t Before1048[1044];
  char TargetName[128];    // 1048
  uint8_t Before1216[40];
  uint32_t Options;        // 1216
  uint8_t Rest[628];
};
static_assert(sizeof(RequestPacket) == 1848);
