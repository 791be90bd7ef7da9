/*
 * Implements firewall exceptions over a backend object. The HRESULT functions work on an FwProfile
 * that owns a backend from the opener set by FwSetBackend or from PlatformFirewallOpen; each add
 * and remove looks the entry up first, so repeating it does nothing more. The int functions run
 * their steps through SelfContained, which sets up COM, takes the profile, reads whether the
 * firewall is on, runs the steps and releases everything, reducing the last status to 1 or 0.
 * FwGetCurrentProfile hands its COM initialisation to the profile, and FwReleaseProfile ends it.
 */
#include "fw_exceptions.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "log.h"
#include "strhelpers.h"

namespace {

constexpr int32_t kTcp = NET_FW_IP_PROTOCOL_TCP;
constexpr const char* kServerName = "KOVATEL Server";
constexpr size_t kNameChars = 128;  // 127 characters and the terminator
// WidePath refuses any path of this many bytes or more: 259 characters pass, 260 do not.
constexpr size_t kPathChars = 260;

// Null selects PlatformFirewallOpen; atomic because FwSetBackend and FwGetProfile may run on
// different threads.
std::atomic<FwBackendOpen> g_open{nullptr};
std::atomic<bool> g_toldRecordedOnly{false};

// The firewall behind the profile is a record of exceptions, not the
// machine's filter: said once per process, with the first exception made.
void TellRecordedOnly() {
  // exchange gives the previous value, so only the first caller sees false and logs.
  if (!g_toldRecordedOnly.exchange(true))
    Log("firewall exceptions are only recorded: the firewall of this machine is not changed");
}

// An 8-bit name widened, at most 127 characters.
std::u16string WideName(const char* text) {
  char16_t buf[kNameChars];
  Latin1ToWide(buf, sizeof buf, text ? text : "");
  return buf;
}

// An 8-bit path widened; false when it is longer than 259 characters, which
// would name another program.
bool WidePath(const char* text, std::u16string* out) {
  // A null path is refused like a long one, before COM is touched.
  if (!text || strlen(text) >= kPathChars) return false;
  char16_t buf[kPathChars];
  Latin1ToWide(buf, sizeof buf, text);
  *out = buf;
  return true;
}

// The COM frame of the self-contained operations.
class ComFrame {
 public:
  ComFrame() {
    // Succeeding codes include the case where COM was already initialised, which still needs its
    // own uninitialise; RPC_E_CHANGED_MODE means the thread runs another model: COM is usable but
    // must not be uninitialised here.
    HRESULT hr = PlatformComInitialize(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    started_ = ComSucceeded(hr);
    usable_ = started_ || hr == RPC_E_CHANGED_MODE;
  }
  ~ComFrame() {
    if (started_) PlatformComUninitialize();
  }
  ComFrame(const ComFrame&) = delete;
  ComFrame& operator=(const ComFrame&) = delete;
  bool usable() const { return usable_; }
  // Hands the end of the COM use on to a profile that outlives the frame.
  bool Release() {
    // Clears started_ so the destructor no longer uninitialises; whoever takes the returned true
    // owns that step.
    bool s = started_;
    started_ = false;
    return s;
  }

 private:
  bool started_ = false;
  bool usable_ = false;
};

// The frame, the profile and its on/off state; run(profile, enabled) does
// the operation's own steps and gives the last status.
template <typename Steps>
int SelfContained(Steps run) {
  // If COM can't be used nothing else runs; the frame ends after the profile is released, so the
  // backend goes while COM is still up.
  ComFrame com;
  if (!com.usable()) return 0;
  FwProfile* profile = nullptr;
  HRESULT hr = FwGetProfile(&profile);
  if (ComSucceeded(hr)) {
    int enabled = 0;
    hr = FwIsEnabled(profile, &enabled);
    if (ComSucceeded(hr)) hr = run(profile, enabled != 0);
  }
  // Reached also when FwGetProfile failed; a null profile is ignored.
  FwRelease(profile);
  return ComSucceeded(hr) ? 1 : 0;
}

}  // namespace

void FwSetBackend(FwBackendOpen open) { g_open.store(open); }

HRESULT FwGetProfile(FwProfile** profile) {
  // Cleared first so *profile is null on every failure.
  if (!profile) return E_INVALIDARG;
  *profile = nullptr;
  FwBackendOpen open = g_open.load();
  HRESULT hr = E_FAIL;
  FwBackend* backend = open ? open(&hr) : PlatformFirewallOpen(&hr);
  // A null backend with a succeeding status still fails, as E_FAIL, so success always comes with a
  // profile.
  if (!backend) return ComSucceeded(hr) ? E_FAIL : hr;
  *profile = new (std::nothrow) FwProfile{backend, false};
  // The backend is deleted here, since no profile owns it yet.
  if (!*profile) {
    delete backend;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT FwIsEnabled(FwProfile* profile, int* enabled) {
  if (!profile || !enabled) return E_INVALIDARG;
  bool on = false;
  HRESULT hr = profile->backend->GetEnabled(&on);
  if (ComSucceeded(hr)) *enabled = on ? 1 : 0;
  return hr;
}

HRESULT FwFindPort(FwProfile* profile, uint16_t port, int32_t protocol, int* found) {
  if (!profile || !found) return E_INVALIDARG;
  *found = 0;
  FwPortEntry entry;
  // A failed look-up and a disabled entry both count as not found; the function itself reports
  // S_OK either way.
  if (ComSucceeded(profile->backend->GetPort(port, protocol, &entry)) && entry.enabled)
    *found = 1;
  return S_OK;
}

HRESULT FwAddPort(FwProfile* profile, uint16_t port, int32_t protocol, const char16_t* name) {
  int found = 0;
  HRESULT hr = FwFindPort(profile, port, protocol, &found);
  // An enabled entry already there ends the call with S_OK and adds nothing.
  if (!ComSucceeded(hr) || found) return hr;
  FwPortEntry entry;  // Enabled keeps its default
  entry.port = port;
  entry.protocol = protocol;
  // Checked after the look-up, so an open port succeeds even with an empty name.
  if (!name || !*name) return E_OUTOFMEMORY;  // an empty COM string
  entry.name = name;
  entry.scope = NET_FW_SCOPE_ALL;
  return profile->backend->AddPort(entry);
}

HRESULT FwRemovePort(FwProfile* profile, uint16_t port, int32_t protocol) {
  int found = 0;
  HRESULT hr = FwFindPort(profile, port, protocol, &found);
  // A port not found ends with S_OK, so closing twice succeeds.
  if (!ComSucceeded(hr) || !found) return hr;
  return profile->backend->RemovePort(port, protocol);
}

HRESULT FwFindApplication(FwProfile* profile, const char16_t* path, int* found) {
  if (!profile || !found) return E_INVALIDARG;
  *found = 0;
  FwApplicationEntry entry;
  // A null path counts as not found.
  if (path && ComSucceeded(profile->backend->GetApplication(path, &entry)) && entry.enabled)
    *found = 1;
  return S_OK;
}

HRESULT FwAddApplication(FwProfile* profile, const char16_t* path, const char16_t* name) {
  int found = 0;
  HRESULT hr = FwFindApplication(profile, path, &found);
  if (!ComSucceeded(hr) || found) return hr;
  if (!path || !*path) return E_OUTOFMEMORY;
  if (!name || !*name) return E_OUTOFMEMORY;  // an empty COM string
  FwApplicationEntry entry;
  entry.path = path;
  entry.name = name;
  entry.enabled = true;
  entry.scope = NET_FW_SCOPE_ALL;
  return profile->backend->AddApplication(entry);
}

void FwRelease(FwProfile* profile) {
  if (!profile) return;
  // The profile owns its backend.
  delete profile->backend;
  delete profile;
}

FwProfile* FwGetCurrentProfile() {
  ComFrame com;
  if (!com.usable()) return nullptr;
  FwProfile* profile = nullptr;
  if (!ComSucceeded(FwGetProfile(&profile))) return nullptr;
  // When another model already held the thread, comStarted is false and FwReleaseProfile leaves
  // COM alone; on the failure path the frame's destructor uninitialises.
  profile->comStarted = com.Release();
  return profile;
}

void FwReleaseProfile(FwProfile* profile) {
  if (!profile) return;
  // Read before FwRelease frees the profile; COM ends only after the backend is deleted.
  bool started = profile->comStarted;
  FwRelease(profile);
  if (started) PlatformComUninitialize();
}

int FwIsPortOpen(int32_t protocol, uint16_t port, int* open) {
  if (!open) return 0;
  *open = 0;
  // The on/off state is ignored: the answer is the look-up alone.
  return SelfContained([&](FwProfile* profile, bool) {
    return FwFindPort(profile, port, protocol, open);
  });
}

int FwOpenPort(int32_t protocol, uint16_t port, const char* name) {
  return SelfContained([&](FwProfile* profile, bool enabled) {
    // With the firewall off nothing is added, yet the call gives 1.
    if (!enabled) return S_OK;
    return FwAddPort(profile, port, protocol, WideName(name).c_str());
  });
}

int FwClosePort(int32_t protocol, uint16_t port) {
  return SelfContained([&](FwProfile* profile, bool enabled) {
    if (!enabled) return S_OK;
    return FwRemovePort(profile, port, protocol);
  });
}

int FwAuthorizeApplication(const char* path, const char* name) {
  std::u16string widePath;
  if (!WidePath(path, &widePath)) return 0;
  return SelfContained([&](FwProfile* profile, bool enabled) {
    if (!enabled) return S_OK;
    return FwAddApplication(profile, widePath.c_str(), WideName(name).c_str());
  });
}

int FwIsApplicationAuthorized(const char* path) {
  std::u16string widePath;
  if (!WidePath(path, &widePath)) return 0;
  int authorized = 0;
  int ok = SelfContained([&](FwProfile* profile, bool enabled) {
    // An off firewall counts as authorising every program.
    if (!enabled) {
      authorized = 1;
      return S_OK;
    }
    return FwFindApplication(profile, widePath.c_str(), &authorized);
  });
  return ok && authorized ? 1 : 0;
}

int FwOpenTemporaryPort(uint16_t port, int logErrors) {
  int open = 0;
  // Returns 0 without a log line both when the query fails and when the port is already open.
  if (!FwIsPortOpen(kTcp, port, &open) || open) return 0;
  if (FwOpenPort(kTcp, port, kServerName)) {
    TellRecordedOnly();
    Log("created temporary firewall exception for port %d", int(port));
    return 1;
  }
  if (logErrors) Log("error creating temporary firewall exception for port %d", int(port));
  return 0;
}

int FwCloseTemporaryPort(uint16_t port, int logErrors) {
  // FwClosePort gives 1 also when nothing was closed, so the "removed" line appears then too.
  if (FwClosePort(kTcp, port)) {
    Log("removed temporary firewall exception for port %d", int(port));
    return 1;
  }
  if (logErrors) Log("error removing temporary firewall exception for port %d", int(port));
  return 0;
}
