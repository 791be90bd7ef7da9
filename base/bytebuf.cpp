/*
 * Keeps a growable heap block: Append copies bytes to its end and grows the block with realloc,
 * and Free releases the block and empties the record through Init.
 */
#include "bytebuf.h"

#include <cstdlib>
#include <cstring>

ByteBuf* ByteBufInit(ByteBuf* buf) {
  if (buf) {
    buf->used = 0;
    buf->capacity = 0;
    buf->data = nullptr;
  }
  return buf;
}

int ByteBufAppend(ByteBuf* buf, const void* data, unsigned len) {
  if (!buf) return 0;
  if (!data || len == 0) return 1;
  // Summed in 64 bits, so used + len cannot wrap past 2^32 before the capacity check.
  uint64_t need = uint64_t(buf->used) + len;
  if (need > buf->capacity) {
    // Example: used 100000 and len 10 give a reserve of 25000 and a block of 125010 bytes.
    uint64_t reserve = buf->used / 4;
    if (reserve < 16384) reserve = 16384;
    if (reserve > 1048576) reserve = 1048576;
    uint64_t cap = need + reserve;
    if (cap > UINT32_MAX) cap = need;  // the reserve is a nicety; the bytes are not
    if (cap > UINT32_MAX || cap > SIZE_MAX) return 0;
    void* grown = realloc(buf->data, size_t(cap));
    if (!grown) return 0;
    buf->data = static_cast<uint8_t*>(grown);
    buf->capacity = uint32_t(cap);
  }
  memcpy(buf->data + buf->used, data, len);
  buf->used = uint32_t(need);
  return 1;
}

void ByteBufFree(ByteBuf* buf) {
  if (!buf) return;
  free(buf->data);
  ByteBufInit(buf);
}
