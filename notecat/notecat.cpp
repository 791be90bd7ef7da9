// notecat: message table and event-source registration. Loading the library
// registers the source with the library's own path.
#include "notecat.h"

#include "log.h"
#include "message_table.h"
#include "registry_store.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#define NOTECAT_EXPORT __attribute__((visibility("default")))

namespace {

constexpr size_t kMaxPath = 260;

}  // namespace

extern "C" NOTECAT_EXPORT int InitEventSource(const char* messageFile) {
  char key[kMaxPath];
  snprintf(key, sizeof key, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
           "KOVATEL");
  if (RegStoreOpenKey(HKEY_LOCAL_MACHINE, key) == 0) return 1;

  const char* file = messageFile ? messageFile : "";
  const uint32_t fileSize = uint32_t(strlen(file) + 1);
  const uint32_t types = 7;  // error, warning and information events
  const uint32_t categories = NOTECAT_CATEGORY_COUNT;
  const RegStoreValue values[] = {
      {"EventMessageFile", REG_EXPAND_SZ, file, fileSize},
      {"TypesSupported", REG_DWORD, &types, 4},
      {"CategoryMessageFile", REG_EXPAND_SZ, file, fileSize},
      {"CategoryCount", REG_DWORD, &categories, 4},
  };
  // The key and its values are written together: a failed write leaves no
  // half-made registration behind.
  bool created = false;
  uint32_t e = RegStoreCreateKeyWithValues(HKEY_LOCAL_MACHINE, key, values,
                                           sizeof values / sizeof values[0], &created);
  if (e) {
    Log("notecat.dll: could not create registry key (Error %u)", e);
    return 0;
  }
  return 1;
}

extern "C" NOTECAT_EXPORT const char16_t* NotecatMessageText(uint32_t messageId,
                                                             uint32_t languageId) {
  return languageId > 0xffff ? nullptr : NotecatFindMessage(messageId, uint16_t(languageId));
}

// Library entry: registers the source with this library's full path when a
// process loads it. The library loads whatever the outcome.
__attribute__((constructor)) static void NotecatAttach() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&NotecatAttach), &info) || !info.dli_fname) return;
  char path[PATH_MAX];
  if (!realpath(info.dli_fname, path) || strlen(path) >= kMaxPath) return;
  InitEventSource(path);
}
