/*
 * Checks that SetContextWords writes its four 16-bit words back to back from HostWords and leaves
 * every other byte of a zeroed context untouched, and that the declared record sizes match sizeof.
 */
#include "host_interface.h"
#include "request_packet.h"

#include <gtest/gtest.h>

TEST(HostInterface, SetContextWordsStoresFourWordsAtTheirOffsets) {
  DialogContext ctx{};
  SetContextWords(&ctx, 1, 0xffff, 0x1234, 7);
  auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
  const uint16_t want[4] = {1, 0xffff, 0x1234, 7};
  for (int i = 0; i < 4; ++i) {
    uint16_t w;
    // Word i sits at HostWords + 2*i; memcpy reads it without assuming alignment.
    memcpy(&w, raw + offsetof(DialogContext, HostWords) + 2 * i, 2);
    EXPECT_EQ(w, want[i]);
  }
  // Nothing else changed.
  const size_t words = offsetof(DialogContext, HostWords);
  for (size_t i = 0; i < sizeof ctx; ++i) {
    // The four words cover 8 bytes; all bytes outside that span must stay zero from the
    // value-initialised context.
    if (i < words || i >= words + 8) {
      ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
  }
}

TEST(HostInterface, DeclaredSizeIsTheRecordsSize) {
  EXPECT_EQ(kDialogContextSize, int(sizeof(DialogContext)));
  EXPECT_EQ(kRequestPacketSize, uint32_t(sizeof(RequestPacket)));
}
