/*
 * Implements StrList. Init sets up an empty list; Add appends, storing a strdup copy in owned
 * mode, and grows the item array by an increasing step; Free releases the copies and the array.
 * Duplicate checks go through Find and Same, whose comparison depends on the mode.
 */
#include "strlist.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

// Borrowed lists compare pointers, so equal texts at different addresses count as different. Any
// other mode never matches, so the unique flag then refuses nothing.
bool Same(const StrList* list, const char* a, const char* b) {
  switch (list->mode) {
    case STRLIST_BORROWED: return a == b;
    case STRLIST_OWNED:
      return (list->flags & STRLIST_NOCASE) ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
    default: return false;
  }
}

// Linear scan over the used slots; null slots are skipped.
bool Find(const StrList* list, const char* text) {
  for (int32_t i = 0; i < list->count; i++)
    if (list->items[i] && Same(list, list->items[i], text)) return true;
  return false;
}

}  // namespace

void StrListInit(StrList* list, int mode, int flags) {
  if (!list) return;
  list->mode = mode;
  list->flags = flags;
  list->count = 0;
  list->capacity = 0;
  // Growth restarts at step 16 after each Init or Free.
  list->step = 16;
  list->items = nullptr;
}

void StrListFree(StrList* list) {
  if (!list) return;
  if (list->mode == STRLIST_OWNED)
    for (int32_t i = 0; i < list->count; i++) free(const_cast<char*>(list->items[i]));
  free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->step = 16;
}

int StrListAdd(StrList* list, const char* text) {
  if (!list || !text) return 0;
  // The duplicate check comes before copying, so a refused text costs no allocation.
  if ((list->flags & STRLIST_UNIQUE) && Find(list, text)) return 0;
  const char* item = text;
  if (list->mode == STRLIST_OWNED) {
    item = strdup(text);
    if (!item) return 0;
  }
  // Capacity grows by step and step doubles up to 8192, giving capacities 16, 48, 112, 240 and so
  // on.
  if (list->count + 1 > list->capacity) {
    int32_t capacity = list->capacity + list->step;
    void* grown = realloc(list->items, size_t(capacity) * sizeof(char*));
    // On failure the copy is freed, and the list keeps its old array and count.
    if (!grown) {
      if (list->mode == STRLIST_OWNED) free(const_cast<char*>(item));
      return 0;
    }
    list->items = static_cast<const char**>(grown);
    list->capacity = capacity;
    list->step = list->step * 2 > 8192 ? 8192 : list->step * 2;
  }
  list->items[list->count++] = item;
  return 1;
}

int StrListCount(const StrList* list) { return list ? list->count : 0; }

int StrListMode(const StrList* list) { return list ? list->mode : -1; }

const char* StrListGet(const StrList* list, int index) {
  if (!list || index < 0 || index >= list->count) return nullptr;
  return list->items[index];
}

int StrListContains(const StrList* list, const char* text) {
  if (!list || !text) return 0;
  return Find(list, text) ? 1 : 0;
}
