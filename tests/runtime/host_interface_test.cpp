#include "host_interface.h"

#include <gtest/gtest.h>

TEST(HostInterface, SetContextWordsStoresFourWordsAtTheirOffsets) {
  DialogContext ctx{};
  SetContextWords(&ctx, 1, 0xffff, 0x1234, 7);
  auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
  const uint16_t want[4] = {1, 0xffff, 0x1234, 7};
  for (int i = 0; i < 4; ++i) {
    uint16_t w;
    memcpy(&w, raw + 2144 + 2 * i, 2);
    EXPECT_EQ(w, want[i]);
  }
  // Nothing else changed.
  for (size_t i = 0; i < sizeof ctx; ++i)
    if (i < 2144 || i >= 2152) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

TEST(HostInterface, PointersAreFourBytes) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(DialogContext), 2392u);
}
