// Byte buffer: a growable byte array that collects bytes appended at its end.
// The SFF writer builds documents in it and hands the data block on; a caller
// that takes the block over releases it with free().
#pragma once
#include <cstdint>

struct ByteBuf {
  uint32_t used;      // bytes in use
  uint32_t capacity;  // bytes allocated
  uint8_t* data;      // heap block of capacity bytes, NULL while nothing was appended
};

// Empties the record (used 0, capacity 0, data NULL) without releasing an
// earlier block; returns buf. Does nothing for a NULL buf.
ByteBuf* ByteBufInit(ByteBuf* buf);

// Appends len bytes. When they do not fit, the block grows to
// used + len + reserve, the reserve being a quarter of used clamped to
// 16 KiB .. 1 MiB. Returns 1 when appended (also for nothing to append: NULL
// data or len 0), 0 for a NULL buf or when the block cannot grow; the buffer is
// then left as it was.
int ByteBufAppend(ByteBuf* buf, const void* data, unsigned len);

// Releases the block and empties the record. Does nothing for a NULL buf.
void ByteBufFree(ByteBuf* buf);
