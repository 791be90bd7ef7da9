// A preload library of the fault tests: LAME does not open, as on a machine
// where it is not installed; every other library opens as usual.
//
//   LD_PRELOAD=.../nolame_preload.so kvhost run ...
#include <dlfcn.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (file && std::strstr(file, "libmp3lame")) return nullptr;
  return real ? real(file, mode) : nullptr;
}
