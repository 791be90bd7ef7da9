/*
 * Binds optional system functions by library and function name on first use and calls them through
 * typed pointers. Each Binding caches one lookup from PlatformSystemFunction in atomics, so later
 * calls skip the lookup. Each public wrapper asks its Binding for the address, casts it with As to
 * the matching signature and calls it. When the address is null, the wrapper returns its fixed
 * result instead. Only SectionSize asks for a fresh lookup on every call while its function is
 * still missing.
 */
#include "latebound.h"

#include <atomic>
#include <cstring>

#include "latebind.h"
#include "strhelpers.h"

namespace {

// One system function, looked up at its first use and kept for the life of
// the process; every thread that binds writes the same value.
struct Binding {
  const char* library;
  const char* function;
  std::atomic<bool> tried{false};
  std::atomic<void*> address{nullptr};

  // The address, or null; again means: look again while it is missing.
  void* Get(bool again = false) {
    // address is stored before tried is released, so a thread that sees tried through the acquire
    // load also sees the address. With again set, a null address triggers a new lookup on every
    // call.
    if (!tried.load(std::memory_order_acquire) || (again && !address.load())) {
      address.store(PlatformSystemFunction(library, function));
      tried.store(true, std::memory_order_release);
    }
    return address.load();
  }
};

Binding g_filter{"User32.dll", "ChangeWindowMessageFilter"};
Binding g_filterEx{"User32.dll", "ChangeWindowMessageFilterEx"};
Binding g_reasonCreate{"User32.dll", "ShutdownBlockReasonCreate"};
Binding g_reasonDestroy{"User32.dll", "ShutdownBlockReasonDestroy"};
Binding g_composition{"Dwmapi.dll", "DwmIsCompositionEnabled"};
Binding g_theme{"UxTheme.dll", "SetWindowTheme"};
Binding g_section{"ntdll.dll", "NtQuerySection"};

typedef int (*FilterFn)(uint32_t message, uint32_t action);
typedef int (*FilterExFn)(WindowHandle window, uint32_t message, uint32_t action, void* info);
typedef int (*ReasonCreateFn)(WindowHandle window, const char16_t* reason);
typedef int (*ReasonDestroyFn)(WindowHandle window);
typedef int32_t (*CompositionFn)(int32_t* enabled);
typedef HRESULT (*ThemeFn)(WindowHandle window, const char16_t* app, const char16_t* ids);
typedef int32_t (*QuerySectionFn)(SectionHandle section, int infoClass, void* info,
                                  uint32_t length, uint32_t* returned);

// The basic information of a section (class 0).
struct SectionBasicInformation {
  void* baseAddress;
  uint32_t allocationAttributes;
  int64_t maximumSize;
};

// The caller must name the signature the bound function actually has; the cast checks nothing.
template <typename Fn>
Fn As(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

int AllowWindowMessage(WindowHandle window, uint32_t message, uint32_t action) {
  if (window) {
    // The per-window function is preferred when a window is given. Otherwise, or when that
    // function is missing, the process-wide one is used.
    if (void* ex = g_filterEx.Get()) return As<FilterExFn>(ex)(window, message, action, nullptr);
  }
  if (void* fn = g_filter.Get()) return As<FilterFn>(fn)(message, action);
  return 0;
}

int ShutdownBlockReason(WindowHandle window, const char* reason) {
  if (!reason) {
    void* fn = g_reasonDestroy.Get();
    return fn ? As<ReasonDestroyFn>(fn)(window) : 0;
  }
  void* fn = g_reasonCreate.Get();
  if (!fn) return 0;
  char16_t wide[257];
  Latin1ToWide(wide, sizeof wide, reason);
  return As<ReasonCreateFn>(fn)(window, wide);
}

int IsCompositionEnabled() {
  void* fn = g_composition.Get();
  if (!fn) return 0;
  int32_t enabled = 0;
  // A negative status counts as a failed query and gives 0, whatever enabled holds.
  if (As<CompositionFn>(fn)(&enabled) < 0) return 0;
  return enabled ? 1 : 0;
}

HRESULT SetWindowThemeLate(WindowHandle window, const char16_t* appName,
                           const char16_t* idList) {
  void* fn = g_theme.Get();
  if (!fn) return E_ACCESSDENIED;
  return As<ThemeFn>(fn)(window, appName, idList);
}

uint32_t SectionSize(SectionHandle section) {
  void* fn = g_section.Get(true);
  if (!fn) return 0;
  SectionBasicInformation info{};
  uint32_t returned = 0;
  if (As<QuerySectionFn>(fn)(section, 0, &info, sizeof info, &returned) != 0) return 0;
  // Keeps only the low 32 bits: a maximum size of 0x100002000 gives 0x2000.
  return uint32_t(uint64_t(info.maximumSize));
}
