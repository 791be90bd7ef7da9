// Firewall port exceptions: lets a server component of the system make
// itself reachable by opening and closing globally open ports and
// authorising programs in the firewall's current profile, and answers
// whether a port or a program is allowed already.
//
// The firewall is reached through the backend of platform/firewall.h; its
// stand-in keeps the exceptions in the registry store and leaves the
// machine's own firewall alone.
#pragma once
#include <cstdint>

#include "com.h"
#include "firewall.h"

// The current profile as the profile-level operations use it.
struct FwProfile {
  FwBackend* backend;
  bool comStarted;  // FwGetCurrentProfile initialised COM for it
};

// Profile-level operations: COM status codes; paths and names UTF-16.

// Takes the firewall's current profile; *profile is null on failure.
HRESULT FwGetProfile(FwProfile** profile);
// *enabled = 1 when the firewall is on, else 0.
HRESULT FwIsEnabled(FwProfile* profile, int* enabled);
// *found = 1 when the port is open for the protocol and its entry enabled;
// a failed look-up counts as absent (found 0, S_OK).
HRESULT FwFindPort(FwProfile* profile, uint16_t port, int32_t protocol, int* found);
// Opens the port under name unless FwFindPort finds it; an empty name gives
// E_OUTOFMEMORY.
HRESULT FwAddPort(FwProfile* profile, uint16_t port, int32_t protocol, const char16_t* name);
// Closes the port when FwFindPort finds it.
HRESULT FwRemovePort(FwProfile* profile, uint16_t port, int32_t protocol);
// As FwFindPort for an authorised program, known by its path.
HRESULT FwFindApplication(FwProfile* profile, const char16_t* path, int* found);
// Authorises the program (enabled, all addresses) unless FwFindApplication
// finds it; a missing path or an empty name gives E_OUTOFMEMORY.
HRESULT FwAddApplication(FwProfile* profile, const char16_t* path, const char16_t* name);
// Releases a profile when one is given.
void FwRelease(FwProfile* profile);

// Self-contained operations: each initialises COM on the calling thread (a
// thread that runs another model keeps it), takes the current profile, works
// and releases both again. Texts are 8-bit (ISO-8859-1); names keep at most
// 127 characters, a path longer than 259 is refused. 1 when the last step
// succeeded, else 0; nothing is logged.

// The current profile with COM initialised for it, or null;
// FwReleaseProfile ends both.
FwProfile* FwGetCurrentProfile();
void FwReleaseProfile(FwProfile* profile);
// *open as FwFindPort gives it, whether the firewall is on or off.
int FwIsPortOpen(int32_t protocol, uint16_t port, int* open);
// Opens the port under name when the firewall is on and the port is not
// open; 1 also when there was nothing to do.
int FwOpenPort(int32_t protocol, uint16_t port, const char* name);
// Closes the port when the firewall is on and the port is open; 1 also when
// there was nothing to do.
int FwClosePort(int32_t protocol, uint16_t port);
// Authorises the program when the firewall is on and it is not authorised
// yet; 1 also when there was nothing to do.
int FwAuthorizeApplication(const char* path, const char* name);
// 1 when the firewall is off, or on with the program authorised and enabled.
int FwIsApplicationAuthorized(const char* path);

// Temporary exception of a TCP port under the name "KOVATEL Server".
// 1 when the port was opened: logs "created temporary firewall exception for
// port %d", the first time in a process after the line "firewall exceptions
// are only recorded: the firewall of this machine is not changed"; 0 without a line when the port is open already or the query
// fails, else 0 with "error creating temporary firewall exception for port
// %d" when logErrors is set.
int FwOpenTemporaryPort(uint16_t port, int logErrors);
// 1 when the port was closed: logs "removed temporary firewall exception for
// port %d"; else 0 with "error removing temporary firewall exception for port
// %d" when logErrors is set.
int FwCloseTemporaryPort(uint16_t port, int logErrors);

// Where FwGetProfile takes the firewall from: open(&status) gives a new
// backend or null; null restores the stand-in (PlatformFirewallOpen).
typedef FwBackend* (*FwBackendOpen)(HRESULT* status);
void FwSetBackend(FwBackendOpen open);
