/*
 * Keeps firewall exceptions as text values in the registry store, behind the FwBackend that
 * PlatformFirewallOpen hands out. A port's value is named "<port>:<protocol>" and a program's by
 * AppValueName of its path, and each value's data repeats that port key or path, then adds scope,
 * state and name, joined by colons. Reads fetch the value with ReadText, split it with SplitFields
 * and check every field before filling the entry. Writes build the same text and store it with
 * WriteText, so adding an existing key replaces its entry.
 */
#include "firewall.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "lasterror.h"
#include "registry_store.h"

namespace {

constexpr const char* kProfileKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile";
constexpr const char* kPortsKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile\\GloballyOpenPorts\\List";
constexpr const char* kAppsKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile\\AuthorizedApplications\\List";

// The store keeps 8-bit texts: ISO-8859-1, as everywhere in the system.
std::string Narrow(const std::u16string& s) {
  std::string out;
  // A character above 0xFF has no byte and becomes '?', so u"é" (0xE9) keeps its byte while u"€"
  // turns into '?'; Widen maps each byte back to the character of the same number.
  for (char16_t c : s) out += c > 0xFF ? '?' : char(c);
  return out;
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (char c : s) out += char16_t(static_cast<unsigned char>(c));
  return out;
}

const char* ProtocolText(int32_t protocol) {
  return protocol == NET_FW_IP_PROTOCOL_TCP   ? "TCP"
         : protocol == NET_FW_IP_PROTOCOL_UDP ? "UDP"
                                              : nullptr;
}

const char* ScopeText(int32_t scope) {
  return scope == NET_FW_SCOPE_ALL            ? "*"
         : scope == NET_FW_SCOPE_LOCAL_SUBNET ? "LocalSubNet"
                                              : nullptr;
}

// "*" must match exactly, while "LocalSubNet" matches in any case, so "localsubnet" read from the
// store still parses; ParseState treats "Enabled" and "Disabled" the same way.
bool ParseScope(const std::string& text, int32_t* scope) {
  if (text == "*") {
    *scope = NET_FW_SCOPE_ALL;
  } else if (strcasecmp(text.c_str(), "LocalSubNet") == 0) {
    *scope = NET_FW_SCOPE_LOCAL_SUBNET;
  } else {
    return false;
  }
  return true;
}

bool ParseState(const std::string& text, bool* enabled) {
  if (strcasecmp(text.c_str(), "Enabled") == 0) {
    *enabled = true;
  } else if (strcasecmp(text.c_str(), "Disabled") == 0) {
    *enabled = false;
  } else {
    return false;
  }
  return true;
}

// Splits text at its first count colons; the last part keeps any further ones.
std::vector<std::string> SplitFields(const std::string& text, size_t count) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Example: "80:TCP:*:Enabled:Web:Admin" with count 4 gives "80", "TCP", "*", "Enabled" and
  // "Web:Admin", so a name holding colons survives; text with fewer colons gives fewer than count
  // + 1 parts, which callers reject by size.
  while (parts.size() < count) {
    size_t colon = text.find(':', at);
    if (colon == std::string::npos) break;
    parts.push_back(text.substr(at, colon - at));
    at = colon + 1;
  }
  parts.push_back(text.substr(at));
  return parts;
}

// The value name of a program. The store compares value names without case
// (ASCII), program paths here differ by case: a capital letter is written as
// "^" and its small letter, "^" as "^^", so that no two paths share a name. A
// path without capitals or "^" is its own name.
std::string AppValueName(const std::string& path) {
  std::string name;
  // Example: "A^b" gives "^a^^b": 'A' becomes "^a", '^' is doubled and 'b' stays.
  for (char c : path) {
    if (c >= 'A' && c <= 'Z') {
      name += '^';
      name += char(c - 'A' + 'a');
    } else {
      name += c;
      if (c == '^') name += '^';
    }
  }
  return name;
}

HRESULT ReadText(const char* key, const std::string& name, std::string* text) {
  uint32_t type = REG_NONE, size = 0;
  uint32_t e = RegStoreQueryValue(HKEY_LOCAL_MACHINE, key, name.c_str(), &type, nullptr, &size);
  if (e) return HresultFromWin32(e);
  // The size comes from the first query; the zeroed buffer is one byte longer, so the text ends at
  // a NUL even when the stored data has none, and an embedded NUL cuts the text short there.
  std::vector<char> buf(size + 1, 0);
  e = RegStoreQueryValue(HKEY_LOCAL_MACHINE, key, name.c_str(), &type, buf.data(), &size);
  if (e) return HresultFromWin32(e);
  if (type != REG_SZ) return HresultFromWin32(ERROR_INVALID_DATA);
  text->assign(buf.data());
  return S_OK;
}

HRESULT WriteText(const char* key, const std::string& name, const std::string& text) {
  // The list key is created first, so the first entry in an empty store can be written; the stored
  // size counts the terminating NUL.
  uint32_t e = RegStoreCreateKey(HKEY_LOCAL_MACHINE, key, nullptr);
  if (!e)
    e = RegStoreSetValue(HKEY_LOCAL_MACHINE, key, name.c_str(), REG_SZ, text.c_str(),
                         uint32_t(text.size() + 1));
  return HresultFromWin32(e);
}

