#include "orient.h"

#include <algorithm>
#include <cstddef>

int OrientValue(int tag) { return tag >= 1 && tag <= 8 ? tag : 1; }

bool OrientSideways(int orientation) { return OrientValue(orientation) >= 5; }

void OrientShownSize(int orientation, int storedWidth, int storedHeight, int* width, int* height) {
  const bool sideways = OrientSideways(orientation);
  *width = sideways ? storedHeight : storedWidth;
  *height = sideways ? storedWidth : storedHeight;
}

void OrientPutRow(Bmp* page, int orientation, int y, const uint32_t* row) {
  orientation = OrientValue(orientation);
  if (!OrientSideways(orientation)) {
    // A shown row: from the top (1, 2) or from the bottom (3, 4), its pixels
    // in their order (1, 4) or the other way (2, 3).
    uint32_t* to = BmpGetRow(page, orientation <= 2 ? y : page->height - 1 - y);
    if (orientation == 1 || orientation == 4)
      std::copy(row, row + page->width, to);
    else
      std::reverse_copy(row, row + page->width, to);
    return;
  }
  // A shown column: from the left (5, 8) or from the right (6, 7), its
  // pixels from the top (5, 6) or from the bottom (7, 8).
  const int n = page->height;
  const int x = orientation == 5 || orientation == 8 ? y : page->width - 1 - y;
  const bool upward = orientation == 7 || orientation == 8;
  // Shown row r lies in memory row height - 1 - r (the page is stored
  // bottom-up): shown row 0 is the last in memory.
  uint32_t* top = BmpGetRow(page, 0) + x;
  const ptrdiff_t down = -ptrdiff_t(page->width);
  for (int j = 0; j < n; ++j) top[down * (upward ? n - 1 - j : j)] = row[j];
}
