// The host's request service behind DialogContext.SubmitRequest. For now a
// host that accepts no requests: the packet is taken over and released.
#pragma once
#include "host_interface.h"

int HostSubmitRequest(const char* origin, const char* pluginFile, RequestPacket* packet);
