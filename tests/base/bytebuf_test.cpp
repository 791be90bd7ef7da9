#include "bytebuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A buffer whose used length and capacity are as given, over a real block of
// that capacity (so the grow path runs on genuine memory).
ByteBuf Filled(uint32_t used, uint32_t capacity) {
  ByteBuf b;
  ByteBufInit(&b);
  b.data = static_cast<uint8_t*>(malloc(capacity));
  memset(b.data, 0x5A, capacity);
  b.used = used;
  b.capacity = capacity;
  return b;
}

TEST(ByteBuf, GrowsByAQuarterOfItsLengthWithinLimits) {
  struct Case {
    uint32_t used, capacity, append, expectCapacity;
  } cases[] = {
      {0, 0, 18, 16402},                     // empty: 18 + 16 KiB
      {100000, 100000, 10, 125010},          // a quarter of 100000
      {8000000, 8000000, 1, 9048577},        // capped at 1 MiB, not 2000000
      {1000, 20000, 500, 20000},             // fits: unchanged
      {20000, 20000, 1, 20000 + 1 + 16384},  // a quarter below 16 KiB: 16 KiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    ByteBuf b = Filled(c.used, c.capacity);
    if (c.capacity == 0) {
      free(b.data);
      ByteBufInit(&b);
    }
    std::vector<uint8_t> add(c.append, 0xC3);
    EXPECT_EQ(ByteBufAppend(&b, add.data(), c.append), 1);
    EXPECT_EQ(b.capacity, c.expectCapacity);
    EXPECT_EQ(b.used, c.used + c.append);
    EXPECT_EQ(b.data[c.used + c.append - 1], 0xC3);
    if (c.used) {
      EXPECT_EQ(b.data[c.used - 1], 0x5A);  // earlier bytes kept across the move
    }
    ByteBufFree(&b);
  }
}

TEST(ByteBuf, BufferThatFitsIsNeverMoved) {
  ByteBuf b;
  ByteBufInit(&b);
  ASSERT_EQ(ByteBufAppend(&b, "abc", 3), 1);
  uint8_t* block = b.data;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ByteBufAppend(&b, "0123456789", 10), 1);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.used, 10003u);
  EXPECT_EQ(memcmp(b.data, "abc0123456789", 13), 0);
  ByteBufFree(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.used, 0u);
  EXPECT_EQ(b.capacity, 0u);
}

TEST(ByteBuf, NothingToAppendLeavesTheBufferAsItWas) {
  ByteBuf b;
  ByteBufInit(&b);
  EXPECT_EQ(ByteBufAppend(&b, nullptr, 10), 1);
  EXPECT_EQ(ByteBufAppend(&b, "x", 0), 1);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(ByteBufAppend(nullptr, "x", 1), 0);
  EXPECT_EQ(ByteBufInit(nullptr), nullptr);
  ByteBufFree(nullptr);
}

TEST(ByteBuf, AGrowThatCannotBeDoneIsAFailureAndKeepsTheData) {
  // A length that would pass the 32-bit limit cannot grow: the caller is told,
  // the buffer keeps its block and bytes.
  ByteBuf b = Filled(0, 64);
  b.used = 0xFFFFFFF0u;  // claims, not touched by the failing append
  b.capacity = 0xFFFFFFF0u;
  uint8_t* block = b.data;
  uint8_t add[32] = {};
  EXPECT_EQ(ByteBufAppend(&b, add, sizeof add), 0);
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.used, 0xFFFFFFF0u);
  b.used = b.capacity = 64;
  ByteBufFree(&b);
}

}  // namespace
