// The stand-in for the request to restart the machine (ExitWindowsEx).
//
// The request goes to the init system through /sbin/reboot, which stops the
// services and programs in order and restarts the machine; it needs the
// administrator's rights.
#pragma once

// 1 when the init system accepted the reboot request, else 0 with the last
// error set (5 when the rights are missing).
int PlatformRequestReboot();