class RegistryFirewall : public FwBackend {
 public:
  HRESULT GetEnabled(bool* enabled) override {
    uint32_t value = 1, type = REG_NONE, size = sizeof value;
    uint32_t e = RegStoreQueryValue(HKEY_LOCAL_MACHINE, kProfileKey, "EnableFirewall", &type,
                                    &value, &size);
    if (e == ERROR_FILE_NOT_FOUND) {
      *enabled = true;  // as the firewall is set up at first
      return S_OK;
    }
    if (e) return HresultFromWin32(e);
    // Any type but REG_DWORD, or a size other than four bytes, is invalid data; zero means off,
    // any other number on.
    if (type != REG_DWORD || size != sizeof value) return HresultFromWin32(ERROR_INVALID_DATA);
    *enabled = value != 0;
    return S_OK;
  }

  HRESULT GetPort(uint16_t port, int32_t protocol, FwPortEntry* entry) override {
    const char* proto = ProtocolText(protocol);
    if (!port || !proto) return E_INVALIDARG;
    std::string key = std::to_string(port) + ":" + proto;
    std::string text;
    HRESULT hr = ReadText(kPortsKey, key, &text);
    if (!ComSucceeded(hr)) return hr;
    // "<port>:<protocol>:<scope>:<state>:<name>"
    std::vector<std::string> f = SplitFields(text, 4);
    FwPortEntry e;
    // The stored text must repeat the looked-up key and give five fields whose scope and state
    // parse; a value named "80:TCP" holding "443:TCP:..." is rejected.
    if (f.size() != 5 || f[0] + ":" + f[1] != key || !ParseScope(f[2], &e.scope) ||
        !ParseState(f[3], &e.enabled))
      return HresultFromWin32(ERROR_INVALID_DATA);
    e.port = port;
    e.protocol = protocol;
    e.name = Widen(f[4]);
    *entry = e;
    return S_OK;
  }

  HRESULT AddPort(const FwPortEntry& e) override {
    const char* proto = ProtocolText(e.protocol);
    const char* scope = ScopeText(e.scope);
    if (!e.port || !proto || !scope) return E_INVALIDARG;
    std::string key = std::to_string(e.port) + ":" + proto;
    return WriteText(kPortsKey, key,
                     key + ":" + scope + (e.enabled ? ":Enabled:" : ":Disabled:") + Narrow(e.name));
  }

  HRESULT RemovePort(uint16_t port, int32_t protocol) override {
    const char* proto = ProtocolText(protocol);
    if (!port || !proto) return E_INVALIDARG;
    std::string key = std::to_string(port) + ":" + proto;
    return HresultFromWin32(RegStoreDeleteValue(HKEY_LOCAL_MACHINE, kPortsKey, key.c_str()));
  }

  HRESULT GetApplication(const std::u16string& path, FwApplicationEntry* entry) override {
    if (path.empty()) return E_INVALIDARG;
    std::string key = Narrow(path);
    std::string text;
    // The value name comes from AppValueName, so two paths differing only in case reach different
    // values.
    HRESULT hr = ReadText(kAppsKey, AppValueName(key), &text);
    if (!ComSucceeded(hr)) return hr;
    // "<path>:<scope>:<state>:<name>"; the path may hold colons itself.
    if (text.compare(0, key.size(), key) != 0 || text.size() <= key.size() ||
        text[key.size()] != ':')
      return HresultFromWin32(ERROR_INVALID_DATA);
    // The data must start with the path exactly as given, case included, then a colon; only the
    // rest is split, e.g. "/opt/a:b:LocalSubNet:Disabled:Tool" for path "/opt/a:b" leaves
    // "LocalSubNet", "Disabled" and "Tool".
    std::vector<std::string> f = SplitFields(text.substr(key.size() + 1), 2);
    FwApplicationEntry e;
    if (f.size() != 3 || !ParseScope(f[0], &e.scope) || !ParseState(f[1], &e.enabled))
      return HresultFromWin32(ERROR_INVALID_DATA);
    e.path = path;
    e.name = Widen(f[2]);
    *entry = e;
    return S_OK;
  }

  HRESULT AddApplication(const FwApplicationEntry& e) override {
    const char* scope = ScopeText(e.scope);
    if (e.path.empty() || !scope) return E_INVALIDARG;
    std::string key = Narrow(e.path);
    // The data starts with the narrowed path itself, not its value name, which is what
    // GetApplication compares against.
    return WriteText(kAppsKey, AppValueName(key),
                     key + ":" + scope + (e.enabled ? ":Enabled:" : ":Disabled:") + Narrow(e.name));
  }
};

}  // namespace

FwBackend* PlatformFirewallOpen(HRESULT* status) {
  // nothrow new yields null on allocation failure instead of throwing; status may be null when the
  // caller only wants the pointer.
  FwBackend* b = new (std::nothrow) RegistryFirewall;
  if (status) *status = b ? S_OK : E_OUTOFMEMORY;
  return b;
}
