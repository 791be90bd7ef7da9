// Job notification: tells a web application, by an HTTP GET on a short-lived
// thread, that a user's voice messages or faxes changed.
#pragma once
#include <cstdint>

#include "host_interface.h"

// Sends the notification for owner (a user id) when notifyEnable is on. The
// dialog waits at most 5000 ms, until the thread has taken its settings;
// sortid and reserved are accepted and not used.
void JobNotify(DialogContext* ctx, uint32_t sortid, const char* owner, int32_t reserved);

// The TCP port for a notifyPort setting: 1 to 65535 as it is; 0, a missing
// setting (-1) and anything else mean 80.
int JobNotifyPort(int setting);

// Number of notification threads still running (for an orderly shutdown).
int JobNotifyPending();
