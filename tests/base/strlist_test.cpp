/*
 * Tests StrList, a growing array of C strings that either copies each added text (owned mode) or
 * keeps the caller's pointer (borrowed mode). Init sets the mode and flags and allocates nothing.
 * Add grows the storage by a step that doubles, and can refuse duplicates. Get, Count, Contains
 * and Mode read the list back. Free releases the storage and resets the list, so it can be filled
 * again without another Init.
 */
#include "strlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The step starts at 16 and doubles after each growth until it reaches 8192, then stays there. So
// 0 grows to 16, then 16+32=48 and 48+64=112, on up to 8176+8192=16368, and after that each growth
// adds 8192 (24560, 32752).
TEST(StrList, CapacityGrowsByADoublingStepCappedAt8192) {
  StrList list;
  StrListInit(&list, STRLIST_OWNED, 0);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.items, nullptr);
  // item count -> capacity right after adding it
  const std::vector<std::pair<int, int>> marks = {
      {1, 16},     {16, 16},    {17, 48},    {48, 48},     {49, 112},    {113, 240},
      {241, 496},  {497, 1008}, {1009, 2032}, {2033, 4080}, {4081, 8176}, {8177, 16368},
      {16369, 24560}, {24561, 32752}};
  int added = 0;
  for (auto [count, capacity] : marks) {
    while (added < count) ASSERT_EQ(StrListAdd(&list, std::to_string(added++).c_str()), 1);
    EXPECT_EQ(list.capacity, capacity) << "after " << count << " items";
    EXPECT_EQ(StrListCount(&list), count);
  }
  EXPECT_STREQ(StrListGet(&list, 24560), "24560");
  // Free empties the list but keeps its mode and sets the step back to 16, so the next growth
  // again goes 16 then 48.
  StrListFree(&list);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.capacity, 0);
  EXPECT_EQ(list.step, 16);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.mode, STRLIST_OWNED);
  // usable again, growing from the start
  for (int i = 0; i < 17; i++) StrListAdd(&list, "x");
  EXPECT_EQ(list.capacity, 48);
  StrListFree(&list);
}

// As the case notes show, flag value 1 asks Add to refuse a duplicate and 3 also ignores case.
// Owned lists compare text, borrowed lists compare pointers, and an unknown mode matches nothing.
TEST(StrList, DuplicatesByModeAndFlags) {
  char a[] = "Mail@Example.org", b[] = "Mail@Example.org", c[] = "mail@example.ORG";
  struct Case {
    int mode, flags;
    const char* second;  // added after a
    int added;
  } cases[] = {
      {STRLIST_OWNED, 3, c, 0},     // without case: refused
      {STRLIST_OWNED, 1, c, 1},     // exact: case differs, accepted
      {STRLIST_OWNED, 1, b, 0},     // equal text, other buffer: refused
      {STRLIST_OWNED, 0, b, 1},     // no refusal asked
      {STRLIST_BORROWED, 1, b, 1},  // same text, other pointer: accepted
      {STRLIST_BORROWED, 1, a, 0},  // same pointer: refused
      {7, 1, a, 1},                 // unknown mode: nothing is a duplicate
  };
  for (const Case& k : cases) {
    StrList list;
    StrListInit(&list, k.mode, k.flags);
    ASSERT_EQ(StrListAdd(&list, a), 1);
    EXPECT_EQ(StrListAdd(&list, k.second), k.added) << "mode " << k.mode << " flags " << k.flags;
    StrListFree(&list);
  }
}

TEST(StrList, ContainsIgnoresTheRefusalFlag) {
  char a[] = "abc", b[] = "abc";
  StrList owned, borrowed;
  StrListInit(&owned, STRLIST_OWNED, STRLIST_NOCASE);
  StrListInit(&borrowed, STRLIST_BORROWED, 0);
  StrListAdd(&owned, a);
  StrListAdd(&borrowed, a);
  // Contains matches by the list's own rule even without the refusal flag: case-insensitive text
  // for the owned list, pointer identity for the borrowed one. A null list or a null text gives 0.
  EXPECT_EQ(StrListContains(&owned, "ABC"), 1);
  EXPECT_EQ(StrListContains(&owned, "abd"), 0);
  EXPECT_EQ(StrListContains(&borrowed, a), 1);
  EXPECT_EQ(StrListContains(&borrowed, b), 0);
  EXPECT_EQ(StrListContains(nullptr, a), 0);
  EXPECT_EQ(StrListContains(&owned, nullptr), 0);
  StrListFree(&owned);
  StrListFree(&borrowed);
}

TEST(StrList, OwnedKeepsCopiesBorrowedKeepsPointers) {
  char text[] = "first";
  StrList owned, borrowed;
  StrListInit(&owned, STRLIST_OWNED, 0);
  StrListInit(&borrowed, STRLIST_BORROWED, 0);
  StrListAdd(&owned, text);
  StrListAdd(&borrowed, text);
  // The owned list stores its own copy, so the pointer differs and later writes to the caller's
  // buffer do not reach it.
  EXPECT_NE(StrListGet(&owned, 0), text);
  EXPECT_EQ(StrListGet(&borrowed, 0), text);
  text[0] = 'F';
  EXPECT_STREQ(StrListGet(&owned, 0), "first");
  StrListFree(&borrowed);
  EXPECT_STREQ(text, "First");  // the caller's text is untouched
  StrListFree(&owned);
}

TEST(StrList, NullListAndIndexesOutside) {
  StrList list;
  StrListInit(&list, STRLIST_OWNED, 0);
  StrListAdd(&list, "a");
  StrListAdd(&list, "b");
  EXPECT_EQ(StrListGet(&list, -1), nullptr);
  EXPECT_EQ(StrListGet(&list, 2), nullptr);
  EXPECT_STREQ(StrListGet(&list, 1), "b");
  EXPECT_EQ(StrListAdd(&list, nullptr), 0);
  EXPECT_EQ(StrListAdd(nullptr, "a"), 0);
  EXPECT_EQ(StrListCount(nullptr), 0);
  EXPECT_EQ(StrListMode(nullptr), -1);
  // STRLIST_OWNED reads back as 1, and a null list gives -1.
  EXPECT_EQ(StrListMode(&list), 1);
  EXPECT_EQ(StrListGet(nullptr, 0), nullptr);
  // Init and Free accept a null list and do nothing visible.
  StrListInit(nullptr, 1, 0);
  StrListFree(nullptr);
  StrListFree(&list);
}
