#include "g4decode.h"

int TIFFDecodeG4Strip(Bmp* page, int firstRow, int rows, const uint8_t* data, uint32_t bytes, uint32_t one,
                      uint32_t zero) {
  if (!page || !page->pixels || !data || firstRow < 0 || rows < 0 || firstRow > page->height - rows) return 0;
  G4Decoder decoder(data, bytes, page->width);
  for (int y = firstRow; y < firstRow + rows; ++y) {
    BmpPrefetchRow(page, y + 1, true);
    if (!decoder.Row(BmpGetRow(page, y), one, zero)) return 0;
  }
  return 1;
}
