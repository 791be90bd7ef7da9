// StrList: a growable list of texts that either borrows the caller's
// pointers (mode 0) or keeps copies of its own (mode 1), and can refuse
// duplicates.
#pragma once
#include <cstdint>

struct StrList {
  int32_t mode;      // 0 borrowed pointers, 1 owned copies
  int32_t flags;     // bit 0 refuse duplicates, bit 1 compare without case (mode 1)
  int32_t count;     // items in use
  int32_t capacity;  // item slots allocated
  int32_t step;      // growth step: 16, doubled after each growth, at most 8192
  const char** items;
};

constexpr int32_t STRLIST_BORROWED = 0;
constexpr int32_t STRLIST_OWNED = 1;
constexpr int32_t STRLIST_UNIQUE = 1;
constexpr int32_t STRLIST_NOCASE = 2;

// Makes an empty list with the given mode and flags (a null list is ignored).
void StrListInit(StrList* list, int mode, int flags);
// Frees owned copies and the item array; the list stays usable with its mode
// and flags.
void StrListFree(StrList* list);
// Appends text (a copy in mode 1); 1 added, 0 for a null list or text, a
// refused duplicate, or when memory runs out.
int StrListAdd(StrList* list, const char* text);
// Items in use; 0 for a null list.
int StrListCount(const StrList* list);
// The list's mode; -1 for a null list.
int StrListMode(const StrList* list);
// The item at index; null for a null list or an index outside 0..count-1.
const char* StrListGet(const StrList* list, int index);
// 1 when text is in the list by the mode's comparison, else 0.
int StrListContains(const StrList* list, const char* text);
