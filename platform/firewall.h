// The firewall service as the system sees it: one profile (the current one)
// with an on/off state, globally open ports and authorised programs, behind
// a backend interface.
//
// The stand-in backend keeps the profile in the registry store, machine
// root, where the firewall of Windows XP keeps its own, in the key
// StandardProfile below
//   SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy:
//     EnableFirewall (REG_DWORD; missing means on)
//     GloballyOpenPorts\List: "<port>:TCP" = "<port>:TCP:*:Enabled:<name>"
//     AuthorizedApplications\List: "<path>" = "<path>:*:Enabled:<name>"
// Value names compare without case in the store, program paths with it: in
// the name of a program's value a capital letter is written as "^" and its
// small letter, and "^" as "^^" ("/opt/App" is "/opt/^app").
// It never touches the machine's own firewall: an exception recorded here
// opens nothing and a port not recorded here is not closed by it.
#pragma once
#include <cstdint>
#include <string>

#include "com.h"

// Protocol numbers of open ports.
constexpr int32_t NET_FW_IP_PROTOCOL_TCP = 6;
constexpr int32_t NET_FW_IP_PROTOCOL_UDP = 17;
// Scopes of entries.
constexpr int32_t NET_FW_SCOPE_ALL = 0;
constexpr int32_t NET_FW_SCOPE_LOCAL_SUBNET = 1;

// A globally open port.
struct FwPortEntry {
  uint16_t port = 0;
  int32_t protocol = NET_FW_IP_PROTOCOL_TCP;
  std::u16string name;
  int32_t scope = NET_FW_SCOPE_ALL;
  bool enabled = true;  // a new entry's default
};

// An authorised program, known by its path.
struct FwApplicationEntry {
  std::u16string path;
  std::u16string name;
  int32_t scope = NET_FW_SCOPE_ALL;
  bool enabled = false;
};

// One firewall profile. Every method gives a COM status code.
class FwBackend {
 public:
  virtual ~FwBackend() = default;
  // Whether the firewall filters at all.
  virtual HRESULT GetEnabled(bool* enabled) = 0;
  // The entry of port and protocol; a failure code when it is not listed.
  virtual HRESULT GetPort(uint16_t port, int32_t protocol, FwPortEntry* entry) = 0;
  // Adds the entry, replacing one of the same port and protocol;
  // E_INVALIDARG for port 0, a protocol other than TCP and UDP, or a scope
  // other than all and local subnet.
  virtual HRESULT AddPort(const FwPortEntry& entry) = 0;
  // Removes the entry of port and protocol.
  virtual HRESULT RemovePort(uint16_t port, int32_t protocol) = 0;
  // The entry of a program; a failure code when it is not listed.
  virtual HRESULT GetApplication(const std::u16string& path, FwApplicationEntry* entry) = 0;
  // Adds the entry, replacing one of the same path.
  virtual HRESULT AddApplication(const FwApplicationEntry& entry) = 0;
};

// Opens the current profile of the stand-in; the caller deletes it. Null
// with *status set when it cannot be had.
FwBackend* PlatformFirewallOpen(HRESULT* status);
