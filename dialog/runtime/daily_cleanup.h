// Daily clean-up: once a day, the files of old received faxes, voice messages
// and sent faxes (and of rows marked for deletion) are deleted and their rows
// marked 'del'.
#pragma once
#include "host_interface.h"

// Runs the clean-up when config nextCleanup names today (UTC day number) or
// an earlier day; does nothing when nextCleanup is missing or later.
void DatabaseCleanup(DialogContext* ctx);
