/*
 * Writes four 16-bit values into the context's HostWords slots and always returns 1.
 */
#include "host_interface.h"

int SetContextWords(DialogContext* ctx, uint16_t w0, uint16_t w1, uint16_t w2, uint16_t w3) {
  ctx->HostWords[0] = w0;
  ctx->HostWords[1] = w1;
  ctx->HostWords[2] = w2;
  ctx->HostWords[3] = w3;
  return 1;
}
