#include "com.h"

namespace {

thread_local int t_count = 0;
thread_local uint32_t t_model = 0;

}  // namespace

HRESULT PlatformComInitialize(uint32_t flags) {
  uint32_t model = flags & COINIT_APARTMENTTHREADED;
  if (t_count > 0 && model != t_model) return RPC_E_CHANGED_MODE;
  t_model = model;
  return t_count++ == 0 ? S_OK : S_FALSE;
}

void PlatformComUninitialize() {
  if (t_count > 0) t_count--;
}

int PlatformComInitCount() { return t_count; }

uint32_t PlatformComModel() { return t_model; }
