// Group 4 (T.6) decoding of fax pages, the reading side of G4Coder.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "bmp.h"

// Group 4 (T.6) decoding of a fax page straight into the page's rows: the
// runs are filled in as they are decoded, with no packed line between. Any
// stream that is not plain (an extension code, a run past the end of a row,
// data that end early) is left to libtiff, which then reads the whole page.
class G4Decoder {
 public:
  G4Decoder(const uint8_t* data, uint32_t bytes, int width)
      : data_(data), bytes_(bytes), width_(width), reference_(size_t(width) + 8), coding_(size_t(width) + 8) {
    // The row above the first is white: no changes.
    std::fill(reference_.begin(), reference_.begin() + 4, uint32_t(width));
  }

  // Decodes the next row into row (colour 1 as one, colour 0 as zero).
  bool Row(uint32_t* row, uint32_t one, uint32_t zero);

  // Decodes the next row into a white packed row, setting the pixels of
  // colour black.
  bool Row(uint8_t* row, int black);

 private:
  // Decodes the next row, handing each run to fill(from, to, colour).
  template <class Fill>
  bool Row(Fill fill);

  static constexpr int kPass = 7, kHorizontal = 8;
  // The mode code at the bit position: 0..6 vertical (a1 - b1 + 3), pass,
  // horizontal, or -1.
  int Mode();

  const uint8_t* data_;
  uint32_t bytes_;
  int width_;
  uint32_t pos_ = 0;
  std::vector<uint32_t> reference_, coding_;  // colour changes, then the width four times
};

// Decodes one Group 4 (T.6) strip, its bits taken first bit lowest, into page
// rows firstRow .. firstRow + rows - 1 (pixels of colour 1 set to one, the
// others to zero); the reader's way for plain fax pages. 1, or 0 when the
// strip is not plain T.6 (an extension code, a run past the end of a row,
// data that end early), which the reader then leaves to libtiff.
int TIFFDecodeG4Strip(Bmp* page, int firstRow, int rows, const uint8_t* data, uint32_t bytes, uint32_t one,
                      uint32_t zero);
