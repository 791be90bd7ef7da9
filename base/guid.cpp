/*
 * Makes version 4 GUIDs from 16 bytes of getrandom output and prints them in the 8-4-4-4-12
 * lower-case hex form. The UTF-16 variant formats into a narrow buffer first and then widens each
 * character.
 */
#include "guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kStatusNoRandom = 1739;  // RPC_S_UUID_NO_ADDRESS

int Format(char* buf, size_t size, const Guid* g) {
  return snprintf(buf, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->data1,
                  g->data2, g->data3, g->data4[0], g->data4[1], g->data4[2], g->data4[3],
                  g->data4[4], g->data4[5], g->data4[6], g->data4[7]);
}

}  // namespace

int32_t CreateGuid(Guid* guid) {
  if (!guid) return kStatusNoRandom;
  uint8_t bytes[16];
  size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      memset(guid, 0, sizeof *guid);
      return kStatusNoRandom;
    }
    done += size_t(n);
  }
  memcpy(guid, bytes, sizeof *guid);
  // Keeps the low 12 bits and sets version 4, so 0xABCD becomes 0x4BCD. The next line likewise
  // turns a data4[0] of 0xFF into 0xBF.
  guid->data3 = uint16_t((guid->data3 & 0x0FFF) | 0x4000);  // version 4
  guid->data4[0] = uint8_t((guid->data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return 0;
}

void NewGuidText(char* buf, size_t size) {
  Guid g{};
  // On failure CreateGuid leaves g zeroed, so the text is all zero digits; the status is not
  // passed on.
  CreateGuid(&g);
  GuidToText(buf, size, &g);
}

void NewGuidTextW(char16_t* buf, size_t count) {
  Guid g{};
  CreateGuid(&g);
  GuidToTextW(buf, count, &g);
}

int GuidToText(char* buf, size_t size, const Guid* guid) {
  if (!buf || size == 0 || !guid) return -1;
  int n = Format(buf, size, guid);
  // snprintf returns the full length, 36, so a buffer of 36 reports -1; it needs 37 to hold the 0.
  return n < 0 || size_t(n) >= size ? -1 : n;
}

int GuidToTextW(char16_t* buf, size_t count, const Guid* guid) {
  if (!buf || count == 0 || !guid) return -1;
  char text[40];
  int n = Format(text, sizeof text, guid);
  size_t i = 0;
  // Copies at most count - 1 characters and always ends with 0, so a short buffer holds a cut
  // prefix.
  for (; i + 1 < count && text[i]; i++) buf[i] = char16_t(text[i]);
  buf[i] = 0;
  return size_t(n) >= count ? -1 : n;
}
