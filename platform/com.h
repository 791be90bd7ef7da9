// The stand-in for COM's per-thread set-up (CoInitializeEx and
// CoUninitialize) and its status codes.
//
// Nothing here creates objects; the stand-in only keeps, per thread, how
// often COM was initialised and in which model, so that code which
// initialises and ends its COM use around a call behaves as it would on the
// system it was written for: a thread that already runs another model keeps
// it, and only a successful initialisation is ended again.
#pragma once
#include <cstdint>

// A COM status code: negative values are failures.
typedef int32_t HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = int32_t(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = int32_t(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = int32_t(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = int32_t(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = int32_t(0x80010106u);

// Threading models of PlatformComInitialize.
constexpr uint32_t COINIT_MULTITHREADED = 0x0;
constexpr uint32_t COINIT_APARTMENTTHREADED = 0x2;
constexpr uint32_t COINIT_DISABLE_OLE1DDE = 0x4;

inline bool ComSucceeded(HRESULT hr) { return hr >= 0; }
// The status code of a Windows error code (0x8007xxxx; 0 stays S_OK).
inline HRESULT HresultFromWin32(uint32_t code) {
  return code == 0 ? S_OK : int32_t((code & 0xFFFFu) | 0x80070000u);
}

// Initialises COM for the calling thread in the model of flags: S_OK the
// first time, S_FALSE again in the same model (each success counts once
// more), RPC_E_CHANGED_MODE when the thread already runs the other model
// (nothing counted).
HRESULT PlatformComInitialize(uint32_t flags);
// Ends one successful initialisation of the calling thread.
void PlatformComUninitialize();
// How often COM is initialised on the calling thread (0: not at all).
int PlatformComInitCount();
// The calling thread's model flags (COINIT_APARTMENTTHREADED bit); only
// meaningful while the count is above 0.
uint32_t PlatformComModel();
